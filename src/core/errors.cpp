#include "core/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

QString demangleFrame(const char* frame) {
  // glibc frames look like "lib.so(_ZN3Foo3barEv+0x12) [0x...]".
  QString text = QString::fromLocal8Bit(frame);
  const char* open = std::strchr(frame, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  if (!open || !plus || plus == open + 1) return text;
  std::string mangled(open + 1, plus);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return text;
  return QString::fromLocal8Bit(frame, open - frame + 1) + QString::fromUtf8(name.get()) +
         QString::fromLocal8Bit(plus);
}

}  // namespace

namespace {

// Frames from `skip` on, one per line, numbered from 0.
QString formatFrames(void* const* frames, int count, int skip) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  QStringList lines;
  for (int i = skip; i < count; ++i) {
    lines << QStringLiteral("#%1 %2").arg(i - skip).arg(symbols ? demangleFrame(symbols.get()[i])
                                                                : QStringLiteral("?"));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString captureStackTrace(int skipFrames) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  return formatFrames(frames, count, skipFrames + 1);
}

BridgeException::BridgeException(const QString& message)
    : std::runtime_error(message.toStdString()), _stack(std::make_shared<Stack>()) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // Without this constructor's own frame.
  if (count > 1) _stack->frames.assign(frames + 1, frames + count);
}

const QString& BridgeException::stackTrace() const {
  if (!_stack->text) {
    _stack->text = formatFrames(_stack->frames.data(), static_cast<int>(_stack->frames.size()), 0);
  }
  return *_stack->text;
}

QString describeException(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    return QStringLiteral("unknown error");
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QString stackOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const BridgeException& e) {
    return e.stackTrace();
  } catch (...) {
  }
  return captureStackTrace(2);
}
