#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/errors.h"
#include "printers/bambu/bambu_camera_io.h"

// A snapshot gave up waiting for the printer's camera connection.
class CameraLineBusy : public BridgeException {
 public:
  explicit CameraLineBusy(const QString& holder)
      : BridgeException(QStringLiteral("camera connection busy (") + holder + u')'), holder(holder) {}
  QString toString() const { return message(); }
  QString holder;
};

// A Bambu camera serves one connection at a time and refuses the next until it has
// let go of the previous one. Per printer address, camera users (snapshots, live
// sessions) therefore take turns in arrival order with a pause between two of them.
class BambuCameraLine {
 public:
  BambuCameraLine() = delete;

  // Pause between one holder's release and the next holder's start.
  static inline std::chrono::milliseconds cooldown{1500};

  // Runs `action` while holding the host's line and returns its result. With
  // `maxWait`, throws CameraLineBusy when the line is not free in time (the action
  // never runs). The action's error is passed on after the line was released.
  template <typename T>
  static QCoro::Task<T> hold(QString host, QString purpose, std::function<QCoro::Task<T>()> action,
                             std::optional<std::chrono::milliseconds> maxWait = std::nullopt);

  // Whether any holder is queued or running on the host.
  static bool isBusy(const QString& host);

 private:
  struct Turn {
    std::shared_ptr<CameraGate> previous;
    std::shared_ptr<CameraGate> mine;
  };
  static Turn _queue(const QString& host);
  static QCoro::Task<> _waitTurn(QString host, Turn turn, std::optional<std::chrono::milliseconds> maxWait);
  static void _begin(const QString& host, const QString& purpose);
  static void _end(const QString& host, const std::shared_ptr<CameraGate>& mine);
  static void _release(const QString& host, const std::shared_ptr<CameraGate>& gate);

  static QHash<QString, std::shared_ptr<CameraGate>>& _tail();
  static QHash<QString, QString>& _holder();
  static QHash<QString, std::chrono::steady_clock::time_point>& _lastRelease();
};

template <typename T>
QCoro::Task<T> BambuCameraLine::hold(QString host, QString purpose, std::function<QCoro::Task<T>()> action,
                                     std::optional<std::chrono::milliseconds> maxWait) {
  const Turn turn = _queue(host);
  co_await _waitTurn(host, turn, maxWait);
  _begin(host, purpose);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      _end(host, turn.mine);
      co_return;
    } else {
      T result = co_await action();
      _end(host, turn.mine);
      co_return result;
    }
  } catch (...) {
    _end(host, turn.mine);
    throw;
  }
}

// Across all printers, RTSP snapshot grabs (each an ffmpeg process) run only a few at
// a time: one place per five printers that asked in the last two minutes, 1 to 8.
class BambuCameraCaptureSemaphore {
 public:
  BambuCameraCaptureSemaphore() = delete;

  static constexpr std::chrono::seconds window{120};
  // The semaphore's source of time.
  static inline std::function<Clock::TimePoint()> clock = [] { return Clock::system().now(); };

  static int limit();
  static int active() { return _active; }

  // Runs `action` inside the limit; its error is passed on after the place was freed.
  template <typename T>
  static QCoro::Task<T> run(QString key, std::function<QCoro::Task<T>()> action);

  // Forgets every printer seen; for tests that need a fresh count.
  static void forgetPrinters();

 private:
  static QCoro::Task<> _acquire(QString key);
  static void _release();

  static inline int _active = 0;
  static QHash<QString, Clock::TimePoint>& _lastSeen();
  static std::deque<std::shared_ptr<CameraGate>>& _waiters();
};

template <typename T>
QCoro::Task<T> BambuCameraCaptureSemaphore::run(QString key, std::function<QCoro::Task<T>()> action) {
  co_await _acquire(key);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      _release();
      co_return;
    } else {
      T result = co_await action();
      _release();
      co_return result;
    }
  } catch (...) {
    _release();
    throw;
  }
}
