#pragma once

#include <QObject>
#include <QPointer>
#include <QList>
#include <QString>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"

// Handler for failures of work nobody awaits. Logs "Uncaught error: ..." by default;
// start-up and tests may replace it.
using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;
void setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaughtError(std::exception_ptr error);

// Counts work that runs on by itself (detached tasks, work a waiter gave up on), so a
// caller that must not cut such work off mid-flight (tests ending, shutdown) can let
// it finish first. One instance lives in each such coroutine's frame.
class InFlightWork {
 public:
  InFlightWork() { ++_count; }
  ~InFlightWork() { --_count; }
  InFlightWork(const InFlightWork&) = delete;
  InFlightWork& operator=(const InFlightWork&) = delete;
  static int count() { return _count; }

 private:
  static inline int _count = 0;
};

namespace async_detail {

class Completion : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  // Signals once; later calls change nothing.
  void finish() {
    if (done) return;
    done = true;
    emit completed();
  }
 signals:
  void completed();
};

struct WakeState {
  std::coroutine_handle<> waiter;
  bool woken = false;
  bool timedOut = false;
};
void wakeOnce(const std::shared_ptr<WakeState>& state, bool byLimit);

}  // namespace async_detail

// Waits for the first of the signals given to `on` (or `wake()`), or for `limit` to
// pass. The waiter is resumed at most once, and always from a call posted to the
// event loop, never inside a signal: two wakes in one turn (a signal and the limit,
// or a signal emitted twice) resume it once, and nothing posted can reach it after
// it ended. QCoro's signal wait fails both (its queued slot still reads the freed
// awaiter), so every wait on a signal goes through this.
class SignalWait {
 public:
  explicit SignalWait(std::optional<std::chrono::milliseconds> limit = std::nullopt) : _limit(limit) {}
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  template <typename Sender, typename Signal>
  SignalWait& on(const Sender* sender, Signal signal) {
    _links << QObject::connect(sender, signal, [state = _state] { async_detail::wakeOnce(state, false); });
    return *this;
  }
  void wake() { async_detail::wakeOnce(_state, false); }
  bool woken() const { return _state->woken; }

  // Awaiting yields true when woken, false when the limit passed first.
  struct Awaiter {
    SignalWait* wait;
    bool await_ready() const noexcept { return wait->_state->woken; }
    void await_suspend(std::coroutine_handle<> waiter) { wait->_suspend(waiter); }
    bool await_resume() const noexcept { return !wait->_state->timedOut; }
  };
  Awaiter operator co_await() & { return Awaiter{this}; }

 private:
  void _suspend(std::coroutine_handle<> waiter);

  std::optional<std::chrono::milliseconds> _limit;
  std::shared_ptr<async_detail::WakeState> _state = std::make_shared<async_detail::WakeState>();
  QList<QMetaObject::Connection> _links;
  std::unique_ptr<QTimer> _timer;
};

namespace async_detail {

// Waits until `completion` is done; at once when it already is. `completion` must
// outlive the wait.
QCoro::Task<> untilDone(const Completion* completion);

// Waits until `completion` is done or `limit` passed; true when it is done.
QCoro::Task<bool> waitFor([[maybe_unused]] std::shared_ptr<void> keepAlive, const Completion* completion,
                          std::chrono::milliseconds limit);

template <typename T>
struct Outcome {
  Completion completion;
  std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>,
               std::exception_ptr>
      value;

  T take() {
    if (auto* e = std::get_if<std::exception_ptr>(&value)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) {
      return std::get<1>(value);
    }
  }
};

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  const InFlightWork inFlight;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value.template emplace<1>();
    } else {
      outcome->value.template emplace<1>(co_await std::move(task));
    }
  } catch (...) {
    outcome->value = std::current_exception();
  }
  outcome->completion.finish();
}

}  // namespace async_detail

// What awaiting a task gave: its value, or the failure it ended with.
template <typename T>
struct Attempt {
  std::optional<T> value;  // set when it succeeded
  std::exception_ptr failure;
  bool failed() const { return static_cast<bool>(failure); }
};

