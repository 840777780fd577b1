#pragma once

#include <QDateTime>
#include <chrono>

// Wall-clock "now" for logic that compares times (cool-downs, expiry, recent
// completion). Components take a Clock so tests can move time by hand.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // In UTC: a local time would consult the time-zone file on every printer report.
  QDateTime nowDateTime() const {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count(), Qt::UTC);
  }
  qint64 nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  // The process-wide real clock.
  static const Clock& system();
};

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1750000000)))
      : _now(start) {}
  TimePoint now() const override { return _now; }
  void set(TimePoint t) { _now = t; }
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    _now += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  TimePoint _now;
};

inline const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}
