#include <gtest/gtest.h>

#include <QRegularExpression>

#include "printers/elegoo/elegoo_sdcp_client.h"
#include "support/fake_centauri_carbon.h"
#include "support/flood_peers.h"
#include "support/test_support.h"

namespace {

const QString sdcpAddress = QStringLiteral("127.0.3.20");

ElegooSdcpTimings sdcpTimings() {
  ElegooSdcpTimings t;
  t.connect = 300ms;
  t.keepAlive = 100ms;
  t.idlePoll = 150ms;
  t.liveness = 100ms;
  t.silence = 600ms;
  t.reconnectFirst = 100ms;
  t.reconnectCap = 1500ms;
  t.reachable = 3s;
  return t;
}

// A client of the fake printer that records what it reports.
struct Harness {
  explicit Harness(ElegooSdcpTimings timings = sdcpTimings()) {
    ElegooSdcpCallbacks callbacks;
    callbacks.label = [] { return QStringLiteral("SN-CC1"); };
    callbacks.onSnapshot = [this](const ElegooPrinterSnapshot& s) { snapshots << s; };
    callbacks.onMachineName = [this](const QString& n) { names << n; };
    callbacks.onFirmware = [this](const QString& v) { firmware << v; };
    callbacks.onReachable = [this](bool r) {
      reachable << r;
      reachableAt << std::chrono::steady_clock::now();
    };
    client = std::make_unique<ElegooSdcpClient>(sdcpAddress, 3030, callbacks, timings);
  }
  ~Harness() {
    if (client) runTask(client->disconnect());
  }
  std::unique_ptr<ElegooSdcpClient> client;
  QList<ElegooPrinterSnapshot> snapshots;
  QStringList names;
  QStringList firmware;
  QList<bool> reachable;
  QList<std::chrono::steady_clock::time_point> reachableAt;
};

std::optional<qint64> effectiveStatus(const ElegooSdcpClient& client) {
  const auto s = client.effectiveSnapshot();
  return s ? s->printStatus : std::nullopt;
}

Json finished() {
  Json s = FakeCentauriCarbon::idleStatus();
  s["PrintInfo"]["Status"] = 9;
  return s;
}

}  // namespace

TEST(ElegooSdcpClient, OpensWithAttributesStatusAndCameraRequestsInExactEnvelopes) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  LogCapture log;
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(h.client->isConnected());
  EXPECT_TRUE(log.messages(QStringLiteral("INFO"))
                  .contains(QStringLiteral("Elegoo SDCP connected SN-CC1 (ws://127.0.3.20:3030/websocket)")));
  ASSERT_TRUE(waitUntil([&] { return printer.commands().size() >= 3; }));
  EXPECT_EQ(printer.commands().mid(0, 3), (QList<int>{1, 0, 386}));
  EXPECT_EQ(printer.commandsOf(386).first().data(), Json({{"Enable", 1}}));

  const QRegularExpression envelope(QString::fromUtf8(
      R"re(^\{"Id":"","Data":\{"Cmd":1,"Data":\{\},"RequestID":"([0-9a-f]{32})","MainboardID":"","TimeStamp":(\d+),"From":0\}\}$)re"));
  const QRegularExpressionMatch m = envelope.match(printer.commandsOf(1).first().text);
  ASSERT_TRUE(m.hasMatch()) << printer.commandsOf(1).first().text.toStdString();
  EXPECT_NEAR(m.captured(2).toLongLong(), QDateTime::currentMSecsSinceEpoch(), 60000);
  EXPECT_NE(printer.commandsOf(0).first().json->at("Data").at("RequestID"), m.captured(1).toStdString());

  // The attributes and the first status arrived and were reported.
  ASSERT_TRUE(waitUntil([&] { return !h.firmware.isEmpty() && !h.snapshots.isEmpty(); }));
  EXPECT_EQ(h.firmware, QStringList{QStringLiteral("V1.1.29")});
  EXPECT_EQ(h.names, QStringList{QStringLiteral("Elegoo Centauri Carbon")});
  EXPECT_EQ(h.client->cameraStatus(), 1);
  EXPECT_EQ(h.reachable, QList<bool>{true});
  // The same version again is no news; a frame without a camera status keeps it.
  printer.attributes.erase("CameraStatus");
  printer.pushAttributes();
  printer.attributes["FirmwareVersion"] = "V1.1.30";
  printer.pushAttributes();
  ASSERT_TRUE(waitUntil([&] { return h.firmware.size() == 2; }));
  EXPECT_EQ(h.firmware.last(), QStringLiteral("V1.1.30"));
  EXPECT_EQ(h.client->cameraStatus(), 1);

  // The commands the bridge sends, with their data in order.
  EXPECT_TRUE(h.client->startPrint(QStringLiteral("/local/Benchy ä.gcode")));
  EXPECT_TRUE(h.client->pause());
  EXPECT_TRUE(h.client->resume());
  EXPECT_TRUE(h.client->stop());
  EXPECT_TRUE(h.client->setTimelapse(false));
  ASSERT_TRUE(waitUntil([&] { return !printer.commandsOf(387).isEmpty(); }));
  EXPECT_TRUE(printer.commandsOf(128).first().text.contains(
      QStringLiteral(R"("Data":{"Filename":"/local/Benchy ä.gcode","StartLayer":0,"Calibration_switch":0,)"
                     R"("PrintPlatformType":0,"Tlp_Switch":0})")));
  EXPECT_EQ(printer.commandsOf(387).first().data(), Json({{"Enable", 0}}));
  const QList<int> sent = printer.commands();
  EXPECT_LT(sent.indexOf(129), sent.indexOf(131));
  EXPECT_LT(sent.indexOf(131), sent.indexOf(130));

  // Leaving: Cmd 64, the socket closed, no attempt afterwards.
  runTask(h.client->disconnect());
  ASSERT_TRUE(waitUntil([&] { return printer.openClients() == 0; }));
  EXPECT_EQ(printer.commands().last(), 64);
  spin(400ms);
  EXPECT_EQ(printer.handshakes(), 1);
  EXPECT_FALSE(h.client->sendCommand(0));
  EXPECT_TRUE(log.messages(QStringLiteral("WARN")).contains(QStringLiteral("Elegoo SN-CC1 Cmd 0 dropped — not connected")));
}

