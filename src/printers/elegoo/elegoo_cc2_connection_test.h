#pragma once

#include <QString>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>

#include "printers/elegoo/elegoo_cc2_client.h"

struct ElegooCc2ConnectionTestTimings {
  // The login and the registration together may take this long.
  std::chrono::milliseconds overall{20000};
  ElegooCc2Timings client;
};

// Checks an address and access code before a Centauri Carbon 2 is added or its code is
// changed: the MQTT login must be accepted and the registration answered "ok".
class ElegooCc2ConnectionTest {
 public:
  using Timings = ElegooCc2ConnectionTestTimings;

  // None when the printer accepts the login and the registration, otherwise the reason
  // to show the user. Never fails for a failed check.
  static QCoro::Task<std::optional<QString>> verifyFailureReason(QString accessCode, QString ipAddress, QString serial,
                                                                 Timings timings = {});
  static QString describeFailure(const std::exception_ptr& failure, const QString& ipAddress);
};
