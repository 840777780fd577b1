#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "services/bridge_session.h"
#include "support/cloud_client_fixture.h"
#include "support/fake_adapter.h"

namespace {

class SessionCloudTest : public ::testing::Test {
 protected:
  SessionCloudTest() {
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = PrinterType::bambu;
    config->lanSerial = QStringLiteral("01S00A123456789");
    config->ipAddress = QStringLiteral("192.168.1.40");
    config->accessCredential = QStringLiteral("12345678");
    credentials.email = QStringLiteral("me@example.org");
    credentials.pin = QStringLiteral("1234");
    credentials.statusServer = cloud->url();

    timings.cloudRecoveryInitial = 50ms;
    timings.cloudRecoveryMax = 200ms;
    timings.cancelDismissDelay = 50ms;
    link.hubTimings.connectTimeout = 2s;
    link.hubTimings.welcomeTimeout = 2s;
    link.hubTimings.registerTimeout = 2s;
    link.hubTimings.helloTimeout = 2s;
    link.hubTimings.connectPoll = 10ms;
    link.clientTimings.statusActiveInterval = 1h;
    link.clientTimings.statusIdleInterval = 1h;
    link.clientTimings.statusLogInterval = 1h;
    link.clientTimings.announceJitterSpan = 100ms;
    link.clientTimings.capabilitiesDelay = 10ms;
    link.clientTimings.customCommandListDelay = 20ms;
    link.clientTimings.setVersionDelay = 30ms;
    link.clientTimings.uploaderStartDelay = 40ms;
    link.clientTimings.unregisterAnswerWait = 500ms;
  }

  ~SessionCloudTest() override {
    for (auto& session : sessions) {
      if (!session->isStopped()) runTask(session->stop());
    }
    sessions.clear();
    waitUntil([] { return false; }, 100ms);
  }

  BridgeSession& makeSession() {
    BridgeSession::Seams seams;
    seams.adapterFactory = fakeAdapterFactory([this](const std::shared_ptr<FakeAdapter>& made) {
      made->finishedKey = finishedKey;
      made->current.halcyStatusCode = cloudStatusOf(initialCode);
      made->commandList =
          Json::array({Json{{"label", "Home"}, {"command", "home"}, {"helpText", "Homes all axes"}}});
      adapter = made;
    });
    seams.cloudClientFactory = halcyCloudClientFactory(link);
    seams.timings = timings;
    seams.cloudWebDomain = QStringLiteral("halcy.example");
    sessions.push_back(std::make_unique<BridgeSession>(
        config, credentials, nullptr, [this](bool up) { cloudLinks << up; },
        [this]() -> QCoro::Task<> {
          ++configSaves;
          co_return;
        },
        [this](const PrinterRuntimeState& state) { published << state; }, store, seams));
    return *sessions.back();
  }

  // A started session whose printer is on the LAN and whose cloud link is up.
  BridgeSession& upAndConnected() {
    BridgeSession& session = makeSession();
    runTask(session.start());
    EXPECT_TRUE(session.isCloudConnected()) << (published.isEmpty() ? QString() : published.last().cloudError.value_or(QString())).toStdString();
    adapter->calls.clear();
    return session;
  }

  std::vector<Json> jobs(const char* state = nullptr) {
    std::vector<Json> out;
    for (const Json& j : cloud->eventsFromBridge(QStringLiteral("job"))) {
      if (!state || j.value("state", "") == state) out.push_back(j);
    }
    return out;
  }
  FakeAdapter& bambu() { return *adapter; }
  QString serial() const { return config->cloudSerial.value_or(QString()); }

  std::unique_ptr<CloudDouble> cloud = std::make_unique<CloudDouble>();
  QTemporaryDir base;
  CredentialStore store{std::make_shared<MemorySecretStore>(), base.path()};
  PrinterConfigPtr config = std::make_shared<PrinterConfig>();
  Credentials credentials;
  BridgeSession::Timings timings;
  HalcyCloudLinkOptions link;
  std::optional<QString> finishedKey;
  int initialCode = 0;  // what a new printer shows before its first report
  std::shared_ptr<FakeAdapter> adapter;
  std::vector<std::unique_ptr<BridgeSession>> sessions;
  QList<PrinterRuntimeState> published;
  QList<bool> cloudLinks;
  int configSaves = 0;
};

}  // namespace

TEST(BridgeSessionCloudTimings, CancelDismissalWaitsTwoSeconds) {
  EXPECT_EQ(BridgeSessionTimings{}.cancelDismissDelay, 2s);
}

