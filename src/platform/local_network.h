#pragma once

#include <QString>
#include <exception>

#include "core/errors.h"

// A socket operation failed with an operating-system error code (captured where the
// call failed: Qt's sockets do not expose it).
class SocketError : public BridgeException {
 public:
  SocketError(const QString& message, int osErrorCode)
      : BridgeException(message), _osErrorCode(osErrorCode) {}
  int osErrorCode() const { return _osErrorCode; }

 private:
  int _osErrorCode;
};

// Error code 65 is what macOS reports (EHOSTUNREACH) when the user denied the app
// local-network access. Linux never denies that way (65 is ENOPKG there, and its
// unreachable-host code means a real routing problem), so the check is by number.
inline constexpr int localNetworkDeniedErrno = 65;

// Whether a failure looks like the operating system's local-network denial: a socket
// error with code 65, or a text that carries "errno = 65".
bool looksLikeLocalNetworkDenied(const std::exception_ptr& error);