TEST(ElegooSdcpClient, KeepsAliveAndPollsOnlyWhileNoPrintRuns) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  Harness h;
  runTask(h.client->connect());
  spin(700ms);
  const auto count = [&](auto pred) {
    int n = 0;
    for (const auto& r : printer.received) n += pred(r) ? 1 : 0;
    return n;
  };
  EXPECT_GE(count([](const auto& r) { return r.text == QStringLiteral("ping"); }), 4);
  EXPECT_GE(printer.commandsOf(0).size(), 3);
  printer.setPrintStatus(13, {1});
  ASSERT_TRUE(waitUntil([&] { return h.client->lastSnapshot() && h.client->lastSnapshot()->printStatus == 13; }));
  const int polls = printer.commandsOf(0).size();
  spin(500ms);
  EXPECT_EQ(printer.commandsOf(0).size(), polls);
  EXPECT_TRUE(h.client->isConnected());
}

TEST(ElegooSdcpClient, LogsErrorNoticeAndResponseFramesAndIgnoresGarbage) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  printer.ack[128] = 1;
  LogCapture log;
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return !h.snapshots.isEmpty(); }));
  printer.sendToAll(QStringLiteral(R"({"Data":{"Data":{"ErrorCode":5}},"Topic":"sdcp/error/x"})"));
  printer.sendToAll(QStringLiteral(R"({"Data":{"Data":{"Message":"Plate ready"}},"Topic":"sdcp/notice/x"})"));
  printer.sendToAll(QStringLiteral(R"({"Data":{"Data":{}},"Topic":"sdcp/error/x"})"));
  printer.sendToAll(QStringLiteral("not json"));
  printer.sendToAll(QStringLiteral("[1, 2]"));
  printer.sendToAll(QStringLiteral(R"({"Data":{"Data":{"Ack":0},"Cmd":7}})"));
  h.client->startPrint(QStringLiteral("/local/a.gcode"));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("returned Ack=1")); }));
  EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).contains(QStringLiteral("Elegoo SN-CC1 error frame ErrorCode=5")));
  EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).contains(QStringLiteral("Elegoo SN-CC1 error frame ErrorCode=null")));
  EXPECT_TRUE(log.messages(QStringLiteral("INFO")).contains(QStringLiteral("Elegoo SN-CC1 notice: Plate ready")));
  EXPECT_TRUE(log.messages(QStringLiteral("WARN")).contains(QStringLiteral("Elegoo SN-CC1 Cmd 128 returned Ack=1")));
  EXPECT_TRUE(log.messages(QStringLiteral("DEBUG")).contains(QStringLiteral("Elegoo SN-CC1 Cmd 1 ack")));
  EXPECT_TRUE(h.client->isConnected());
}

