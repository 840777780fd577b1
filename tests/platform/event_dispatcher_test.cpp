#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/epoll_event_dispatcher.h"
#include "platform/main_event_dispatcher.h"
#include "support/test_support.h"

namespace {

EpollEventDispatcher* mainLoopDispatcher() {
  return qobject_cast<EpollEventDispatcher*>(QCoreApplication::eventDispatcher());
}

// Both ends of a connected stream socket pair, closed with the pair.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) ADD_FAILURE() << "socketpair";
  }
  ~SocketPair() {
    for (int fd : ends) {
      if (fd >= 0) close(fd);
    }
  }
  void send(char byte = 'x') const { EXPECT_EQ(write(ends[1], &byte, 1), 1); }
  void drain() const {
    char buffer[256];
    while (read(ends[0], buffer, sizeof buffer) > 0) {
    }
  }
};

// An event of our own, posted to count deliveries.
class CountingObject : public QObject {
 public:
  int events = 0;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++events;
      return true;
    }
    return QObject::event(e);
  }
};

qint64 firstShotAfter(Qt::TimerType type, std::chrono::milliseconds interval) {
  QElapsedTimer clock;
  bool fired = false;
  qint64 at = -1;
  clock.start();
  QTimer::singleShot(interval, type, qApp, [&] {
    at = clock.elapsed();
    fired = true;
  });
  waitUntil([&] { return fired; }, 10s);
  return at;
}

}  // namespace

TEST(EventDispatcher, TheMainThreadRunsOnTheEpollDispatcher) {
  EXPECT_TRUE(MainEventDispatcher::installed());
  ASSERT_NE(mainLoopDispatcher(), nullptr);
  // Installing again once the application exists changes nothing.
  MainEventDispatcher::install();
  EXPECT_NE(mainLoopDispatcher(), nullptr);
}

TEST(EventDispatcher, TimersKeepTheirKindsOfPrecision) {
  // Precise: never early. Coarse: at most 5 % early (and the part of a millisecond the
  // rounding drops). Very coarse: whole seconds, 1.5 s rounds to 2 s and lands on a
  // second's boundary (so 1.5 s to 2.5 s from now).
  const qint64 precise = firstShotAfter(Qt::PreciseTimer, 60ms);
  EXPECT_GE(precise, 60);
  EXPECT_LT(precise, 60 + 500);
  const qint64 coarse = firstShotAfter(Qt::CoarseTimer, 200ms);
  EXPECT_GE(coarse, 189);
  EXPECT_LT(coarse, 210 + 500);
  const qint64 veryCoarse = firstShotAfter(Qt::VeryCoarseTimer, 1500ms);
  EXPECT_GE(veryCoarse, 1400);
  EXPECT_LT(veryCoarse, 2500 + 500);
}

TEST(EventDispatcher, RepeatingTimersDoNotDriftAndStopWhenKilled) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  int ticks = 0;
  QElapsedTimer clock;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Uneven handler cost: the next deadline follows the schedule, not the handler.
    if (++ticks % 3 == 0) QThread::msleep(7);
  });
  clock.start();
  timer.start(20);
  ASSERT_TRUE(waitUntil([&] { return ticks >= 25; }, 10s));
  const qint64 elapsed = clock.elapsed();
  EXPECT_GE(elapsed, 25 * 20);
  EXPECT_LT(elapsed, 25 * 20 + 400);

  EXPECT_GE(timer.remainingTime(), 0);
  EXPECT_LE(timer.remainingTime(), 20);
  const auto registered = mainLoopDispatcher()->registeredTimers(&timer);
  ASSERT_EQ(registered.size(), 1);
  EXPECT_EQ(registered.first().interval, 20);
  EXPECT_EQ(registered.first().timerType, Qt::PreciseTimer);

  timer.stop();
  EXPECT_EQ(timer.remainingTime(), -1);
  const int stoppedAt = ticks;
  spin(100ms);
  EXPECT_EQ(ticks, stoppedAt);
}

