#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Base of the bridge's own exceptions: records the stack where it was thrown so the
// "Uncaught error stack" lines can say where a failure came from. The frames are
// named only when the text is asked for: most failures (a refused camera port, a
// timed-out wait) are handled without it, and naming frames is costly.
class BridgeException : public std::runtime_error {
 public:
  explicit BridgeException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
  const QString& stackTrace() const;

 private:
  struct Stack {
    std::vector<void*> frames;
    std::optional<QString> text;
  };
  std::shared_ptr<Stack> _stack;
};

// A failure of a user-started operation whose message is the exact text to show.
class StateError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// A wait that ran out of time. The work behind it may still be running.
class TimeoutError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// The current call stack, one frame per line.
QString captureStackTrace(int skipFrames = 1);

// Message text of any exception, for log lines.
QString describeException(const std::exception_ptr& error);
// Stack trace recorded with the exception, or the stack at the point of the call.
QString stackOf(const std::exception_ptr& error);