TEST(ElegooSdcpClient, CompletionIsRecentWithinTwelveHoursOfTheEnd) {
  struct Case {
    std::optional<qint64> taskStatus;
    std::optional<qint64> endTime;
    std::optional<qint64> printerNow;
    bool recent;
  };
  const qint64 now = 1750000000;
  const ManualClock local{Clock::TimePoint(std::chrono::seconds(now))};
  const Case cases[] = {
      {1, now - 2 * 3600, now, true},
      {1, now - 43200, now, true},
      {1, now - 43201, now, false},
      {1, now - 13 * 3600, now, false},
      {1, now + 60, now, true},  // the printer's clock behind its end time
      {2, now - 60, now, false},
      {std::nullopt, now - 60, now, false},
      {1, std::nullopt, now, false},
      {1, 0, now, false},
      // No printer clock: this computer's.
      {1, now - 3600, std::nullopt, true},
      {1, now - 13 * 3600, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taskStatus.value_or(-1) << " " << c.endTime.value_or(-1) << " "
                                    << c.printerNow.value_or(-1));
    EXPECT_EQ(ElegooSdcpClient::isCompletionRecent(c.taskStatus, c.endTime, c.printerNow, local), c.recent);
  }
}

TEST(ElegooSdcpClient, AnUnwitnessedCompletionIsCheckedAgainstTheTaskHistory) {
  struct Case {
    const char* name;
    QList<FakeCentauriCarbon::Task> tasks;
    bool recent;
    QString reasonStart;
  };
  FakeCentauriCarbon printer(sdcpAddress);
  printer.clockOffset = -500;  // the printer's own clock decides
  const qint64 printerNow = printer.printerNow();
  const Case cases[] = {
      {"ended two hours ago", {{QStringLiteral("t-1"), 1, printerNow - 7200}}, true,
       QStringLiteral("TaskStatus=1 EndTime=%1 printerNow=").arg(printerNow - 7200)},
      {"ended thirteen hours ago", {{QStringLiteral("t-1"), 1, printerNow - 13 * 3600}}, false,
       QStringLiteral("TaskStatus=1 EndTime=%1 printerNow=").arg(printerNow - 13 * 3600)},
      {"no history", {}, false, QStringLiteral("no history records")},
  };
  printer.status = finished();
  printer.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer.tasks = c.tasks;
    printer.received.clear();
    LogCapture log;
    Harness h;
    runTask(h.client->connect());
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("unwitnessed completion treated as")); }));
    const QStringList lines = log.messages(QStringLiteral("INFO")).filter(QStringLiteral("unwitnessed"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Elegoo SN-CC1 unwitnessed completion treated as ") +
                                    (c.recent ? QStringLiteral("awaiting operator") : QStringLiteral("stale")) +
                                    QStringLiteral(" — ") + c.reasonStart))
        << lines[0].toStdString();
    EXPECT_EQ(effectiveStatus(*h.client), c.recent ? 9 : 0);
    // The new judgement was reported at once; later completions ask no more.
    EXPECT_GE(h.snapshots.size(), 2);
    h.client->requestStateRefresh();
    spin(200ms);
    EXPECT_EQ(printer.commandsOf(320).size(), 1);
    if (!c.tasks.isEmpty()) {
      ASSERT_EQ(printer.commandsOf(321).size(), 1);
      EXPECT_EQ(printer.commandsOf(321).first().data(), Json({{"Id", {"t-1"}}}));
    }
  }
}

TEST(ElegooSdcpClient, AProbeThatNeverAnswersLeavesTheCompletionIdle) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.status = finished();
  printer.answerHistory = false;
  printer.start();
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return !h.snapshots.isEmpty(); }));
  spin(400ms);
  EXPECT_EQ(effectiveStatus(*h.client), 0);
  EXPECT_EQ(h.client->lastSnapshot()->printStatus, 9);
  EXPECT_EQ(printer.commandsOf(320).size(), 1);
}

