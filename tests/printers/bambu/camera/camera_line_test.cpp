#include "camera_fixture.h"

namespace {

using Clock_ = std::chrono::steady_clock;

// An action that records when it ran and takes `duration`.
std::function<QCoro::Task<int>()> timedAction(std::vector<std::pair<Clock_::time_point, Clock_::time_point>>& log,
                                              std::chrono::milliseconds duration, int value = 1) {
  return [&log, duration, value]() -> QCoro::Task<int> {
    const auto start = Clock_::now();
    co_await sleepFor(duration);
    log.emplace_back(start, Clock_::now());
    co_return value;
  };
}

}  // namespace

TEST(CameraLine, HoldersTakeTurnsWithCooldownPerHost) {
  ShortLineCooldown cooldown(300ms);
  std::vector<std::pair<Clock_::time_point, Clock_::time_point>> a, b, other;
  const auto t0 = Clock_::now();
  runAsync([&]() -> QCoro::Task<> {
    auto first = BambuCameraLine::hold<int>(QStringLiteral("10.9.0.1"), QStringLiteral("snapshot"), timedAction(a, 200ms));
    auto second = BambuCameraLine::hold<int>(QStringLiteral("10.9.0.1"), QStringLiteral("snapshot"), timedAction(b, 50ms));
    auto elsewhere =
        BambuCameraLine::hold<int>(QStringLiteral("10.9.0.2"), QStringLiteral("snapshot"), timedAction(other, 50ms));
    co_await std::move(first);
    co_await std::move(second);
    co_await std::move(elsewhere);
  });
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_LT(a[0].first - t0, 100ms);      // the first holder starts at once
  EXPECT_LT(other[0].first - t0, 100ms);  // another host does not wait
  EXPECT_GE(b[0].first - a[0].second, 290ms);
  EXPECT_FALSE(BambuCameraLine::isBusy(QStringLiteral("10.9.0.1")));
}

TEST(CameraLine, SnapshotBehindLiveViewGivesUpAndLaterHoldersStillRun) {
  ShortLineCooldown cooldown(20ms);
  const QString host = QStringLiteral("10.9.0.3");
  std::vector<std::pair<Clock_::time_point, Clock_::time_point>> live, late;
  std::optional<QString> busyText;
  bool snapshotRan = false;
  runAsync([&]() -> QCoro::Task<> {
    auto session = BambuCameraLine::hold<int>(host, QStringLiteral("live view"), timedAction(live, 600ms));
    try {
      co_await BambuCameraLine::hold<int>(
          host, QStringLiteral("snapshot"),
          [&]() -> QCoro::Task<int> {
            snapshotRan = true;
            co_return 0;
          },
          200ms);
    } catch (const CameraLineBusy& busy) {
      busyText = busy.toString();
    }
    auto after = BambuCameraLine::hold<int>(host, QStringLiteral("snapshot"), timedAction(late, 10ms));
    co_await std::move(session);
    co_await std::move(after);
  });
  EXPECT_EQ(busyText.value_or(QString()), QStringLiteral("camera connection busy (live view)"));
  EXPECT_FALSE(snapshotRan);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_GE(late[0].first, live[0].second);
}

TEST(CameraLine, FailingActionReleasesTheLine) {
  ShortLineCooldown cooldown(20ms);
  const QString host = QStringLiteral("10.9.0.4");
  EXPECT_THROW(runTask(BambuCameraLine::hold<int>(host, QStringLiteral("snapshot"),
                                                  []() -> QCoro::Task<int> {
                                                    throw StateError(QStringLiteral("boom"));
                                                    co_return 0;
                                                  })),
               StateError);
  EXPECT_FALSE(BambuCameraLine::isBusy(host));
  EXPECT_EQ(runTask(BambuCameraLine::hold<int>(host, QStringLiteral("snapshot"),
                                               []() -> QCoro::Task<int> { co_return 7; })),
            7);
}

TEST(CaptureSemaphore, LimitGrowsWithPrintersSeenInTheLastTwoMinutes) {
  ManualClock clock;
  const auto saved = BambuCameraCaptureSemaphore::clock;
  BambuCameraCaptureSemaphore::clock = [&clock] { return clock.now(); };
  BambuCameraCaptureSemaphore::forgetPrinters();
  EXPECT_EQ(BambuCameraCaptureSemaphore::limit(), 1);

  auto quick = []() -> QCoro::Task<int> { co_return 0; };
  for (int i = 0; i < 5; ++i) runTask(BambuCameraCaptureSemaphore::run<int>(QString::number(i), quick));
  EXPECT_EQ(BambuCameraCaptureSemaphore::limit(), 1);
  clock.advance(100s);
  runTask(BambuCameraCaptureSemaphore::run<int>(QStringLiteral("5"), quick));
  EXPECT_EQ(BambuCameraCaptureSemaphore::limit(), 2);
  clock.advance(21s);  // the first five are now older than 120 s
  EXPECT_EQ(BambuCameraCaptureSemaphore::limit(), 1);
  for (int i = 0; i < 40; ++i) runTask(BambuCameraCaptureSemaphore::run<int>(QStringLiteral("p%1").arg(i), quick));
  EXPECT_EQ(BambuCameraCaptureSemaphore::limit(), 8);

  BambuCameraCaptureSemaphore::forgetPrinters();
  BambuCameraCaptureSemaphore::clock = saved;
}

TEST(CaptureSemaphore, WaitersRunInArrivalOrderOneAtATime) {
  BambuCameraCaptureSemaphore::forgetPrinters();
  std::vector<int> order;
  int running = 0, most = 0;
  auto job = [&](int id) {
    return [&, id]() -> QCoro::Task<int> {
      ++running;
      most = std::max(most, running);
      co_await sleepFor(30ms);
      order.push_back(id);
      --running;
      co_return id;
    };
  };
  runAsync([&]() -> QCoro::Task<> {
    auto a = BambuCameraCaptureSemaphore::run<int>(QStringLiteral("a"), job(1));
    auto b = BambuCameraCaptureSemaphore::run<int>(QStringLiteral("b"), job(2));
    auto c = BambuCameraCaptureSemaphore::run<int>(QStringLiteral("c"), job(3));
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(c);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(BambuCameraCaptureSemaphore::active(), 0);
  BambuCameraCaptureSemaphore::forgetPrinters();
}
