#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>

#include "core/clock.h"

// Lets at most `burst` log lines of one kind through per `window` and counts the
// rest, so a client repeating a bad request, or a printer repeating itself, cannot
// flood the log.
class LogThrottle {
 public:
  explicit LogThrottle(int burst = 10, std::chrono::milliseconds window = std::chrono::minutes(1),
                       const Clock& clock = Clock::system())
      : _burst(burst), _window(window), _clock(&clock) {}

  // True when a line may be written now. When lines were held back in an earlier
  // window, `held` is set to their number once (0 otherwise).
  bool allow(qint64& held) {
    held = 0;
    const auto now = _clock->now();
    if (!_started || now - _windowStart >= _window || now < _windowStart) {
      _started = true;
      _windowStart = now;
      _passed = 0;
      held = _held;
      _held = 0;
    }
    if (_passed < _burst) {
      ++_passed;
      return true;
    }
    ++_held;
    return false;
  }

  // Writes `line` through `write` (a category operation of the log, or anything taking
  // one text) when it may pass. The first line after held-back ones is preceded by
  // "<who>: N similar lines not logged" in the same category. True when written.
  template <typename Write>
  bool write(const QString& who, const QString& line, Write&& write) {
    qint64 held = 0;
    if (!allow(held)) return false;
    if (held > 0) write(heldLine(who, held));
    write(line);
    return true;
  }

  static QString heldLine(const QString& who, qint64 held) {
    return who + QStringLiteral(": ") + QString::number(held) + QStringLiteral(" similar lines not logged");
  }

  // Lines held back in the current window so far.
  qint64 held() const { return _held; }

 private:
  int _burst;
  std::chrono::milliseconds _window;
  const Clock* _clock;
  bool _started = false;
  Clock::TimePoint _windowStart{};
  int _passed = 0;
  qint64 _held = 0;
};