TEST(ElegooSdcpClient, AWitnessedCompletionWaitsForTheOperatorUntilAcknowledged) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  Harness h;
  runTask(h.client->connect());
  printer.setPrintStatus(13, {1});
  ASSERT_TRUE(waitUntil([&] { return effectiveStatus(*h.client) == 13; }));
  printer.setPrintStatus(9, {0});
  ASSERT_TRUE(waitUntil([&] { return h.client->lastSnapshot()->printStatus == 9; }));
  EXPECT_EQ(effectiveStatus(*h.client), 9);
  EXPECT_FALSE(h.client->stoppedBeforeCompletion());
  h.client->markCompletionAcknowledged();
  EXPECT_EQ(effectiveStatus(*h.client), 0);
  EXPECT_TRUE(printer.commandsOf(320).isEmpty());
  // The next print starts afresh.
  printer.setPrintStatus(13, {1});
  printer.setPrintStatus(9, {0});
  ASSERT_TRUE(waitUntil([&] { return h.snapshots.size() >= 5; }));
  EXPECT_EQ(effectiveStatus(*h.client), 9);
}

TEST(ElegooSdcpClient, APrintThatIdlesWithoutCompletingWasStopped) {
  struct Case {
    const char* name;
    QList<std::pair<int, int>> steps;  // print status, machine state
    bool stopped;
  };
  const Case cases[] = {
      {"straight to idle", {{13, 1}, {8, 0}}, true},
      {"through the stopping status", {{13, 1}, {7, 1}, {8, 0}}, true},
      {"paused, then idle", {{13, 1}, {6, 0}, {0, 0}}, true},
      {"completed", {{13, 1}, {9, 0}, {0, 0}}, false},
      {"never ran", {{1, 1}, {0, 0}}, false},
      {"running again", {{13, 1}, {8, 0}, {13, 1}}, false},
  };
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer.status = FakeCentauriCarbon::idleStatus();
    Harness h;
    runTask(h.client->connect());
    ASSERT_TRUE(waitUntil([&] { return !h.snapshots.isEmpty(); }));
    for (const auto& [print, machine] : c.steps) {
      const qsizetype before = h.snapshots.size();
      printer.setPrintStatus(print, {machine});
      ASSERT_TRUE(waitUntil([&] { return h.snapshots.size() > before; }));
    }
    EXPECT_EQ(h.client->stoppedBeforeCompletion(), c.stopped);
  }
}

// One loss: the printer goes silent and then refuses the handshake. The silent socket
// is dropped after the silence limit, attempts follow with doubling delays up to the
// cap, and once no frame came for the reachability window the printer is reported
// offline, once.
TEST(ElegooSdcpClient, SilenceDropsTheSocketThenReconnectsWithBackOffAndReportsOfflineOnce) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  LogCapture log;
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return h.reachable == QList<bool>{true}; }));
  printer.answerCommands = false;
  printer.answerHandshake = false;
  const auto silentFrom = std::chrono::steady_clock::now();
  const auto t = sdcpTimings();

  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Elegoo SDCP disconnected SN-CC1 — no reply for ")); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return printer.tcpConnections() >= 7; }, 15s));
  // Attempt k+1 follows attempt k after the connect limit and the k-th delay.
  const QList<std::chrono::milliseconds> delays = {200ms, 400ms, 800ms, 1500ms, 1500ms};
  for (int k = 0; k < delays.size(); ++k) {
    const qint64 gap = printer.tcpTimesMs[k + 2] - printer.tcpTimesMs[k + 1];
    const qint64 expected = (t.connect + delays[k]).count();
    EXPECT_GE(gap, expected - 20) << "attempt " << k + 1;
    EXPECT_LE(gap, expected + 250) << "attempt " << k + 1;
  }
  EXPECT_GE(log.count(QStringLiteral("Elegoo SDCP connect failed SN-CC1: timed out after 300 ms")), 5);
  // Offline once, three seconds after the last frame.
  EXPECT_EQ(h.reachable, (QList<bool>{true, false}));
  EXPECT_FALSE(h.client->isLanConnected());
  EXPECT_EQ(log.count(QStringLiteral("Elegoo SN-CC1 offline — no frame for 0m")), 1);
  EXPECT_GE(h.reachableAt[1] - silentFrom, 2900ms);
  EXPECT_LE(h.reachableAt[1] - silentFrom, 3500ms);
  EXPECT_EQ(log.count(QStringLiteral("Elegoo SDCP disconnected")), 1);

  // The printer answers again: connected at the next attempt, reachable again.
  printer.answerHandshake = true;
  printer.answerCommands = true;
  ASSERT_TRUE(waitUntil([&] { return h.reachable.size() == 3; }, 5s));
  EXPECT_TRUE(h.reachable.last());
  EXPECT_TRUE(h.client->isConnected());
}

