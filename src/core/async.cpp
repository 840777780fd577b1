#include "core/async.h"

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

namespace async_detail {

QCoro::Task<bool> waitFor([[maybe_unused]] std::shared_ptr<void> keepAlive, Completion* completion,
                          std::chrono::milliseconds limit) {
  if (completion->done) co_return true;
  // A waker of this wait alone, so one waiter's time limit never wakes another; it is
  // freed later because it is still emitting when this coroutine resumes.
  std::unique_ptr<Completion, void (*)(Completion*)> waker(new Completion, [](Completion* w) {
    w->disconnect();
    w->deleteLater();
  });
  auto* timer = new QTimer(waker.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may end a wait up to 5 % early
  QObject::connect(timer, &QTimer::timeout, waker.get(), &Completion::expire);
  QObject::connect(completion, &Completion::completed, waker.get(), &Completion::expire);
  timer->start(limit);
  co_await qCoro(waker.get(), &Completion::wake);
  timer->stop();
  co_return completion->done;
}

}  // namespace async_detail