TEST_F(SessionCloudTest, EveryCloudCommandReachesThePrinterWithItsArguments) {
  upAndConnected();
  struct Row {
    const char* event;
    Json payload;
    QStringList want;  // empty: the printer is not asked anything
  };
  const std::vector<Row> rows = {
      {"pause", {{"type", "filament"}}, {"pause filament"}},
      {"pause", Json::object(), {"pause none"}},
      {"resume", Json::object(), {"resume"}},
      {"temperature", {{"tool0", 210}, {"bed", 60}}, {"sendGcode M104 S210\nM140 S60\n"}},
      {"temperature", {{"bed", 60}}, {"sendGcode M140 S60\n"}},
      {"temperature", {{"tool0", "215.5"}}, {"sendGcode M104 S215.5\n"}},
      {"temperature", Json::object(), {}},
      {"command", {{"command", "G28"}}, {"sendGcode G28"}},
      {"command", Json::object(), {"sendGcode "}},
      {"customCommand", {{"command", "a"}, {"customCommand", "b"}}, {"custom a"}},
      {"customCommand", {{"customCommand", "b"}}, {"custom b"}},
      {"customCommand", Json::object(), {"custom "}},
      {"jogPrinter", {{"jogPrinter", {{"axis", "x"}, {"distance", 10}}}}, {"jog {\"axis\":\"x\",\"distance\":10}"}},
      {"jogPrinter", {{"jogPrinter", "x"}}, {}},
      {"enableTimelapse", {{"enable", true}}, {"timelapse true"}},
      {"enableTimelapse", {{"enable", "true"}}, {"timelapse false"}},
      {"enableTimelapse", Json::object(), {"timelapse false"}},
      {"update", Json::object(), {}},
      {"connectPrinter", Json::object(), {"connect"}},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.event) + " " + row.payload.dump());
    adapter->calls.clear();
    cloud->emitEvent(QString::fromLatin1(row.event), row.payload);
    if (row.want.isEmpty()) {
      spin(150ms);
      EXPECT_TRUE(adapter->calls.isEmpty()) << adapter->calls.join(u'|').toStdString();
    } else {
      EXPECT_TRUE(waitUntil([&] { return adapter->calls == row.want; }, 2s)) << adapter->calls.join(u'|').toStdString();
    }
  }
  EXPECT_EQ(log.count(QStringLiteral("[WARN] Cloud update command received — not supported by bridge")), 1);
  EXPECT_EQ(sessions.back()->state().connection, BridgeConnectionState::online);
}

TEST_F(SessionCloudTest, CancelAndBedCleanShowThePrinterIdle) {
  finishedKey = QStringLiteral("plate-7");
  BridgeSession& session = upAndConnected();
  LogCapture log;

  cloud->emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return adapter->calls.contains(QStringLiteral("dismiss")); }));
  EXPECT_EQ(adapter->calls, (QStringList{"cancel", "dismiss"}));
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] cancel received from cloud")));
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] cancel: reporting idle to Halcy Cloud")));
  EXPECT_FALSE(published.last().jobId);

  // The printer shows its finished plate; the operator clears it from the cloud.
  bambu().report(15, QStringLiteral("FINISH"));
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::clearPlate);
  adapter->calls.clear();
  const size_t before = cloud->eventsFromBridge(QStringLiteral("status")).size();
  cloud->emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return cloud->eventsFromBridge(QStringLiteral("status")).size() > before; }));
  EXPECT_EQ(adapter->calls, QStringList{QStringLiteral("confirmPrintRemoval")});
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] bedclean received from cloud")));
  EXPECT_EQ(session.plateClearedKey(), QStringLiteral("plate-7"));
  QFile file(QDir(session.jobDirectory()).filePath(QStringLiteral("plate_cleared")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("plate-7"));
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("status")).back()["status"], 0);
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::idle);

  // After a restart the same finished plate still reads as cleared from the first
  // status on; another finished job does not.
  runTask(session.stop());
  initialCode = 15;
  for (const char* key : {"plate-7", "plate-8"}) {
    SCOPED_TRACE(key);
    finishedKey = QString::fromLatin1(key);
    const size_t mark = cloud->eventsFromBridge(QStringLiteral("status")).size();
    BridgeSession& again = makeSession();
    runTask(again.start());
    ASSERT_TRUE(again.isCloudConnected());
    ASSERT_TRUE(waitUntil([&] { return cloud->eventsFromBridge(QStringLiteral("statusUpdate")).size() > mark; }));
    const int want = finishedKey == u"plate-7" ? 0 : 15;
    EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("status")).back()["status"], want);
    EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("statusUpdate")).back()["status"], want);
    runTask(again.stop());
  }
}

