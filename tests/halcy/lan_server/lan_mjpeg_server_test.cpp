#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "core/logger.h"
#include "halcy/lan_mjpeg_server.h"
#include "support/mjpeg_test_support.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using namespace mjpeg_test;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

LanMjpegServerTimings fastTimings() {
  LanMjpegServerTimings t;
  t.flushLimit = 400ms;
  t.streamWatchdog = 300ms;
  t.pollInterval = 20ms;
  t.frameSentLineInterval = 60s;
  return t;
}

class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(fastTimings()); }

  void startServer(LanMjpegServerTimings timings) {
    LanMjpegServer::Options options;
    options.address = QHostAddress(kHost);
    options.timings = timings;
    options.interfaceAddresses = [this] { return interfaces; };
    server = std::make_unique<LanMjpegServer>(0, options);
    runTask(server->start());
    port = server->boundPort();
  }

  QString url(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(kHost).arg(port).arg(path);
  }

  // A snapshot fetcher that serves `snapshots` one by one (none when empty).
  LanMjpegServer::SnapshotFetcher fetcher() {
    return [this]() -> QCoro::Task<std::optional<QByteArray>> {
      ++fetches;
      if (fetchFails) throw BridgeException(QStringLiteral("camera unreachable"));
      if (snapshots.isEmpty()) co_return std::nullopt;
      co_return snapshots.size() == 1 ? snapshots.first() : snapshots.takeFirst();
    };
  }

  // Declared before the server, which drops its subscriptions when it goes.
  FakeLive live;
  QList<QByteArray> snapshots;
  int fetches = 0;
  bool fetchFails = false;
  QStringList interfaces{QStringLiteral("192.168.1.20")};
  std::unique_ptr<LanMjpegServer> server;
  quint16 port = 0;
};

TEST(LanServerDefaults, TimingsPortAndUnboundState) {
  LanMjpegServerTimings t;
  EXPECT_EQ(t.flushLimit, 5s);
  EXPECT_EQ(t.streamWatchdog, 15s);
  EXPECT_EQ(t.pollInterval, 1s);
  EXPECT_EQ(t.frameSentLineInterval, 60s);
  EXPECT_EQ(LanMjpegServer::defaultPort, 18765);
  LanMjpegServer server;
  EXPECT_EQ(server.boundPort(), 18765);
  EXPECT_EQ(server.statusSummary(), "LAN camera stream: stopped");
  server.registerFeed(QStringLiteral("S1"), {}, {}, {});
  EXPECT_EQ(runTask(server.streamUrlFor(QStringLiteral("S1"), QStringLiteral("192.168.1.5"))), std::nullopt);
}

TEST_F(LanServerTest, StartLogsAndABindFailureIsLoggedAndThrown) {
  LogCapture log;
  LanMjpegServer::Options options;
  options.address = QHostAddress(kHost);
  LanMjpegServer second(port, options);
  EXPECT_THROW(runTask(second.start()), BridgeException);
  EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] LAN MJPEG server failed to bind :%1: ").arg(port)));
  EXPECT_FALSE(second.isBound());
  EXPECT_EQ(second.statusSummary(), "LAN camera stream: stopped");

  LanMjpegServer third(0, options);
  runTask(third.start());
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] LAN MJPEG server listening on 127.0.0.1:%1").arg(third.boundPort())));
  runTask(third.start());  // already bound: nothing
  EXPECT_EQ(log.count(QStringLiteral("LAN MJPEG server listening on 127.0.0.1:%1").arg(third.boundPort())), 1);
}

