#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/prusa/prusalink_client.h"

struct PrusaConnectionTestTimings {
  // How long status polls may keep failing before the printer is given up.
  std::chrono::milliseconds pollDeadline{12000};
  std::chrono::milliseconds pollPause{250};
  std::chrono::milliseconds resolveTimeout{5000};
  PrusaLinkClientTimings client{};
};

// The check the manager runs before adding a Prusa printer: the credential works, the
// printer tells its identity and answers one status poll.
class PrusaConnectionTest {
 public:
  using Timings = PrusaConnectionTestTimings;

  // The mode that works, or none when the printer cannot be used; never raises.
  static QCoro::Task<std::optional<PrusaAuthMode>> verify(QString host, QString secret, QString username,
                                                          Timings timings = {});
};