TEST(ElegooSdcpClient, AClosedSocketReconnectsAfterTheFirstDelay) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  LogCapture log;
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return printer.openClients() == 1; }));
  printer.closeClients();
  ASSERT_TRUE(waitUntil([&] { return printer.handshakes() == 2; }, 5s));
  EXPECT_TRUE(log.messages(QStringLiteral("WARN")).contains(QStringLiteral("Elegoo SDCP disconnected SN-CC1 — closed (1000)")));
  const qint64 gap = printer.tcpTimesMs[1] - printer.tcpTimesMs[0];
  EXPECT_GE(gap, 100);
  printer.abortClients();
  ASSERT_TRUE(waitUntil([&] { return printer.handshakes() == 3; }, 5s));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo SDCP disconnected SN-CC1 — ")));
}

TEST(ElegooSdcpClient, DisconnectWhileOpeningClosesTheLateSocketSilently) {
  FakeCentauriCarbon printer(sdcpAddress);
  printer.handshakeDelay = 200ms;
  printer.start();
  LogCapture log;
  ElegooSdcpTimings t = sdcpTimings();
  t.connect = 2s;
  Harness h(t);
  bool connected = false;
  runDetached([](ElegooSdcpClient* c, bool* done) -> QCoro::Task<> {
    co_await c->connect();
    *done = true;
  }(h.client.get(), &connected));
  ASSERT_TRUE(waitUntil([&] { return printer.tcpConnections() == 1; }));
  runTask(h.client->disconnect());
  ASSERT_TRUE(waitUntil([&] { return connected; }, 3s));
  EXPECT_FALSE(h.client->isConnected());
  spin(500ms);
  EXPECT_EQ(printer.openClients(), 0);
  EXPECT_EQ(printer.tcpConnections(), 1);
  EXPECT_FALSE(log.contains(QStringLiteral("Elegoo SDCP connected")));
}

// A printer that announces a frame over the limit: the link closes (1009), and the
// attempts that follow back off as after failed connects instead of coming at once.
TEST(ElegooSdcpClient, AFrameOverTheLimitBacksOffLikeAFailedConnect) {
  flood::RawWebSocketPeer printer(sdcpAddress, 3030);
  printer.onOpen = [](QTcpSocket* socket) {
    socket->write(flood::RawWebSocketPeer::frameHead(ElegooSdcpClient::maxIncomingMessage + 1));
  };
  LogCapture log;
  Harness h;
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return printer.connectionTimesMs.size() >= 6; }, 10s));
  // Each attempt opens (the handshake) and is closed at once; the waits between them
  // double from 100 ms up to the 1500 ms cap.
  const QList<qint64> delays = {100, 200, 400, 800, 1500};
  for (int k = 0; k < delays.size(); ++k) {
    const qint64 gap = printer.connectionTimesMs[k + 1] - printer.connectionTimesMs[k];
    EXPECT_GE(gap, delays[k] - 20) << "attempt " << k + 1;
    EXPECT_LE(gap, delays[k] + 400) << "attempt " << k + 1;
  }
  EXPECT_GE(printer.handshakes, 6);
  EXPECT_GE(log.count(QStringLiteral("Elegoo SDCP disconnected SN-CC1 — closed (1009)")), 5);
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo SDCP SN-CC1 broke the protocol — reconnecting in 800 ms")));

  // Once the printer behaves, an ordinary close is followed after the first delay again.
  printer.onOpen = nullptr;
  ASSERT_TRUE(waitUntil([&] { return h.client->isConnected(); }, 5s));
  const int before = static_cast<int>(printer.connectionTimesMs.size());
  const qint64 closedAt = printer.elapsedMs();
  printer.closeAll();
  ASSERT_TRUE(waitUntil([&] { return printer.connectionTimesMs.size() > before; }, 5s));
  EXPECT_LT(printer.connectionTimesMs[before] - closedAt, 100 + 400);
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo SDCP disconnected SN-CC1 — closed (1000)")));
}

