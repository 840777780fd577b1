#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "core/logger.h"
#include "platform/fd_limits.h"
#include "services/fd_watchdog.h"
#include "support/test_support.h"

namespace {

// Limits and open descriptors the test sets, for exact ratios at the real scale.
class FakeOs : public FdLimitOs {
 public:
  qint64 soft = 10240;
  qint64 openBelow = 0;
  bool readable = true;
  int reads = 0;
  std::optional<RawLimits> readNoFileLimit() override {
    ++reads;
    if (!readable) return std::nullopt;
    return RawLimits{soft, soft};
  }
  bool writeNoFileLimit(qint64, qint64) override { return false; }
  bool isDescriptorOpen(int fd) override { return fd < openBelow; }
};

class FakeRelauncher : public AppRelauncher {
 public:
  bool succeed = false;
  int calls = 0;
  bool relaunch() override {
    ++calls;
    return succeed;
  }
};

// Lowers this process's soft open-file limit for the test and restores it after.
class LowSoftLimit {
 public:
  explicit LowSoftLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &_saved);
    struct rlimit low = _saved;
    low.rlim_cur = soft;
    ok = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowSoftLimit() { setrlimit(RLIMIT_NOFILE, &_saved); }
  bool ok = false;

 private:
  struct rlimit _saved {};
};

// Opens or closes descriptors of its own until the process holds exactly `target`.
class HeldDescriptors {
 public:
  ~HeldDescriptors() {
    for (int fd : _fds) ::close(fd);
  }
  bool holdAt(qint64 target) {
    for (int guard = 0; guard < 100000; ++guard) {
      const auto count = FdLimits::openCount();
      if (!count) return false;
      if (*count == target) return true;
      if (*count < target) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        _fds.push_back(fd);
      } else {
        if (_fds.empty()) return false;
        ::close(_fds.back());
        _fds.pop_back();
      }
    }
    return false;
  }

 private:
  std::vector<int> _fds;
};

struct Harness {
  ManualClock clock;
  FakeRelauncher relauncher;
  int restarts = 0;
  int censuses = 0;
  bool activePrint = false;
  std::function<QCoro::Task<>()> onRestart;

  FdWatchdog::Environment environment(FdLimitOs* os = &FdLimitOs::native()) {
    FdWatchdog::Environment env;
    env.os = os;
    env.clock = &clock;
    env.relauncher = &relauncher;
    env.describe = [this](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> {
      ++censuses;
      co_return QStringLiteral("REG 3, PIPE 2");
    };
    return env;
  }

  std::unique_ptr<FdWatchdog> make(FdLimitOs* os = &FdLimitOs::native(), FdWatchdog::Timings timings = {}) {
    return std::make_unique<FdWatchdog>(
        [this]() -> QCoro::Task<> {
          ++restarts;
          if (onRestart) co_await onRestart();
        },
        [this] { return activePrint; }, timings, environment(os));
  }
};

void runCheck(FdWatchdog& watchdog) { runTask(watchdog.check()); }

}  // namespace

TEST(FdWatchdog, DefaultTimings) {
  const FdWatchdog::Timings t;
  EXPECT_EQ(t.checkInterval, 60s);
  EXPECT_EQ(t.warningRepeat, 30min);
  EXPECT_EQ(t.relaunchAfter, 120s);
  EXPECT_EQ(t.censusLimit, 10s);
}

