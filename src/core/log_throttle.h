#pragma once

#include <QtGlobal>
#include <chrono>

#include "core/clock.h"

// Lets at most `burst` log lines of one kind through per `window` and counts the
// rest, so a client repeating a bad request cannot flood the log.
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

 private:
  int _burst;
  std::chrono::milliseconds _window;
  const Clock* _clock;
  bool _started = false;
  Clock::TimePoint _windowStart{};
  int _passed = 0;
  qint64 _held = 0;
};