// Each route answered through curl, head and body byte for byte.
TEST_F(LanServerTest, RoutesAnswerExactly) {
  server->registerFeed(QStringLiteral("S1"), fetcher(), {QStringLiteral("LAN1")}, live.opener());
  struct Case {
    QStringList args;
    QByteArray response;
  };
  const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  const std::vector<Case> cases = {
      {{"-X", "OPTIONS", url("/anything/at/all")},
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, "
       "OPTIONS\r\nAccess-Control-Allow-Headers: *\r\n\r\n"},
      {{url("/health")},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 3\r\n\r\nok\n"},
      {{url("/health?probe=1")},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 3\r\n\r\nok\n"},
      {{"-X", "POST", "-d", "x", url("/health")}, notFound},
      {{"-X", "PUT", url("/health")}, notFound},
      {{url("/diagnostics")}, notFound},  // no provider yet
      {{url("/elsewhere")}, notFound},
      {{url("/mjpeg/")}, notFound},
      {{url("/mjpeg/S1%2Fx")}, notFound},
      {{url("/mjpeg/NOPE")},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\nunknown "
       "serial"},
  };
  for (const auto& c : cases) {
    const auto result = runCurl(QStringList{QStringLiteral("-i")} + c.args);
    EXPECT_EQ(result.exitCode, 0) << c.args.join(' ').toStdString();
    EXPECT_EQ(result.output.toStdString(), c.response.toStdString()) << c.args.join(' ').toStdString();
  }
  // HEAD is answered as GET without the body.
  const auto head = runCurl({QStringLiteral("-I"), url(QStringLiteral("/health"))});
  EXPECT_EQ(head.output.toStdString(),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: 3\r\n\r\n");
}

TEST_F(LanServerTest, UnknownSerialIsLoggedWithTheKnownKeys) {
  server->registerFeed(QStringLiteral("S1"), fetcher(), {QStringLiteral("LAN1")}, live.opener());
  server->registerFeed(QStringLiteral("S2"), fetcher(), {}, live.opener());
  LogCapture log;
  runCurl({url(QStringLiteral("/mjpeg/WHO%20ME"))});
  EXPECT_TRUE(log.contains(
      QStringLiteral("[DEBUG] LAN MJPEG 404 unknown serial=\"WHO ME\" (known: S1, LAN1, S2)")));
}

TEST_F(LanServerTest, DiagnosticsServesTheProviderDocumentIndentedByTwo) {
  server->setDiagnosticsProvider([] {
    Json doc = Json::object();
    doc["app"] = "Ventrix Bridge";
    doc["pid"] = 42;
    doc["cloud"] = Json{{"connected", false}, {"summary", "Connecting to Halcy Cloud\u2026"}};
    doc["printers"] = Json::array();
    return doc;
  });
  const auto result = runCurl({QStringLiteral("-i"), url(QStringLiteral("/diagnostics"))});
  const QByteArray body =
      "{\n  \"app\": \"Ventrix Bridge\",\n  \"pid\": 42,\n  \"cloud\": {\n    \"connected\": false,\n"
      "    \"summary\": \"Connecting to Halcy Cloud\xe2\x80\xa6\"\n  },\n  \"printers\": []\n}";
  EXPECT_EQ(result.output.toStdString(),
            ("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\n\r\n" + body)
                .toStdString());
}

TEST_F(LanServerTest, AFailingAnswerIsLoggedAndItsConnectionClosed) {
  server->setDiagnosticsProvider([]() -> Json { throw BridgeException(QStringLiteral("manager busy")); });
  LogCapture log;
  const auto result = runCurl({QStringLiteral("-i"), url(QStringLiteral("/diagnostics"))});
  EXPECT_EQ(result.exitCode, 52);  // empty reply
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG request error: manager busy")));
  EXPECT_EQ(runCurl({url(QStringLiteral("/health"))}).output, "ok\n");
}

// A client that sends an endless body is cut off instead of filling the bridge's memory.
TEST_F(LanServerTest, OversizedRequestsAreCutOffWithoutGrowingMemory) {
  LogCapture log;
  const std::int64_t before = heapInUseBytes();
  std::int64_t peak = before;
  QProcess sender;
  sender.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"),
                QStringLiteral("head -c 100000000 /dev/zero | curl -sS --noproxy '*' -H 'Transfer-Encoding: chunked' "
                               "-X POST -T - %1")
                    .arg(url(QStringLiteral("/health")))});
  ASSERT_TRUE(waitUntil([&] {
    peak = std::max(peak, heapInUseBytes());
    return sender.state() == QProcess::NotRunning;
  }, 20s));
  EXPECT_NE(sender.exitCode(), 0);
  EXPECT_LT(peak - before, 4 * 1024 * 1024) << "peak growth " << (peak - before);
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG request error: request larger than 32768 bytes from 127.0.0.1")));
  EXPECT_EQ(runCurl({url(QStringLiteral("/health"))}).output, "ok\n");
}

TEST_F(LanServerTest, StreamHeadPartsAndSecondViewerStartsWithTheLatestFrame) {
  LogCapture log;
  server->registerFeed(QStringLiteral("S1"), fetcher(), {QStringLiteral("LAN1")}, live.opener());
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG feed registered for S1 / LAN1")));

  MjpegViewer first(kHost, port, QStringLiteral("/mjpeg/LAN1"));  // the alias serves the same feed
  ASSERT_TRUE(waitUntil([&] { return live.subscribed() && first.headComplete(); }));
  EXPECT_EQ(first.rawHead(),
            "HTTP/1.1 200 OK\r\nconnection: close\r\ncache-control: no-cache, no-store, must-revalidate\r\n"
            "pragma: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
            "content-type: multipart/x-mixed-replace; boundary=halcybridgeframe\r\n\r\n");
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] LAN MJPEG viewer connected for S1 (1 client) from 127.0.0.1")));

  const QByteArray red = solidJpeg(Qt::red), green = solidJpeg(Qt::green);
  live.push(red);
  ASSERT_TRUE(waitUntil([&] { return first.frameCount() == 1; }));
  EXPECT_EQ(first.frames().first(), red);
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] LAN MJPEG frame sent for S1 (%1B, 1 client)").arg(red.size())));

  MjpegViewer second(kHost, port, QStringLiteral("/mjpeg/S1"));
  ASSERT_TRUE(waitUntil([&] { return second.frameCount() == 1; }));
  EXPECT_EQ(second.frames().first(), red);
  EXPECT_TRUE(log.contains(QStringLiteral("LAN MJPEG viewer connected for S1 (2 clients) from 127.0.0.1")));
  EXPECT_EQ(live.opens, 1);  // one live source for both

  live.push(green);
  ASSERT_TRUE(waitUntil([&] { return first.frameCount() == 2 && second.frameCount() == 2; }));
  EXPECT_EQ(first.frames().last(), green);
  EXPECT_EQ(second.frames().last(), green);
  EXPECT_FALSE(first.malformed() || second.malformed());
  // The "frame sent" line is rate-limited per feed.
  EXPECT_EQ(log.count(QStringLiteral("LAN MJPEG frame sent for S1")), 1);

  second.close();
  ASSERT_TRUE(waitUntil([&] { return server->feedFor("S1")->viewerCount() == 1; }));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] LAN MJPEG viewer left S1 (1 remain)")));
  EXPECT_TRUE(live.subscribed());
  first.close();
  ASSERT_TRUE(waitUntil([&] { return server->feedFor("S1")->viewerCount() == 0; }));
  EXPECT_FALSE(live.subscribed());  // torn down with the last viewer
  EXPECT_EQ(server->feedFor("S1")->latestFrame(), green);  // kept for the next viewer
}