// A printer flooding tiny frames as fast as they are read: the client holds little of
// them at a time and the event loop stays free for the rest of the bridge.
TEST(ElegooSdcpClient, ATinyFrameFloodHoldsLittleAndLeavesTheLoopFree) {
  flood::RawWebSocketPeer printer(sdcpAddress, 3030);
  std::unique_ptr<flood::SocketFlood> writer;
  printer.onOpen = [&](QTcpSocket* socket) {
    if (!writer) writer = std::make_unique<flood::SocketFlood>(socket, flood::RawWebSocketPeer::textFrame("{}"), 2500ms, 256 * 1024);
  };
  Harness h;
  flood::LoopWatch watch;
  runTask(h.client->connect());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(waitUntil([&] { return writer->finished(); }, 10s));
  spin(200ms);
  EXPECT_GT(writer->written(), 256 * 1024);  // 65,536 frames and more
  EXPECT_TRUE(h.client->isConnected());
  EXPECT_LT(watch.peakHeapGrowth(), 3 * 1024 * 1024);
  // The socket holds up to one frame of the largest size, and the WebSocket takes all it
  // holds at once: a megabyte of tiny frames, which the test build may take seconds over
  // on a loaded machine (bench_intake_floods has the release figure).
  EXPECT_LT(watch.longestGapMs(), 3000);
}

TEST(ElegooSdcpClient, DefaultTimings) {
  const ElegooSdcpTimings t;
  EXPECT_EQ(t.connect, 10s);
  EXPECT_EQ(t.keepAlive, 5s);
  EXPECT_EQ(t.idlePoll, 10s);
  EXPECT_EQ(t.liveness, 5s);
  EXPECT_EQ(t.silence, 30s);
  EXPECT_EQ(t.reconnectFirst, 2s);
  EXPECT_EQ(t.reconnectCap, 30s);
  EXPECT_EQ(t.reachable, 480s);
  EXPECT_EQ(ElegooSdcpClient::recentCompletionSeconds, 43200);
}

// Frames no printer sends, over the real socket and within the frame cap: one over the
// intake's limits is refused with one WARN naming the printer, a large but shallow one
// is read in linear time; the link stays up either way and the next real status is read.
TEST(ElegooSdcpClient, HostileFramesAreBoundedAndTheLinkGoesOn) {
  // Made before the link opens: the loop does not run meanwhile.
  QByteArray manyKeys = R"({"Status":{)";
  for (int i = 0; i < 80000; ++i) manyKeys += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
  manyKeys += "}}";
  const QString frames[] = {
      QString::fromUtf8(R"({"Status":{"PrintInfo":{"Status":)" + QByteArray(11000, '[') + "1" +
                        QByteArray(11000, ']') + "}}}"),
      QString::fromUtf8(manyKeys),
      QString::fromUtf8("[" + QByteArray("0,").repeated(510000) + "0]"),
  };
  for (const QString& frame : frames) ASSERT_LT(frame.toUtf8().size(), ElegooSdcpClient::maxIncomingMessage);
  FakeCentauriCarbon printer(sdcpAddress);
  printer.start();
  LogCapture log;
  // The sanitizer build reads the largest frame slower than the shrunk silence allows.
  ElegooSdcpTimings timings = sdcpTimings();
  timings.silence = 5s;
  Harness h(timings);
  runTask(h.client->connect());
  ASSERT_TRUE(waitUntil([&] { return !h.snapshots.isEmpty(); }));
  for (const QString& frame : frames) {
    const qsizetype before = h.snapshots.size();
    printer.sendToAll(frame);
    printer.status["TempOfNozzle"] = 100.0 + static_cast<double>(before);
    printer.pushStatus();
    ASSERT_TRUE(waitUntil([&] {
      return h.snapshots.size() > before && h.snapshots.last().nozzleTemp == 100.0 + static_cast<double>(before);
    })) << frame.left(40).toStdString();
  }
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("Elegoo SN-CC1 message refused: nested deeper than 64 levels"),
                         QStringLiteral("Elegoo SN-CC1 message refused: more than 500000 values")}));
  EXPECT_TRUE(h.client->isConnected());
  EXPECT_EQ(printer.handshakes(), 1);
}
