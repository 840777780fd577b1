#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

// Limits of the Centauri Carbon connection test.
struct ElegooConnectionTestTimings {
  // Opening the control WebSocket (it has no limit of its own).
  std::chrono::milliseconds connect{8000};
  // From the attributes request until the attributes arrive.
  std::chrono::milliseconds answer{8000};
};

// Checks, before a Centauri Carbon is added, that it answers on its SDCP control
// connection: open the WebSocket, ask for the attributes, wait for them.
class ElegooConnectionTest {
 public:
  using Timings = ElegooConnectionTestTimings;
  static constexpr int port = 3030;

  // None when the printer answered, else the reason to show to the user. Never fails.
  static QCoro::Task<std::optional<QString>> verifyFailureReason(QString ip, Timings timings = {});
};
