#include <gtest/gtest.h>

#include <thread>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "support/test_support.h"

namespace {

QCoro::Task<int> answerAfter(std::chrono::milliseconds delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

QCoro::Task<int> failAfter(std::chrono::milliseconds delay) {
  co_await sleepFor(delay);
  throw StateError(QStringLiteral("Printer not found."));
}

}  // namespace

TEST(Async, TimeLimitFailsTheWaiterButTheWorkGoesOn) {
  auto finished = std::make_shared<bool>(false);
  auto work = [](std::shared_ptr<bool> flag) -> QCoro::Task<int> {
    co_await sleepFor(80ms);
    *flag = true;
    co_return 1;
  };
  EXPECT_THROW(runTask(withTimeout(work(finished), 20ms, QStringLiteral("slow"))), TimeoutError);
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(waitUntil([&] { return *finished; }, 2s));
  EXPECT_EQ(runTask(withTimeout(answerAfter(5ms, 7), 1s)), 7);
}

TEST(Async, SharedTaskRunsOnceForEveryAwaiter) {
  int runs = 0;
  auto op = [](int* counter) -> QCoro::Task<int> {
    ++*counter;
    co_await sleepFor(20ms);
    co_return 42;
  };
  SharedTask<int> shared(op(&runs));
  auto a = shared.wait();
  auto b = shared.wait();
  EXPECT_EQ(runTask(std::move(a)), 42);
  EXPECT_EQ(runTask(std::move(b)), 42);
  EXPECT_EQ(runTask(shared.wait()), 42);  // after completion too
  EXPECT_EQ(runs, 1);

  SharedTask<int> failing(failAfter(5ms));
  EXPECT_THROW(runTask(failing.wait()), StateError);
  EXPECT_THROW(runTask(failing.wait()), StateError);
}

// The wait's limit and the completion both come due before the loop next runs, so
// both wake the waiter in one turn: it must resume once, and nothing posted for the
// second wake may reach the finished wait.
TEST(Async, LimitAndCompletionInOneTurnWakeTheWaitOnce) {
  for (const bool finishFirst : {true, false}) {
    auto completion = std::make_shared<async_detail::Completion>();
    QTimer finisher;
    finisher.setSingleShot(true);
    finisher.setTimerType(Qt::PreciseTimer);
    QObject::connect(&finisher, &QTimer::timeout, [&] { completion->finish(); });
    if (finishFirst) finisher.start(10ms);
    auto wait = async_detail::waitFor(completion, completion.get(), 10ms);
    if (!finishFirst) finisher.start(10ms);
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(runTask(std::move(wait)));
    spin(20ms);  // lets anything still posted for the wait arrive
  }
}

// A signal emitted twice in one turn resumes its waiter once; the second emission and
// a wake after the waiter ended find nothing to resume.
TEST(Async, SignalWaitResumesOnce) {
  async_detail::Completion source;
  int resumed = 0;
  auto waiter = [](async_detail::Completion* s, int* count) -> QCoro::Task<bool> {
    SignalWait wait(1s);
    wait.on(s, &async_detail::Completion::completed);
    const bool woken = co_await wait;
    ++*count;
    co_return woken;
  };
  auto task = waiter(&source, &resumed);
  emit source.completed();
  emit source.completed();
  EXPECT_TRUE(runTask(std::move(task)));
  spin(20ms);
  EXPECT_EQ(resumed, 1);

  // The limit alone: the waiter learns it was not woken.
  EXPECT_FALSE(runTask(waiter(&source, &resumed)));
}

TEST(Async, DetachedFailureIsLoggedNotThrown) {
  LogCapture log;
  runDetached(failAfter(5ms));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Uncaught error: Printer not found.")); }));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Uncaught error stack: ")));
}

TEST(Async, StateErrorKeepsUserTextAndStack) {
  try {
    throw StateError(QStringLiteral("Enter the access code."));
  } catch (const BridgeException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Enter the access code."));
    EXPECT_FALSE(e.stackTrace().isEmpty());
  }
}