TEST(EventDispatcher, ManyTimersFireInDeadlineOrderAndAnObjectTakesItsTimersAlong) {
  // Started in reverse order of their deadlines; equal deadlines keep start order.
  std::vector<int> order;
  std::vector<std::unique_ptr<QTimer>> timers;
  for (int i = 9; i >= 0; --i) {
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [&order, i] { order.push_back(i); });
    timer->start(30 + 15 * i);
    timers.push_back(std::move(timer));
  }
  ASSERT_TRUE(waitUntil([&] { return order.size() == 10; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // An object with running timers that is deleted takes them with it; one moved to
  // another thread keeps them running there.
  auto* owner = new QObject;
  owner->startTimer(10);
  owner->startTimer(1000);
  EXPECT_EQ(mainLoopDispatcher()->registeredTimers(owner).size(), 2);
  const int before = mainLoopDispatcher()->timerCount();
  delete owner;
  EXPECT_EQ(mainLoopDispatcher()->timerCount(), before - 2);

  QThread worker;
  worker.start();
  auto* moving = new QTimer;
  std::atomic<int> ticksThere{0};
  QObject::connect(moving, &QTimer::timeout, moving, [&ticksThere] { ++ticksThere; }, Qt::DirectConnection);
  moving->start(10);
  moving->moveToThread(&worker);
  EXPECT_TRUE(mainLoopDispatcher()->registeredTimers(moving).isEmpty());
  EXPECT_TRUE(waitUntil([&] { return ticksThere.load() >= 3; }, 5s));
  QMetaObject::invokeMethod(moving, [moving] { delete moving; }, Qt::BlockingQueuedConnection);
  worker.quit();
  worker.wait();
}

TEST(EventDispatcher, ZeroTimersShareTheLoopWithEverythingElse) {
  // A zero timer fires on every pass and starves nothing: posted events, sockets and
  // other timers go on.
  QTimer zero;
  int zeroTicks = 0;
  QObject::connect(&zero, &QTimer::timeout, [&] { ++zeroTicks; });
  zero.start(0);

  SocketPair pair;
  QSocketNotifier readable(pair.ends[0], QSocketNotifier::Read);
  int reads = 0;
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    pair.drain();
    ++reads;
  });
  CountingObject target;
  bool shortTimer = false;
  QTimer::singleShot(40, Qt::PreciseTimer, [&] { shortTimer = true; });
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  pair.send();

  EXPECT_TRUE(waitUntil([&] { return shortTimer && reads == 1 && target.events == 1; }, 5s));
  EXPECT_GT(zeroTicks, 2);
  // A zero timer alone makes a pass report work: the wait does not block.
  zero.stop();
  const int stopped = zeroTicks;
  spin(30ms);
  EXPECT_EQ(zeroTicks, stopped);
}

TEST(EventDispatcher, SocketNotifiersFollowReadinessAndRegistration) {
  SocketPair pair;
  QSocketNotifier readable(pair.ends[0], QSocketNotifier::Read);
  QSocketNotifier writable(pair.ends[1], QSocketNotifier::Write);
  int reads = 0;
  int writes = 0;
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    pair.drain();
    ++reads;
  });
  QObject::connect(&writable, &QSocketNotifier::activated, [&] {
    ++writes;
    writable.setEnabled(false);  // a writer turns it off once its data went out
  });
  ASSERT_TRUE(waitUntil([&] { return writes == 1; }, 5s));
  spin(30ms);
  EXPECT_EQ(reads, 0);  // nothing to read yet

  pair.send();
  ASSERT_TRUE(waitUntil([&] { return reads == 1; }, 5s));
  spin(30ms);
  EXPECT_EQ(reads, 1);  // level-triggered: drained, so quiet again
  EXPECT_EQ(writes, 1);

  // Disabled: data waits, and arrives once enabled again.
  readable.setEnabled(false);
  pair.send();
  spin(50ms);
  EXPECT_EQ(reads, 1);
  readable.setEnabled(true);
  EXPECT_TRUE(waitUntil([&] { return reads == 2; }, 5s));

  // The other end closed: a reader hears of it (end of file) like with poll(), and
  // keeps hearing of it until it stops listening.
  close(pair.ends[1]);
  pair.ends[1] = -1;
  EXPECT_TRUE(waitUntil([&] { return reads >= 4; }, 5s));
  readable.setEnabled(false);
  const int closedAt = reads;
  spin(30ms);
  EXPECT_EQ(reads, closedAt);
}

TEST(EventDispatcher, ANotifierRemovedWhileOthersAreHandledIsNotActivated) {
  // Two descriptors ready in the same wait; whichever is handled first deletes the
  // other's notifier, which then must not be activated.
  SocketPair first;
  SocketPair second;
  auto* a = new QSocketNotifier(first.ends[0], QSocketNotifier::Read);
  auto* b = new QSocketNotifier(second.ends[0], QSocketNotifier::Read);
  QPointer<QSocketNotifier> pa(a);
  QPointer<QSocketNotifier> pb(b);
  int activations = 0;
  QObject::connect(a, &QSocketNotifier::activated, [&] {
    ++activations;
    first.drain();
    delete pb.data();
  });
  QObject::connect(b, &QSocketNotifier::activated, [&] {
    ++activations;
    second.drain();
    delete pa.data();
  });
  first.send();
  second.send();
  spin(100ms);
  EXPECT_EQ(activations, 1);
  delete pa.data();
  delete pb.data();
}

