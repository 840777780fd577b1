#pragma once

#include <QString>
#include <optional>

#include "core/errors.h"

// Name of an MQTT 3.1.1 connect return code ("badUsernameOrPassword"), or
// "noneSpecified" when no acknowledgement arrived.
QString mqttReturnCodeName(std::optional<int> code);

// The printer refused its access code (or password): the session flags the printer
// for the user. Each family's refusal derives from it.
class AccessCodeRejected : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// A Bambu printer refused the MQTT login (return code 4 or 5): the access code is
// wrong.
class BambuAccessCodeRejected : public AccessCodeRejected {
 public:
  explicit BambuAccessCodeRejected(std::optional<int> returnCode);
  std::optional<int> returnCode() const { return _returnCode; }

 private:
  std::optional<int> _returnCode;
};

// A Centauri Carbon 2 refused the MQTT login for its credentials.
class ElegooCc2AccessCodeRejected : public AccessCodeRejected {
 public:
  explicit ElegooCc2AccessCodeRejected(std::optional<int> returnCode);
  std::optional<int> returnCode() const { return _returnCode; }

 private:
  std::optional<int> _returnCode;
};

// The printer family has no adapter in this build.
class PrinterFamilyUnavailable : public StateError {
 public:
  explicit PrinterFamilyUnavailable(const QString& family);
};
