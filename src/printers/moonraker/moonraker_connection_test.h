#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "printers/moonraker/moonraker_info.h"

struct MoonrakerConnectionTestTimings {
  std::chrono::milliseconds probe{6000};
};

// What the connection test found: a text for the user, or the printer's identity.
// Exactly one is set.
struct MoonrakerConnectionResult {
  std::optional<QString> failure;
  std::optional<MoonrakerIdentity> identity;
};

// Checks, before a Klipper printer is added or its API key changed, that Moonraker
// answers at the address with that key, and reads who the printer is.
class MoonrakerConnectionTest {
 public:
  using Timings = MoonrakerConnectionTestTimings;

  // Never fails.
  static QCoro::Task<MoonrakerConnectionResult> identify(QString apiKey, QString host, Timings timings = {});
};
