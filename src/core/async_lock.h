#pragma once

#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>
#include <qcoro/qcorotask.h>

#include "core/async.h"

// Lets asynchronous operations run one after another: each holds the lock across its
// awaits and the next one waits until it is released (first come, first served).
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : _lock(lock) {}
    Guard(Guard&& other) noexcept : _lock(std::exchange(other._lock, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        _lock = std::exchange(other._lock, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (_lock) std::exchange(_lock, nullptr)->_release();
    }

   private:
    AsyncLock* _lock = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  bool isLocked() const { return _busy; }

  QCoro::Task<Guard> acquire() {
    if (!_busy) {
      _busy = true;
      co_return Guard(this);
    }
    auto turn = std::make_shared<async_detail::Completion>();
    _waiters.push_back(turn);
    co_await async_detail::untilDone(turn.get());
    co_return Guard(this);
  }

 private:
  void _release() {
    if (_waiters.empty()) {
      _busy = false;
      return;
    }
    // The lock passes straight to the next waiter; it resumes from the event loop, not
    // inside the releasing operation's clean-up.
    auto next = _waiters.front();
    _waiters.pop_front();
    QTimer::singleShot(0, next.get(), [next] { next->finish(); });
  }

  bool _busy = false;
  std::deque<std::shared_ptr<async_detail::Completion>> _waiters;
};