TEST_F(LanServerTest, LiveSourceFallsBackToPollingOnErrorSilenceOrEnd) {
  snapshots = {solidJpeg(Qt::blue)};
  server->registerFeed(QStringLiteral("S1"), fetcher(), {}, live.opener());
  auto* feed = server->feedFor("S1");

  {  // error
    LogCapture log;
    MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
    ASSERT_TRUE(waitUntil([&] { return live.subscribed(); }));
    live.push(solidJpeg(Qt::red));
    live.fail(QStringLiteral("socket reset"));
    EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG S1: stream error \u2014 falling back to snapshot polling")));
    EXPECT_FALSE(live.subscribed());
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 3; }));
    EXPECT_EQ(viewer.frames().last(), snapshots.first());
    EXPECT_TRUE(feed->isPolling());
    viewer.close();
    ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 0; }));
    EXPECT_FALSE(feed->isPolling());
  }
  {  // silence: the watchdog
    LogCapture log;
    MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
    ASSERT_TRUE(waitUntil([&] { return live.subscribed(); }));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("S1: no stream frame in 15s \u2014 falling back")); }));
    EXPECT_FALSE(live.subscribed());
    const int before = viewer.frameCount();
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() > before + 2; }));
    viewer.close();
    ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 0; }));
  }
  {  // a stream that is over before anyone listens: polling at once
    live.endOnOpen = true;
    LogCapture log;
    MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 2; }));
    EXPECT_FALSE(log.contains(QStringLiteral("falling back")));
    viewer.close();
    ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 0; }));
    live.endOnOpen = false;
  }
  {  // end: polling without a line
    LogCapture log;
    MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
    ASSERT_TRUE(waitUntil([&] { return live.subscribed(); }));
    live.push(solidJpeg(Qt::red));
    live.end();
    EXPECT_FALSE(feed->hasLiveSource());
    const int before = viewer.frameCount();
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() > before + 2; }));
    EXPECT_FALSE(log.contains(QStringLiteral("falling back")));
    viewer.close();
    ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 0; }));
  }
  {  // a live source that cannot even open, and a feed without a live source
    live.throwOnOpen = true;
    LogCapture log;
    MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 2; }));
    EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG live stream failed to open for S1: camera gone")));
    viewer.close();
    server->registerFeed(QStringLiteral("S2"), fetcher(), {}, {});
    MjpegViewer other(kHost, port, QStringLiteral("/mjpeg/S2"));
    ASSERT_TRUE(waitUntil([&] { return other.frameCount() >= 2; }));
  }
}