TEST_F(SessionCloudTest, ACloudPrintIsTakenOnceRefusesOthersAndCompletesOnce) {
  upAndConnected();
  auto gate = std::make_shared<Gate>();
  adapter->printGate = gate;
  LogCapture log;
  const Json job1 = {{"jobId", "job-1"}, {"jobName", "cube"}, {"gcodeFile", "https://files/cube.gcode"}};
  cloud->emitEvent(QStringLiteral("print"), job1);
  ASSERT_TRUE(waitUntil([&] { return adapter->calls.size() == 2; }));
  EXPECT_EQ(adapter->calls, (QStringList{"timelapse true", "startCloudPrint " + json::qstr(job1.dump())}));
  EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] Starting cloud print on ") + serial() +
                           QStringLiteral(" jobId=job-1 gcode=true stl=false")));

  // While it is being sent: a repeat is ignored, another job refused as canceled.
  cloud->emitEvent(QStringLiteral("print"), job1);
  cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-2"}});
  ASSERT_TRUE(waitUntil([&] { return !jobs("canceled").empty(); }));
  spin(100ms);
  EXPECT_EQ(jobs(), (std::vector<Json>{{{"serialNumber", json::str(serial())}, {"jobId", "job-2"}, {"state", "canceled"}}}));
  EXPECT_EQ(adapter->calls.size(), 2);
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("status")).back()["progressDetail"], "Sending file to printer");

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return published.last().jobId == QStringLiteral("job-1"); }));
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::preparing);
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] cloud print started jobId=job-1")));

  // The printer prints, finishes, and is cleared: one "completed".
  for (int code : {0, 3, 3, 15, 15, 0}) adapter->report(code);
  ASSERT_TRUE(waitUntil([&] { return !jobs("completed").empty(); }));
  spin(150ms);
  EXPECT_EQ(jobs("completed"), (std::vector<Json>{{{"serialNumber", json::str(serial())},
                                                   {"jobId", "job-1"},
                                                   {"state", "completed"},
                                                   {"printSeconds", 600},
                                                   {"filamentUsed", 1234}}}));
  // Each state change went out as the printer reported it.
  QList<int> codes;
  for (const Json& s : cloud->eventsFromBridge(QStringLiteral("status"))) codes << s.value("status", -1);
  EXPECT_TRUE(codes.contains(3));
  EXPECT_TRUE(codes.contains(15));
  EXPECT_EQ(codes.last(), 0);
}

// A job so short that the printer was already printing before the hand-over returned.
TEST_F(SessionCloudTest, AShortJobThatStartedDuringItsHandOverIsReportedFinished) {
  upAndConnected();
  auto gate = std::make_shared<Gate>();
  adapter->printGate = gate;
  cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-9"}, {"gcodeFile", "https://files/tiny.gcode"}});
  ASSERT_TRUE(waitUntil([&] { return adapter->calls.size() == 2; }));
  adapter->report(3);
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return published.last().jobId == QStringLiteral("job-9"); }));
  adapter->report(15);
  ASSERT_TRUE(waitUntil([&] { return !jobs("completed").empty(); }, 2s));
  EXPECT_EQ(jobs("completed").front()["jobId"], "job-9");
  EXPECT_TRUE(jobs("canceled").empty());
}

// Nothing answers at start (the machine came up before its network); the cloud
// appears later and the printer is registered without a restart.
TEST_F(SessionCloudTest, ACloudThatIsDownAtStartIsReachedOnceItComesUp) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  credentials.statusServer = QStringLiteral("http://127.0.0.1:%1").arg(port);
  LogCapture log;
  BridgeSession& session = makeSession();
  runTask(session.start());
  EXPECT_FALSE(session.isCloudConnected());
  EXPECT_TRUE(published.last().cloudError.value_or(QString()).startsWith(QStringLiteral("Halcy Cloud connect failed: ")));
  ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral(": recovering Halcy Cloud socket")) >= 3; }, 3s));

  CloudDouble::Options options;
  options.port = port;
  CloudDouble later(options);
  ASSERT_TRUE(waitUntil([&] { return session.isCloudConnected(); }, 5s));
  EXPECT_TRUE(config->registered);
  EXPECT_EQ(later.printers().size(), 1u);
  EXPECT_EQ(published.last().connection, BridgeConnectionState::online);
  EXPECT_FALSE(published.last().cloudError);
  EXPECT_EQ(log.count(QStringLiteral(": Halcy Cloud recovery OK")), 1);
  // One recovery at a time: a single socket, and no attempt after success.
  const int attempts = log.count(QStringLiteral(": recovering Halcy Cloud socket"));
  spin(500ms);
  EXPECT_EQ(later.connectionCount(), 1);
  EXPECT_EQ(log.count(QStringLiteral(": recovering Halcy Cloud socket")), attempts);
  runTask(session.stop());
}

