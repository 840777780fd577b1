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
  timer.start(duration);
  co_await timer;
}