template <>
struct Attempt<void> {
  std::exception_ptr failure;
  bool failed() const { return static_cast<bool>(failure); }
};

// Awaits `task` and keeps its failure instead of throwing it, so the caller can check
// its guards, log and clean up before deciding what the failure means. Every failure
// is kept, OwnerGone included.
template <typename T>
QCoro::Task<Attempt<T>> tryAwait(QCoro::Task<T> task) {
  Attempt<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// Starts work that nobody awaits. Its failure is reported, never thrown into Qt.
void runDetached(QCoro::Task<> task);

template <typename T>
void runDetached(QCoro::Task<T> task) {
  runDetached([](QCoro::Task<T> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task)));
}

// Waits at most `limit` for `task`. On time-out the waiter fails with TimeoutError
// carrying `message`, while the work itself goes on to its end (its result dropped,
// its failure ignored).
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                           QString message = QStringLiteral("Timed out")) {
  auto outcome = std::make_shared<async_detail::Outcome<T>>();
  async_detail::settle<T>(std::move(task), outcome);
  if (!outcome->completion.done &&
      !co_await async_detail::waitFor(outcome, &outcome->completion, limit)) {
    throw TimeoutError(message);
  }
  co_return outcome->take();
}

// One run of an operation shared by every caller that awaits it while it runs
// (e.g. a second connect waits for the one in progress).
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;
  explicit SharedTask(QCoro::Task<T> task) : _outcome(std::make_shared<async_detail::Outcome<T>>()) {
    async_detail::settle<T>(std::move(task), _outcome);
  }

  bool valid() const { return static_cast<bool>(_outcome); }
  bool isFinished() const { return _outcome && _outcome->completion.done; }

  QCoro::Task<T> wait() const {
    auto outcome = _outcome;
    if (!outcome) throw BridgeException(QStringLiteral("No operation to wait for"));
    co_await async_detail::untilDone(&outcome->completion);
    co_return outcome->take();
  }

 private:
  std::shared_ptr<async_detail::Outcome<T>> _outcome;
};

// Waits until `sender` emits one of `wanted` or `limit` passes; true when a signal
// came. The sender must outlive the wait.
template <typename Sender, typename... Signals>
QCoro::Task<bool> waitForSignal(Sender* sender, std::chrono::milliseconds limit, Signals... wanted) {
  auto wake = std::make_shared<async_detail::Completion>();
  std::vector<QMetaObject::Connection> links;
  auto* w = wake.get();
  (links.push_back(QObject::connect(sender, wanted, w, [w] {
     if (!w->done) w->finish();
   })),
   ...);
  const bool fired = co_await async_detail::waitFor(wake, w, std::max(limit, std::chrono::milliseconds(0)));
  for (auto& link : links) QObject::disconnect(link);
  co_return fired;
}

// Milliseconds left until `deadline` (zero when it passed).
inline std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Runs two tasks side by side and waits for both; the first failure (in argument
// order) is raised only after both have ended.
template <typename A, typename B>
QCoro::Task<std::pair<A, B>> whenBoth(QCoro::Task<A> first, QCoro::Task<B> second) {
  auto a = std::make_shared<async_detail::Outcome<A>>();
  auto b = std::make_shared<async_detail::Outcome<B>>();
  async_detail::settle<A>(std::move(first), a);
  async_detail::settle<B>(std::move(second), b);
  co_await async_detail::untilDone(&a->completion);
  co_await async_detail::untilDone(&b->completion);
  A resultA = a->take();
  co_return std::pair<A, B>(std::move(resultA), b->take());
}

// Suspends for `duration` on the event loop.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration);

// Awaits `task` but resumes only while `guard` is alive: when the owner was freed in
// the meantime, the waiter stops quietly instead of touching it.
class OwnerGone : public BridgeException {
 public:
  OwnerGone() : BridgeException(QStringLiteral("Owner was disposed")) {}
};

template <typename T>
inline void ensureAlive(const QPointer<T>& guard) {
  if (!guard) throw OwnerGone();
}