TEST(EventDispatcher, ADescriptorNumberUsedAgainIsWatchedAfresh) {
  // A notifier whose descriptor was closed before it was turned off, then a new
  // descriptor under the same number.
  int reused = -1;
  int firstReads = 0;
  {
    SocketPair pair;
    auto notifier = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] { ++firstReads; });
    reused = pair.ends[0];
    close(pair.ends[0]);
    pair.ends[0] = -1;
    spin(20ms);
    notifier.reset();
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  if (fds[0] != reused && fds[1] != reused) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "the descriptor number was not handed out again";
  }
  const int reader = fds[0] == reused ? fds[0] : fds[1];
  const int writer = reader == fds[0] ? fds[1] : fds[0];
  QSocketNotifier notifier(reader, QSocketNotifier::Read);
  int reads = 0;
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char byte;
    while (read(reader, &byte, 1) > 0) {
    }
    ++reads;
  });
  const char byte = 'y';
  EXPECT_EQ(write(writer, &byte, 1), 1);
  EXPECT_TRUE(waitUntil([&] { return reads == 1; }, 5s));
  EXPECT_EQ(firstReads, 0);
  notifier.setEnabled(false);
  close(fds[0]);
  close(fds[1]);
}

TEST(EventDispatcher, ThousandsOfDescriptorsEachWakeOnlyTheirOwn) {
  constexpr int pairs = 2000;
  std::vector<std::unique_ptr<SocketPair>> sockets;
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  std::vector<int> reads(pairs, 0);
  for (int i = 0; i < pairs; ++i) {
    sockets.push_back(std::make_unique<SocketPair>());
    if (sockets.back()->ends[0] < 0) GTEST_SKIP() << "not enough descriptors";
    auto notifier = std::make_unique<QSocketNotifier>(sockets.back()->ends[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&, i] {
      sockets[size_t(i)]->drain();
      ++reads[size_t(i)];
    });
    notifiers.push_back(std::move(notifier));
  }
  const int watched = mainLoopDispatcher()->watchedDescriptorCount();
  EXPECT_GE(watched, pairs);
  // Every seventh one gets a byte, in three rounds.
  for (int round = 1; round <= 3; ++round) {
    for (int i = round; i < pairs; i += 7) sockets[size_t(i)]->send();
    ASSERT_TRUE(waitUntil(
        [&] {
          for (int i = round; i < pairs; i += 7) {
            if (reads[size_t(i)] < 1) return false;
          }
          return true;
        },
        10s));
  }
  spin(30ms);
  for (int i = 0; i < pairs; ++i) {
    const int expected = (i % 7 >= 1 && i % 7 <= 3) ? 1 : 0;
    ASSERT_EQ(reads[size_t(i)], expected) << "pair " << i;
  }
  notifiers.clear();
  EXPECT_EQ(mainLoopDispatcher()->watchedDescriptorCount(), watched - pairs);
}

TEST(EventDispatcher, WorkFromOtherThreadsWakesABlockedLoop) {
  // No timer is due: only the wake-up can end the wait.
  CountingObject target;
  QEventLoop loop;
  QElapsedTimer clock;
  clock.start();
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    std::this_thread::sleep_for(50ms);
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(10s);
  loop.exec();
  poster.join();
  EXPECT_EQ(target.events, 1);
  EXPECT_LT(clock.elapsed(), 5000);

  // exit() from another thread interrupts the wait too.
  QEventLoop second;
  std::thread quitter([&] {
    std::this_thread::sleep_for(50ms);
    second.exit(7);
  });
  guard.start(10s);
  EXPECT_EQ(second.exec(), 7);
  quitter.join();
}