TEST_F(LanServerTest, PollingFailuresAndEmptyPollsAreLoggedSparingly) {
  server->registerFeed(QStringLiteral("S1"), fetcher(), {}, live.opener());
  auto* feed = server->feedFor("S1");
  LogCapture log;
  MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
  ASSERT_TRUE(waitUntil([&] { return live.subscribed(); }));
  live.end();  // polling from now on, every poll empty
  const QString line = QStringLiteral("[DEBUG] LAN MJPEG no JPEG from printer for S1 (emptyTicks=%1)");
  ASSERT_TRUE(waitUntil([&] { return log.contains(line.arg(60)); }, 10s));
  EXPECT_TRUE(log.contains(line.arg(1)));
  EXPECT_TRUE(log.contains(line.arg(30)));
  EXPECT_EQ(log.count(QStringLiteral("LAN MJPEG no JPEG from printer")), 3);

  snapshots = {solidJpeg(Qt::red)};
  ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 1; }));
  snapshots.clear();
  LogCapture after;
  ASSERT_TRUE(waitUntil([&] { return after.contains(line.arg(1)); }));  // the count restarted

  fetchFails = true;
  ASSERT_TRUE(waitUntil([&] {
    return after.contains(QStringLiteral("[CAM] LAN MJPEG capture failed for S1: camera unreachable"));
  }));
  fetchFails = false;
  EXPECT_EQ(feed->viewerCount(), 1);
}

// A viewer that stops reading (a frozen curl) is dropped after the flush limit; the fast
// viewer keeps receiving, and the server keeps no backlog while the slow one hangs.
TEST_F(LanServerTest, StalledCurlViewerIsDroppedWhileMemoryStaysFlat) {
  LanMjpegServerTimings timings = fastTimings();
  timings.flushLimit = 2s;
  server.reset();
  startServer(timings);
  server->registerFeed(QStringLiteral("S1"), fetcher(), {}, live.opener());
  auto* feed = server->feedFor("S1");
  const QByteArray big = encodeJpeg(noiseImage(960, 540), 95);
  ASSERT_GT(big.size(), 400 * 1024);

  LogCapture log;
  MjpegViewer fast(kHost, port, QStringLiteral("/mjpeg/S1"));
  fast.keepFrames(false);
  ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 1; }));
  PeerProcess::Options curlOptions;
  curlOptions.program = QStringLiteral("curl");
  curlOptions.arguments = {QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                           QStringLiteral("-o"), QStringLiteral("/dev/null"), url(QStringLiteral("/mjpeg/S1"))};
  PeerProcess curl(curlOptions);
  curl.start();
  ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 2; }));

  QTimer producer;
  QObject::connect(&producer, &QTimer::timeout, [&] { live.push(big); });
  producer.start(20);
  const auto viewerLines = [&] {
    return log.lines().filter(QStringLiteral("viewer")).join('\n').toStdString();
  };
  ASSERT_TRUE(waitUntil([&] { return fast.frameCount() >= 5; }, 15s)) << viewerLines();
  const std::int64_t baseline = heapInUseBytes();

  curl.freeze();
  QElapsedTimer sinceFreeze;
  sinceFreeze.start();
  std::int64_t peak = baseline;
  const bool dropped = waitUntil([&] {
    peak = std::max(peak, heapInUseBytes());
    return log.contains(QStringLiteral("[DEBUG] LAN MJPEG viewer dropped S1 (1 remain)"));
  }, 20s);
  ASSERT_TRUE(dropped);
  EXPECT_GE(sinceFreeze.elapsed(), 1900);
  EXPECT_EQ(feed->viewerCount(), 1);

  const int afterDrop = fast.frameCount();
  ASSERT_TRUE(waitUntil([&] {
    peak = std::max(peak, heapInUseBytes());
    return fast.frameCount() >= afterDrop + 10;
  }, 15s));
  producer.stop();
  // At 50 frames a second of ~0.5 MB a backlog would grow by tens of megabytes.
  EXPECT_LT(peak - baseline, 12 * 1024 * 1024) << "peak growth " << (peak - baseline);
  EXPECT_FALSE(fast.malformed());
  curl.thaw();
  curl.stop();
}