TEST(FdWatchdog, PressureThresholdsAndTheFirstStep) {
  const struct {
    qint64 open;
    bool print;
    FdPressure pressure;
    int restarts;
    const char* line;  // the line the check must log, or "" for none
  } cases[] = {
      {7000, false, FdPressure::ok, 0, ""},
      {7168, false, FdPressure::warning, 0,
       "[WARN] Bridge is running low on open files: 7168 of 10240 (70%) — REG 3, PIPE 2"},
      {9216, false, FdPressure::critical, 1,
       "[ERROR] Open files critical (9216 of 10240) — restarting all bridges"},
      {9216, true, FdPressure::critical, 0,
       "[WARN] Open files critical (9216 of 10240) — waiting for the active print to finish before "
       "restarting bridges"},
      {9932, true, FdPressure::critical, 0, "waiting for the active print"},
      {9933, true, FdPressure::critical, 1, "[ERROR] Open files critical (9933 of 10240) — restarting all bridges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    Harness h;
    h.activePrint = c.print;
    FakeOs os;
    os.openBelow = c.open;
    auto watchdog = h.make(&os);
    LogCapture log;
    runCheck(*watchdog);
    EXPECT_EQ(watchdog->pressure(), c.pressure);
    EXPECT_EQ(watchdog->open(), c.open);
    EXPECT_EQ(watchdog->limit(), 10240);
    EXPECT_EQ(h.restarts, c.restarts);
    if (*c.line) {
      EXPECT_EQ(log.count(QString::fromUtf8(c.line)), 1) << log.lines().join('\n').toStdString();
    } else {
      EXPECT_TRUE(log.lines().isEmpty());
    }
  }
}

TEST(FdWatchdog, NotifiesOnlyOnChangeAndIgnoresUnreadableLimits) {
  Harness h;
  FakeOs os;
  os.openBelow = 100;
  auto watchdog = h.make(&os);
  int notified = 0;
  watchdog->addListener([&] { ++notified; });
  EXPECT_EQ(watchdog->pressure(), FdPressure::unknown);
  EXPECT_EQ(watchdog->open(), std::nullopt);

  LogCapture log;
  runCheck(*watchdog);
  EXPECT_EQ(notified, 1);  // unknown -> ok
  runCheck(*watchdog);
  EXPECT_EQ(notified, 1);  // same count, limit and pressure
  os.openBelow = 101;
  runCheck(*watchdog);
  EXPECT_EQ(notified, 2);  // count changed
  EXPECT_TRUE(log.lines().isEmpty());

  os.readable = false;
  runCheck(*watchdog);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(watchdog->open(), 101);
  EXPECT_EQ(watchdog->pressure(), FdPressure::ok);
  EXPECT_TRUE(log.lines().isEmpty());
}

// The whole escalation against this process's own descriptors under a lowered limit.
TEST(FdWatchdog, EscalatesOnceThenRelaunchesAndStartsOverAfterRecovery) {
  LowSoftLimit lowered(200);
  ASSERT_TRUE(lowered.ok);
  HeldDescriptors held;
  Harness h;
  auto watchdog = h.make();
  LogCapture log;
  const QString low = QStringLiteral("[WARN] Bridge is running low on open files: ");
  const QString restarting = QStringLiteral("— restarting all bridges");
  const QString relaunching = QStringLiteral(
      "[ERROR] Open files still critical (185 of 200) after restarting bridges — relaunching Ventrix Bridge");
  const QString retry = QStringLiteral("[ERROR] Relaunch failed — will retry");

  ASSERT_TRUE(held.holdAt(150));
  runCheck(*watchdog);
  EXPECT_EQ(watchdog->pressure(), FdPressure::warning);
  EXPECT_EQ(log.count(low + QStringLiteral("150 of 200 (75%) — REG 3, PIPE 2")), 1);
  EXPECT_EQ(watchdog->breakdown(), QStringLiteral("REG 3, PIPE 2"));

  // Warning to critical a minute later: warned again because the pressure changed.
  h.clock.advance(60s);
  ASSERT_TRUE(held.holdAt(185));
  runCheck(*watchdog);
  EXPECT_EQ(watchdog->pressure(), FdPressure::critical);
  EXPECT_EQ(log.count(low), 2);
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Open files critical (185 of 200) — restarting all bridges")), 1);
  EXPECT_EQ(h.restarts, 1);

  // Still critical after the restart: nothing until 120 s have passed.
  h.clock.advance(60s);
  runCheck(*watchdog);
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(h.relauncher.calls, 0);
  h.clock.advance(59s);
  runCheck(*watchdog);
  EXPECT_EQ(h.relauncher.calls, 0);
  h.clock.advance(1s);
  runCheck(*watchdog);
  EXPECT_EQ(h.relauncher.calls, 1);
  EXPECT_EQ(log.count(relaunching), 1);
  EXPECT_EQ(log.count(retry), 1);

  // A failed relaunch is retried no sooner than 120 s later, and never by restarting again.
  h.clock.advance(60s);
  runCheck(*watchdog);
  EXPECT_EQ(h.relauncher.calls, 1);
  h.clock.advance(60s);
  h.relauncher.succeed = true;
  runCheck(*watchdog);
  EXPECT_EQ(h.relauncher.calls, 2);
  EXPECT_EQ(log.count(retry), 1);
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(log.count(low), 2);

  // Staying critical repeats the low-files warning every 30 minutes only.
  h.clock.advance(30min - 5min);
  runCheck(*watchdog);
  EXPECT_EQ(log.count(low), 2);
  h.clock.advance(1min);
  runCheck(*watchdog);
  EXPECT_EQ(log.count(low), 3);

  // Back to normal ends the episode; the next critical check restarts again.
  ASSERT_TRUE(held.holdAt(100));
  h.clock.advance(60s);
  runCheck(*watchdog);
  EXPECT_EQ(watchdog->pressure(), FdPressure::ok);
  EXPECT_EQ(log.count(QStringLiteral("[INFO] Open files back to normal: 100 of 200")), 1);
  EXPECT_EQ(watchdog->breakdown(), QStringLiteral("REG 3, PIPE 2"));  // kept after recovery
  ASSERT_TRUE(held.holdAt(185));
  h.clock.advance(60s);
  runCheck(*watchdog);
  EXPECT_EQ(h.restarts, 2);
  EXPECT_EQ(log.count(restarting), 2);
}

TEST(FdWatchdog, WaitsForTheActivePrintUnlessNearlyExhausted) {
  LowSoftLimit lowered(200);
  ASSERT_TRUE(lowered.ok);
  HeldDescriptors held;
  Harness h;
  h.activePrint = true;
  auto watchdog = h.make();
  LogCapture log;
  const QString waiting = QStringLiteral("waiting for the active print to finish before restarting bridges");

  ASSERT_TRUE(held.holdAt(190));  // 95 %
  for (int i = 0; i < 5; ++i) {
    runCheck(*watchdog);
    h.clock.advance(1h);
  }
  EXPECT_EQ(log.count(waiting), 1);
  EXPECT_EQ(h.restarts, 0);

  ASSERT_TRUE(held.holdAt(194));  // 97 %
  runCheck(*watchdog);
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(log.count(waiting), 1);
}

TEST(FdWatchdog, RealCensusInTheWarning) {
  LowSoftLimit lowered(200);
  ASSERT_TRUE(lowered.ok);
  HeldDescriptors held;
  Harness h;
  FdWatchdog::Environment env = h.environment();
  env.describe = [](std::chrono::milliseconds limit) { return describeOpenDescriptors(limit); };
  FdWatchdog watchdog([]() -> QCoro::Task<> { co_return; }, [] { return false; }, {}, env);
  ASSERT_TRUE(held.holdAt(150));
  LogCapture log;
  runCheck(watchdog);
  ASSERT_TRUE(watchdog.breakdown());
  // The held descriptors are /dev/null, a character device, and the largest group.
  EXPECT_TRUE(watchdog.breakdown()->startsWith(QStringLiteral("CHR "))) << watchdog.breakdown()->toStdString();
  EXPECT_EQ(log.count(QStringLiteral("150 of 200 (75%) — ") + *watchdog.breakdown()), 1);
}

TEST(FdWatchdog, OverlappingChecksAreSkippedAndFailuresLogged) {
  Harness h;
  FakeOs os;
  os.openBelow = 9500;
  bool release = false;
  h.onRestart = [&]() -> QCoro::Task<> {
    while (!release) co_await sleepFor(5ms);
    throw BridgeException(QStringLiteral("sessions would not stop"));
  };
  auto watchdog = h.make(&os);
  LogCapture log;
  auto first = watchdog->check();
  ASSERT_EQ(h.restarts, 1);
  runCheck(*watchdog);  // skipped while the first waits for the restart
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(h.censuses, 1);
  release = true;
  runTask(std::move(first));
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Open-file watchdog check failed: sessions would not stop")), 1);

  // The failed check released the flag: the next one runs.
  const int reads = os.reads;
  runCheck(*watchdog);
  EXPECT_GT(os.reads, reads);
}

TEST(FdWatchdog, FreedWhileTheCensusRuns) {
  Harness h;
  FakeOs os;
  os.openBelow = 8000;
  auto env = h.environment(&os);
  env.describe = [](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> {
    co_await sleepFor(30ms);
    co_return QStringLiteral("REG 1");
  };
  auto* watchdog = new FdWatchdog([]() -> QCoro::Task<> { co_return; }, [] { return false; }, {}, env);
  LogCapture log;
  runDetached(watchdog->check());
  delete watchdog;
  spin(80ms);
  EXPECT_EQ(log.count(QStringLiteral("low on open files")), 0);
  EXPECT_EQ(log.count(QStringLiteral("[ERROR]")), 0);
}

TEST(FdWatchdog, StartChecksAtOnceAndThenOnTheTimer) {
  Harness h;
  FakeOs os;
  os.openBelow = 10;
  FdWatchdog::Timings timings;
  timings.checkInterval = 40ms;
  auto watchdog = h.make(&os, timings);
  watchdog->start();
  EXPECT_EQ(watchdog->pressure(), FdPressure::ok);  // the first check ran synchronously
  const int afterStart = os.reads;
  watchdog->start();
  EXPECT_EQ(os.reads, afterStart);
  spin(190ms);
  // About four ticks of one timer (a second timer would double them).
  EXPECT_GE(os.reads - afterStart, 2 * 2);
  EXPECT_LE(os.reads - afterStart, 6 * 2);
}

TEST(FdWatchdog, CensusFormat) {
  const QString listing = QStringLiteral(
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "bridge  100 me  3u  IPv4 0x1 0t0 TCP 10.0.0.2:50001->192.168.1.20:8883 (ESTABLISHED)\n"
      "bridge  100 me  4r  REG  1,4 10 99 /tmp/a\n"
      "bridge  100 me  5u  IPv4 0x2 0t0 TCP 10.0.0.2:50002->192.168.1.31:7125 (ESTABLISHED)\n"
      "bridge  100 me  6u  IPv4 0x3 0t0 TCP 10.0.0.2:50003->192.168.1.20:8883 (ESTABLISHED)\n"
      "bridge  100 me  7u  PIPE 0x4 16384 ->0x5\n"
      "bridge  100 me  8u  unix 0x6 0t0 ->0x7\n"
      "bridge  100 me  9u  IPv6 0x8 0t0 TCP *:18765 (LISTEN)\n"
      "bridge  100 me 10u  CHR  16,2 0t0 5 /dev/null\n"
      "bridge  100 me 11u  KQUEUE x\n"
      "bridge  100 me 12u  REG  1,4 10 98 /tmp/b\n"
      "bridge  100 me 13u  IPv4 0x9 0t0 UDP 10.0.0.2:5000->192.168.1.40:2021\n"
      "bridge  100 me 14u  DIR  1,4 10 97 /tmp\n"
      "bridge  100 me 15u  sock 1,4 10 97 ->x\n"
      "short line\n");
  const auto text = FdWatchdog::_formatBreakdown(FdWatchdog::_parseLsof(listing));
  ASSERT_TRUE(text);
  // Six types, ties in order of appearance; " · top: " with three peers, ties likewise.
  EXPECT_EQ(*text, QStringLiteral("IPv4 4, REG 2, PIPE 1, unix 1, IPv6 1, CHR 1 · top: "
                                  "192.168.1.20:8883 (ESTABLISHED) ×2, 192.168.1.31:7125 (ESTABLISHED) ×1, "
                                  "192.168.1.40:2021 ×1"));

  EXPECT_EQ(FdWatchdog::_formatBreakdown(FdWatchdog::_parseLsof(
                QStringLiteral("COMMAND PID\na b c d\nx y\n"))),
            std::nullopt);
  EXPECT_EQ(FdWatchdog::_formatBreakdown(FdWatchdog::_parseLsof(
                QStringLiteral("COMMAND PID USER FD TYPE\nbridge 1 me 3u REG\n"))),
            QStringLiteral("REG 1"));
}

TEST(FdWatchdog, CensusOfThisProcessNamesItsConnections) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  QTcpSocket client;
  client.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), server.serverPort());
  ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
  const QString peer = QStringLiteral("127.0.0.1:%1 (ESTABLISHED)").arg(server.serverPort());

  const auto census = runTask(describeOpenDescriptors());
  ASSERT_TRUE(census);
  EXPECT_TRUE(census->contains(QStringLiteral("IPv4 "))) << census->toStdString();
  EXPECT_TRUE(census->contains(peer + QStringLiteral(" ×1"))) << census->toStdString();

  // The system's own listing, used when lsof is missing, sees the same connection.
  const auto own = OpenDescriptors::listOwn();
  ASSERT_TRUE(own);
  const auto ownText = FdWatchdog::_formatBreakdown(*own);
  ASSERT_TRUE(ownText);
  EXPECT_TRUE(ownText->contains(peer + QStringLiteral(" ×1"))) << ownText->toStdString();
  EXPECT_EQ(static_cast<qint64>(own->size()), *FdLimits::openCount());
}