TEST_F(SessionCloudTest, ADroppedLinkIsRecovered) {
  BridgeSession& session = upAndConnected();
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t hellos = cloud->eventsFromBridge(QStringLiteral("hello")).size();
    if (round == 0) {
      cloud->disconnectAll();
    } else {
      cloud->closeTransport();
    }
    ASSERT_TRUE(waitUntil([&] { return !session.isCloudConnected(); }));
    ASSERT_TRUE(waitUntil([&] { return session.isCloudConnected(); }, 3s));
    EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).size(), hellos + 1);
    EXPECT_EQ(published.last().connection, BridgeConnectionState::online);
    EXPECT_FALSE(published.last().cloudError);
  }
  EXPECT_EQ(log.count(QStringLiteral(": Halcy Cloud recovery OK")), 2);
  EXPECT_EQ(log.count(QStringLiteral("Halcy Cloud disconnected")), 2);
  spin(200ms);
  EXPECT_EQ(cloud->connectionCount(), 1);
}

TEST_F(SessionCloudTest, ARejectedKeyIsNotRetriedUntilTheUserReregisters) {
  cloud->configure({{"hello", {{"response", {{"status", "ERROR"}, {"message", "Invalid signature"}}}}}});
  LogCapture log;
  BridgeSession& session = makeSession();
  runTask(session.start());
  ASSERT_TRUE(waitUntil([&] { return published.last().cloudKeyRejected; }));
  EXPECT_EQ(published.last().cloudError, QStringLiteral("Registered to another computer"));
  EXPECT_EQ(log.count(QStringLiteral("Halcy Cloud rejected this computer's key (Halcy hello failed: Invalid signature)")), 1);
  spin(500ms);
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).size(), 1u);
  EXPECT_EQ(cloud->connectionCount(), 0);
  EXPECT_FALSE(session.isCloudConnected());

  // Re-register: a new key pair, a new registration, and the link comes up.
  const QString oldSerial = serial();
  QFile publicFile(store.keyFile(config->id, true));
  ASSERT_TRUE(publicFile.open(QIODevice::ReadOnly));
  const QByteArray oldKey = publicFile.readAll();
  publicFile.close();
  cloud->configure({{"hello", {{"response", nullptr}}}});
  const int savesBefore = configSaves;
  runTask(session.reregisterCloud());
  EXPECT_TRUE(session.isCloudConnected());
  EXPECT_TRUE(log.contains(oldSerial + QStringLiteral(": re-registering with Halcy Cloud")));
  EXPECT_NE(serial(), oldSerial);
  EXPECT_TRUE(config->registered);
  EXPECT_GE(configSaves, savesBefore + 2);  // cleared, then registered anew
  ASSERT_TRUE(publicFile.open(QIODevice::ReadOnly));
  EXPECT_NE(publicFile.readAll(), oldKey);
  EXPECT_FALSE(published.last().cloudKeyRejected);
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("register")).size(), 2u);
}

TEST_F(SessionCloudTest, OverlappingConnectsLeaveOneLink) {
  BridgeSession& session = upAndConnected();
  LogCapture log;
  auto first = session.reconnectCloud(credentials);
  auto second = session.reconnectCloud(credentials);
  auto third = session.reconnectCloud(credentials);
  runTask(std::move(first));
  runTask(std::move(second));
  runTask(std::move(third));
  EXPECT_TRUE(session.isCloudConnected());
  spin(200ms);
  EXPECT_EQ(cloud->connectionCount(), 1);
  EXPECT_EQ(log.count(QStringLiteral("reconnect failed")), 0);
  EXPECT_FALSE(published.last().cloudError);
}

TEST_F(SessionCloudTest, UnbindUnregistersAndStops) {
  BridgeSession& session = upAndConnected();
  ASSERT_EQ(cloud->printers().size(), 1u);
  runTask(session.unbind());
  EXPECT_TRUE(session.isStopped());
  EXPECT_TRUE(cloud->printers().empty());
  EXPECT_FALSE(QFile::exists(store.keyFile(config->id, true)));
  EXPECT_FALSE(config->registered);
  EXPECT_TRUE(waitUntil([&] { return cloud->connectionCount() == 0; }));
}