TEST(EventDispatcher, GlibSourcesOfTheDefaultContextRunOnTheLoop) {
  // Idle and timeout sources, a descriptor watch, and a source attached from another
  // thread (as the secret store's replies are) while the loop sleeps.
  int idle = 0;
  int timeouts = 0;
  int fdWatch = 0;
  std::atomic<int> fromThread{0};
  g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &idle);
  g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        return ++*static_cast<int*>(data) < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &timeouts);
  SocketPair pair;
  struct Watch {
    const SocketPair* pair;
    int* count;
  } watch{&pair, &fdWatch};
  const guint watchId = g_unix_fd_add(
      pair.ends[0], G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        w->pair->drain();
        ++*w->count;
        return G_SOURCE_CONTINUE;
      },
      &watch);
  pair.send();
  EXPECT_TRUE(waitUntil([&] { return idle == 1 && timeouts == 3 && fdWatch == 1; }, 5s));
  g_source_remove(watchId);

  QEventLoop loop;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(10s);
  struct Hop {
    std::atomic<int>* count;
    QEventLoop* loop;
  } hop{&fromThread, &loop};
  QElapsedTimer clock;
  clock.start();
  std::thread worker([&hop] {
    std::this_thread::sleep_for(50ms);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Hop*>(data);
          ++*h->count;
          h->loop->quit();
          return G_SOURCE_REMOVE;
        },
        &hop);
  });
  loop.exec();
  worker.join();
  EXPECT_EQ(fromThread.load(), 1);
  EXPECT_LT(clock.elapsed(), 5000);
}

TEST(EventDispatcher, NestedLoopsKeepServingWithoutRefiringTheirOwnTimer) {
  // A timer handler runs a nested loop: other timers, sockets and posted events are
  // served inside it, while the timer that runs it does not fire again.
  SocketPair pair;
  QSocketNotifier readable(pair.ends[0], QSocketNotifier::Read);
  int reads = 0;
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    pair.drain();
    ++reads;
  });
  CountingObject target;
  QTimer outer;
  outer.setTimerType(Qt::PreciseTimer);
  int outerTicks = 0;
  int innerTicks = 0;
  bool nestedDone = false;
  QObject::connect(&outer, &QTimer::timeout, [&] {
    if (++outerTicks > 1) return;
    QEventLoop nested;
    QTimer inner;
    QObject::connect(&inner, &QTimer::timeout, [&] { ++innerTicks; });
    inner.start(10);
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    pair.send();
    QTimer::singleShot(200, &nested, &QEventLoop::quit);
    nested.exec();
    nestedDone = true;
  });
  outer.start(20);
  ASSERT_TRUE(waitUntil([&] { return nestedDone; }, 5s));
  EXPECT_EQ(outerTicks, 1);  // 200 ms inside its own handler, a 20 ms timer: once
  EXPECT_GE(innerTicks, 5);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(target.events, 1);
  EXPECT_TRUE(waitUntil([&] { return outerTicks >= 3; }, 5s));
  outer.stop();
}

TEST(EventDispatcher, LeavingSocketsOutWaitsOnlyForEverythingElse) {
  SocketPair pair;
  QSocketNotifier readable(pair.ends[0], QSocketNotifier::Read);
  int reads = 0;
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    pair.drain();
    ++reads;
  });
  pair.send();
  bool fired = false;
  QTimer::singleShot(30, Qt::PreciseTimer, [&] { fired = true; });
  QElapsedTimer clock;
  clock.start();
  while (!fired && clock.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
  }
  EXPECT_TRUE(fired);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(waitUntil([&] { return reads == 1; }, 5s));
}

// Run in a child of this program under Xvfb: the display connection's events (map,
// expose, configure) reach the window through the platform plugin's own sources.
TEST(EventDispatcher, XcbWindowEventsArriveUnderARealDisplay) {
  if (qEnvironmentVariable("VENTRIX_XCB_CHILD") == u"1") {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_TRUE(MainEventDispatcher::installed());
    struct Painted : QWidget {
      QSize lastPainted;
      void paintEvent(QPaintEvent*) override { lastPainted = size(); }
    } window;
    window.resize(320, 200);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return window.lastPainted == QSize(320, 200); }, 10s));
    // A resize goes to the X server and comes back as a configure and an expose.
    window.windowHandle()->resize(400, 260);
    EXPECT_TRUE(waitUntil([&] { return window.lastPainted == QSize(400, 260); }, 10s));
    return;
  }
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // -displayfd: the server picks a free display number and tells it.
  server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                      QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                      QStringLiteral("800x600x24")});
  ASSERT_TRUE(server.waitForStarted(10000));
  ASSERT_TRUE(waitUntil([&] { return server.canReadLine() || server.state() != QProcess::Running; }, 20s));
  const QString display = QString::fromLatin1(server.readLine()).trimmed();
  ASSERT_FALSE(display.isEmpty());

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VENTRIX_XCB_CHILD"), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + display);
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=EventDispatcher.XcbWindowEventsArriveUnderARealDisplay")});
  ASSERT_TRUE(child.waitForStarted(10000));
  const bool ended = waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s);
  if (!ended) child.kill();
  child.waitForFinished(5000);
  server.terminate();
  server.waitForFinished(5000);
  const QByteArray output = child.readAll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
