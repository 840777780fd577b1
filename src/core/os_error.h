#pragma once

#include <QString>
#include <optional>

#include "core/errors.h"

// A failure of an operating-system call (socket, file, process start), carrying the
// call's error number when it is known. Qt hides errno, so the code that makes the
// failing call captures it and throws this (or a subclass).
class OsError : public BridgeException {
 public:
  explicit OsError(const QString& message, std::optional<int> errorCode = std::nullopt)
      : BridgeException(message), _errorCode(errorCode) {}
  std::optional<int> errorCode() const { return _errorCode; }

 private:
  std::optional<int> _errorCode;
};
