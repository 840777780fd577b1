#include "core/async.h"

#include <QCoreApplication>

#include "core/logger.h"

namespace {

UncaughtErrorHandler& handlerSlot() {
  static UncaughtErrorHandler handler;
  return handler;
}

void logUncaught(std::exception_ptr error) {
  // A disposed owner ending its pending work is expected, not an error.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OwnerGone&) {
    return;
  } catch (...) {
  }
  AppLogger::instance().error(QStringLiteral("Uncaught error: ") + describeException(error));
  AppLogger::instance().debug(QStringLiteral("Uncaught error stack: ") + stackOf(error));
}

}  // namespace

void setUncaughtErrorHandler(UncaughtErrorHandler handler) { handlerSlot() = std::move(handler); }

void reportUncaughtError(std::exception_ptr error) {
  try {
    if (handlerSlot()) {
      handlerSlot()(error);
    } else {
      logUncaught(error);
    }
  } catch (...) {
    // A failing handler must not take the event loop down.
  }
}

void runDetached(QCoro::Task<> task) {
  [](QCoro::Task<> t) -> QCoro::Task<> {
    const InFlightWork inFlight;
    try {
      co_await std::move(t);
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }(std::move(task));
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the sleep up to 5 % early
  timer.start(duration);
  co_await timer;
}

SignalWait::~SignalWait() {
  for (const auto& link : _links) QObject::disconnect(link);
  // A wake posted for a waiter that was destroyed meanwhile finds nobody to resume.
  _state->waiter = {};
}

void SignalWait::_suspend(std::coroutine_handle<> waiter) {
  _state->waiter = waiter;
  if (!_limit) return;
  _timer = std::make_unique<QTimer>();
  _timer->setSingleShot(true);
  _timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may end a wait up to 5 % early
  QObject::connect(_timer.get(), &QTimer::timeout, [state = _state] { async_detail::wakeOnce(state, true); });
  _timer->start(*_limit);
}

namespace async_detail {

void wakeOnce(const std::shared_ptr<WakeState>& state, bool byLimit) {
  if (state->woken) return;
  state->woken = true;
  state->timedOut = byLimit;
  if (!state->waiter) return;  // not suspended yet: it will not suspend now
  auto resume = [state] {
    if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
  };
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, resume, Qt::QueuedConnection);
  } else {
    resume();
  }
}

QCoro::Task<> untilDone(const Completion* completion) {
  if (completion->done) co_return;
  SignalWait wait;
  wait.on(completion, &Completion::completed);
  co_await wait;
}

QCoro::Task<bool> waitFor([[maybe_unused]] std::shared_ptr<void> keepAlive, const Completion* completion,
                          std::chrono::milliseconds limit) {
  if (completion->done) co_return true;
  SignalWait wait(limit);
  wait.on(completion, &Completion::completed);
  co_await wait;
  co_return completion->done;
}

}  // namespace async_detail