TEST_F(LanServerTest, RegistrationReplacesFeedsSharingAKeyAndUnregistrationRemovesAllKeys) {
  server->registerFeed(QStringLiteral("  S1 "), fetcher(), {QStringLiteral("LAN1"), QStringLiteral(" "), QStringLiteral("S1")},
                       live.opener());
  server->registerFeed(QStringLiteral("S2"), fetcher(), {}, live.opener());
  EXPECT_EQ(server->registeredKeys(), (QStringList{"S1", "LAN1", "S2"}));
  EXPECT_EQ(server->statusSummary(),
            QStringLiteral("LAN camera stream: http://127.0.0.1:%1/mjpeg/<serial> (2 printers; Halcy BMBU\u2026 or "
                           "Bambu LAN serial)")
                .arg(port));

  MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
  ASSERT_TRUE(waitUntil([&] { return server->feedFor("S1")->viewerCount() == 1; }));
  // A new feed whose alias is the old feed's key: the old feed goes, its viewer is cut.
  FakeLive other;
  server->registerFeed(QStringLiteral("S3"), fetcher(), {QStringLiteral("LAN1")}, other.opener());
  EXPECT_TRUE(waitUntil([&] { return viewer.closedByServer(); }));
  EXPECT_EQ(server->registeredKeys(), (QStringList{"S2", "S3", "LAN1"}));
  EXPECT_FALSE(live.subscribed());

  LogCapture log;
  server->unregisterFeed(QStringLiteral(" LAN1 "));
  EXPECT_EQ(server->registeredKeys(), (QStringList{"S2"}));
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG feed unregistered for LAN1")));
  server->unregisterFeed(std::nullopt);
  server->unregisterFeed(QStringLiteral("S9"));
  EXPECT_EQ(log.count(QStringLiteral("unregistered")), 1);
  server->registerFeed(QStringLiteral("  "), fetcher(), {QStringLiteral("X")}, live.opener());
  EXPECT_EQ(server->registeredKeys(), (QStringList{"S2"}));
  EXPECT_THAT(server->statusSummary().toStdString(), ::testing::HasSubstr("(1 printer;"));
}

TEST_F(LanServerTest, StreamAddressUsesTheBridgeAddressFacingThePrinter) {
  server->registerFeed(QStringLiteral("S1"), fetcher(), {QStringLiteral("LAN1")}, live.opener());
  interfaces = {QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.20")};
  EXPECT_EQ(runTask(server->streamUrlFor(QStringLiteral(" S1 "), QStringLiteral("192.168.1.77"))),
            QStringLiteral("http://192.168.1.20:%1/mjpeg/S1").arg(port));
  EXPECT_EQ(runTask(server->streamUrlFor(QStringLiteral("LAN1"), QStringLiteral("172.20.0.9"))),
            QStringLiteral("http://10.0.0.5:%1/mjpeg/LAN1").arg(port));
  EXPECT_EQ(runTask(server->streamUrlFor(QStringLiteral("S9"), QStringLiteral("192.168.1.77"))), std::nullopt);
  EXPECT_EQ(runTask(server->streamUrlFor(std::nullopt, QStringLiteral("192.168.1.77"))), std::nullopt);
  interfaces = {QStringLiteral("127.0.0.1")};
  EXPECT_EQ(runTask(server->streamUrlFor(QStringLiteral("S1"), QStringLiteral("192.168.1.77"))), std::nullopt);
}

TEST(LanServerAddress, ChoiceOfTheBridgeAddress) {
  struct Case {
    QStringList addresses;
    QString printer;
    std::optional<QString> expected;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.5", "192.168.1.20"}, "192.168.1.33", "192.168.1.20"},
      {{"10.0.0.5", "192.168.1.20"}, " 192.168.1.33 ", "192.168.1.20"},
      {{"203.0.113.4", "172.16.3.1", "10.0.0.5"}, "", "172.16.3.1"},
      {{"203.0.113.4", "172.32.0.1"}, "198.51.100.7", "203.0.113.4"},  // no match, none private: first
      {{"127.0.0.1", "203.0.113.4"}, "192.168.1.2", "203.0.113.4"},      // loopback never
      {{"127.0.0.1"}, "192.168.1.2", std::nullopt},
      {{}, "192.168.1.2", std::nullopt},
      {{"192.168.1.20", "10.1.1.1"}, "10.1.1.9", "10.1.1.1"},
      {{"203.0.113.4", "192.168.1.20"}, "printer.local", "192.168.1.20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanMjpegServer::chooseBridgeLanIp(c.addresses, c.printer), c.expected)
        << c.addresses.join(',').toStdString() << " / " << c.printer.toStdString();
  }
  LogCapture log;
  auto failing = []() -> QStringList { throw BridgeException(QStringLiteral("no netlink")); };
  EXPECT_EQ(runTask(LanMjpegServer::resolveBridgeLanIp(QStringLiteral("192.168.1.2"), failing)), std::nullopt);
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] LAN MJPEG: could not list interfaces: no netlink")));
}

// Feeds, and the server itself, go away while viewers watch and a snapshot is pending.
TEST_F(LanServerTest, DisposalWhileViewersWatchAndAPollIsPending) {
  bool release = false;
  int started = 0;
  auto slowFetcher = [&]() -> QCoro::Task<std::optional<QByteArray>> {
    ++started;
    co_await sleepFor(50ms);
    while (!release) co_await sleepFor(10ms);
    co_return solidJpeg(Qt::red);
  };
  server->registerFeed(QStringLiteral("S1"), slowFetcher, {}, live.opener());
  MjpegViewer viewer(kHost, port, QStringLiteral("/mjpeg/S1"));
  ASSERT_TRUE(waitUntil([&] { return live.subscribed(); }));
  live.end();
  ASSERT_TRUE(waitUntil([&] { return started == 1; }));
  server->unregisterFeed(QStringLiteral("S1"));
  EXPECT_TRUE(waitUntil([&] { return viewer.closedByServer(); }));
  release = true;
  spin(100ms);  // the pending poll resumes on a freed feed and must not touch it

  // A disposed feed that still gets a request answers 503.
  server->registerFeed(QStringLiteral("S2"), fetcher(), {}, live.opener());
  server->feedFor("S2")->dispose();
  const auto result = runCurl({QStringLiteral("-i"), url(QStringLiteral("/mjpeg/S2"))});
  EXPECT_TRUE(result.output.startsWith("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"))
      << result.output.toStdString();

  server->registerFeed(QStringLiteral("S3"), fetcher(), {}, live.opener());
  MjpegViewer last(kHost, port, QStringLiteral("/mjpeg/S3"));
  ASSERT_TRUE(waitUntil([&] { return server->feedFor("S3")->viewerCount() == 1; }));
  live.push(encodeJpeg(noiseImage(640, 480)));
  server.reset();
  EXPECT_TRUE(waitUntil([&] { return last.closedByServer(); }));
  spin(50ms);
}

}  // namespace
