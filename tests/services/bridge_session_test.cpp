#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/local_network.h"
#include "printers/job_download.h"
#include "printers/printer_errors.h"
#include "services/bridge_session.h"
#include "services/session_fakes.h"
#include "support/test_support.h"

namespace {

PrinterConfigPtr makeConfig(PrinterType type, std::optional<ElegooProtocol> protocol = std::nullopt) {
  auto config = std::make_shared<PrinterConfig>();
  config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config->type = type;
  config->lanSerial = QStringLiteral("01S00A123456789");
  config->ipAddress = QStringLiteral("192.168.1.40");
  config->accessCredential = QStringLiteral("12345678");
  config->elegooProtocol = protocol;
  return config;
}

class SessionTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  CredentialStore store{std::make_shared<MemorySecretStore>(), base.path()};
  PrinterConfigPtr config = makeConfig(PrinterType::bambu);
  Credentials credentials{QStringLiteral("me@example.org"), QStringLiteral("1234"), QString()};
  FakeLanServer lan;
  ManualClock clock;
  BridgeSession::Timings timings;
  QList<PrinterRuntimeState> published;
  QList<bool> cloudLinks;
  int configSaves = 0;
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<FakeCloudClient> client;
  int clientsCreated = 0;
  std::function<void(FakeAdapter&)> prepareAdapter;
  std::function<void(FakeCloudClient&)> prepareClient;
  bool withCloud = true;

  std::unique_ptr<BridgeSession> makeSession() {
    BridgeSession::Seams seams;
    seams.adapterFactory = fakeAdapterFactory([this](const std::shared_ptr<FakeAdapter>& made) {
      if (prepareAdapter) prepareAdapter(*made);
      adapter = made;
    });
    if (withCloud) {
      seams.cloudClientFactory = [this](CloudLinkSetup setup) -> std::shared_ptr<CloudClient> {
        ++clientsCreated;
        client = std::make_shared<FakeCloudClient>(std::move(setup));
        if (prepareClient) prepareClient(*client);
        return client;
      };
    }
    seams.clock = &clock;
    seams.timings = timings;
    seams.cloudWebDomain = QStringLiteral("halcy.example");
    return std::make_unique<BridgeSession>(
        config, credentials, &lan, [this](bool up) { cloudLinks << up; },
        [this]() -> QCoro::Task<> {
          ++configSaves;
          co_return;
        },
        [this](const PrinterRuntimeState& state) { published << state; }, store, seams);
  }

  FakeAdapter& bambu() { return *adapter; }

  // A running session with its LAN link up and an authenticated cloud client.
  std::unique_ptr<BridgeSession> upAndConnected() {
    auto session = makeSession();
    runTask(session->start());
    EXPECT_TRUE(client && client->authenticated);
    return session;
  }

  // The cloud sends a print that the client accepted as "job-1".
  void sendPrint(BridgeSession&, const QString& jobId = QStringLiteral("job-1")) {
    client->currentJobId = jobId;
    runTask(client->setup.callbacks.onCommand(QStringLiteral("print"),
                                              Json{{"jobId", json::str(jobId)}, {"gcodeFile", "https://x/y.gcode"}}));
  }

  std::vector<int> publishedCodes(qsizetype from) const {
    std::vector<int> codes;
    for (qsizetype i = from; i < published.size(); ++i) codes.push_back(wireCode(published[i].halcyStatusCode));
    return codes;
  }
};

}  // namespace

TEST(BridgeSessionTimings, DefaultsAreTheProductDurations) {
  const BridgeSessionTimings timings;
  EXPECT_EQ(timings.lanRetryInitial, std::chrono::seconds(15));
  EXPECT_EQ(timings.lanRetryMax, std::chrono::seconds(120));
  EXPECT_EQ(timings.cloudPrintStartGrace, std::chrono::seconds(300));
  EXPECT_EQ(timings.cloudRecoveryInitial, std::chrono::seconds(2));
  EXPECT_EQ(timings.cloudRecoveryMax, std::chrono::seconds(60));
}

// ---------------------------------------------------------------------------------
// LAN link

TEST_F(SessionTest, LanRetriesDoubleUpToTheLimitAndOnlyRetryNowResetsThem) {
  // Waits long against what a loaded machine adds to a timer or a poll.
  timings.lanRetryInitial = 100ms;
  timings.lanRetryMax = 400ms;
  prepareAdapter = [](FakeAdapter& a) {
    for (int i = 0; i < 5; ++i) a.connectFailures.push_back(std::make_exception_ptr(StateError(QStringLiteral("no answer"))));
  };
  auto session = makeSession();
  runTask(session->start());
  EXPECT_EQ(adapter->connectTimes.size(), 1u);
  EXPECT_TRUE(session->hasPendingLanRetry());
  ASSERT_TRUE(waitUntil([&] { return adapter->connectTimes.size() == 4; }, 5s));
  const auto& t = adapter->connectTimes;
  // Waits of 100, 200 and 400 ms (timers may fire a little early).
  EXPECT_GE(t[1] - t[0], 90);
  EXPECT_GE(t[2] - t[1], 180);
  EXPECT_GE(t[3] - t[2], 360);
  EXPECT_LT(t[1] - t[0], t[3] - t[2]);
  EXPECT_EQ(session->lanRetryDelay(), 400ms);  // capped

  // During the long wait: retry at once; its failure waits the first delay again.
  ASSERT_EQ(adapter->connectTimes.size(), 4u);
  const qint64 retriedAt = adapter->clock.elapsed();
  session->retryLanNow();
  ASSERT_TRUE(waitUntil([&] { return adapter->connectTimes.size() == 5; }, 1s));
  EXPECT_LT(adapter->connectTimes[4], t[3] + 360);  // before the pending wait ended
  EXPECT_LT(adapter->connectTimes[4] - retriedAt, 200);
  EXPECT_EQ(session->lanRetryDelay(), 200ms);
  ASSERT_TRUE(waitUntil([&] { return adapter->connectTimes.size() == 6; }, 2s));  // this one succeeds
  EXPECT_GE(adapter->connectTimes[5] - adapter->connectTimes[4], 90);
  EXPECT_LT(adapter->connectTimes[5] - adapter->connectTimes[4], 360);
  EXPECT_TRUE(waitUntil([&] { return session->state().lanConnected; }));
  EXPECT_FALSE(session->hasPendingLanRetry());
  EXPECT_EQ(session->lanRetryDelay(), 200ms);  // a success does not reset it
  session->retryLanNow();                      // nothing pending: nothing happens
  spin(20ms);
  EXPECT_EQ(adapter->connectTimes.size(), 6u);
  runTask(session->stop());
}

TEST_F(SessionTest, AStoppedSessionRetriesNoMore) {
  timings.lanRetryInitial = 20ms;
  prepareAdapter = [](FakeAdapter& a) {
    a.failAlways = true;
    a.alwaysFailure = std::make_exception_ptr(StateError(QStringLiteral("no answer")));
  };
  auto session = makeSession();
  runTask(session->start());
  runTask(session->stop());
  EXPECT_FALSE(session->hasPendingLanRetry());
  spin(80ms);
  EXPECT_EQ(adapter->connectTimes.size(), 1u);
  EXPECT_EQ(adapter->disconnects, 1);
  EXPECT_EQ(published.last(), PrinterRuntimeState{});
}

TEST_F(SessionTest, LanFailuresPublishTheAccessCodeAndLocalNetworkFlags) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool accessCodeRejected;
    bool localNetworkDenied;
  };
  const Case cases[] = {
      {"bambu code", std::make_exception_ptr(BambuAccessCodeRejected(5)), true, false},
      {"cc2 code", std::make_exception_ptr(ElegooCc2AccessCodeRejected(4)), true, false},
      {"errno 65", std::make_exception_ptr(SocketError(QStringLiteral("Connection failed"), 65)), false, true},
      {"errno 65 text", std::make_exception_ptr(BridgeException(QStringLiteral("connect failed (OS Error: No route to host, errno = 65)"))), false, true},
      {"unreachable on Linux", std::make_exception_ptr(SocketError(QStringLiteral("No route to host"), 113)), false, false},
      {"plain", std::make_exception_ptr(StateError(QStringLiteral("timed out"))), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published.clear();
    prepareAdapter = [&](FakeAdapter& a) { a.connectFailures.push_back(c.error); };
    LogCapture log;
    auto session = makeSession();
    runTask(session->start());
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0].connection, BridgeConnectionState::offline);
    EXPECT_EQ(published[0].accessCodeRejected, c.accessCodeRejected);
    EXPECT_EQ(published[0].localNetworkDenied, c.localNetworkDenied);
    EXPECT_EQ(log.count(QStringLiteral("[WARN] LAN connect failed for 01S00A123456789 at 192.168.1.40: ") +
                        describeException(c.error) + QStringLiteral(" — retrying in 15s")),
              1);
    runTask(session->stop());
  }
}

TEST_F(SessionTest, AFamilyWithoutAnAdapterFailsLikeAnyConnect) {
  // What createAdapter gives a family this build has no adapter for.
  config = makeConfig(PrinterType::elegoo);
  prepareAdapter = [](FakeAdapter& a) {
    a.failAlways = true;
    a.alwaysFailure = std::make_exception_ptr(PrinterFamilyUnavailable(QStringLiteral("Elegoo Centauri Carbon 2")));
  };
  LogCapture log;
  auto session = makeSession();
  runTask(session->start());
  EXPECT_TRUE(log.contains(QStringLiteral(
      "LAN connect failed for 01S00A123456789 at 192.168.1.40: Elegoo Centauri Carbon 2 printers are not supported by "
      "this version of the bridge — retrying in 15s")));
  EXPECT_TRUE(session->hasPendingLanRetry());
  runTask(session->stop());
}

// ---------------------------------------------------------------------------------
// State pipeline

TEST_F(SessionTest, StatesReachTheManagerAndTheCloudWithTheSessionsFields) {
  LogCapture log;
  prepareAdapter = [](FakeAdapter& a) {
    a.health = CameraHealth{CameraIssueKind::none, QStringLiteral("Camera OK"), {}, {}};
  };
  auto session = upAndConnected();
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] LAN bridge up for 01S00A123456789")));
  ASSERT_GE(published.size(), 2);
  EXPECT_EQ(published[0].connection, BridgeConnectionState::lanOnly);
  EXPECT_FALSE(published[0].cloudConnected);
  EXPECT_EQ(published.last().connection, BridgeConnectionState::online);
  EXPECT_EQ(cloudLinks, QList<bool>{true});

  client->setup.callbacks.onCloudError(QStringLiteral("Halcy hello failed: nope"));
  adapter->report(3);
  const PrinterRuntimeState& state = published.last();
  EXPECT_EQ(state.halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(state.connection, BridgeConnectionState::online);
  EXPECT_TRUE(state.cloudConnected);
  EXPECT_EQ(state.cloudError, QStringLiteral("Halcy hello failed: nope"));  // the cloud side's text stays
  ASSERT_TRUE(state.cameraHealth);
  EXPECT_EQ(state.cameraHealth->message, QStringLiteral("Camera OK"));
  ASSERT_EQ(client->notified.size(), 1);
  EXPECT_EQ(client->notified[0], state);

  adapter->report(0, std::nullopt, /*lan=*/false);
  EXPECT_EQ(published.last().connection, BridgeConnectionState::offline);

  // Once the client is down, states stay with the manager.
  client->authenticated = false;
  adapter->report(0);
  EXPECT_EQ(published.last().connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(client->notified.size(), 2);

  adapter->callbacks.onFirmware(QStringLiteral("01.02.03"));
  EXPECT_TRUE(client->calls.contains(QStringLiteral("emitSetVersion")));
  client->authenticated = true;
  runTask(session->stop());
  // The manager hears the link went down; the last state is the fresh offline one.
  EXPECT_EQ(cloudLinks, (QList<bool>{true, false}));
  EXPECT_EQ(published.last(), PrinterRuntimeState{});
}

TEST_F(SessionTest, WithoutCloudAccountTheSessionStaysOnTheLan) {
  credentials.pin.clear();
  LogCapture log;
  auto session = makeSession();
  runTask(session->start());
  EXPECT_EQ(clientsCreated, 0);
  EXPECT_EQ(published.last().cloudError,
            QStringLiteral("Halcy Cloud email and PIN not configured — open Credentials"));
  EXPECT_EQ(published.last().connection, BridgeConnectionState::lanOnly);
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[ERROR] Halcy Cloud registration skipped for 01S00A123456789: email and PIN are empty. Open Credentials, "
      "enter your halcy.example account email and PIN, click Save, then restart or re-add the printer.")));
  adapter->report(0);
  EXPECT_EQ(published.last().cloudError,
            QStringLiteral("Halcy Cloud email and PIN not configured — open Credentials"));
  runTask(session->stop());
}

TEST_F(SessionTest, AFailedFirstCloudConnectIsShownAndRecoveredWithBackOff) {
  timings.cloudRecoveryInitial = 30ms;
  timings.cloudRecoveryMax = 60ms;
  QElapsedTimer elapsed;
  elapsed.start();
  std::vector<qint64> connectTimes;
  prepareClient = [&](FakeCloudClient& c) {
    connectTimes.push_back(elapsed.elapsed());
    // The first three attempts fail; the fourth connects.
    if (clientsCreated <= 3) {
      c.connectFailure = std::make_exception_ptr(TimeoutError(QStringLiteral("Halcy welcome timeout")));
    }
  };
  LogCapture log;
  auto session = makeSession();
  runTask(session->start());
  EXPECT_EQ(published.last().cloudError, QStringLiteral("Halcy Cloud connect failed: Halcy welcome timeout"));
  EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Halcy Cloud connect failed for 01S00A123456789: Halcy welcome timeout")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Halcy Cloud connect stack: ")));
  ASSERT_TRUE(waitUntil([&] { return session->isCloudConnected(); }, 3s));
  ASSERT_EQ(clientsCreated, 4);
  EXPECT_GE(connectTimes[1] - connectTimes[0], 27);
  EXPECT_GE(connectTimes[2] - connectTimes[1], 54);
  EXPECT_GE(connectTimes[3] - connectTimes[2], 54);
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] 01S00A123456789: Halcy Cloud recovery OK")));
  spin(150ms);
  EXPECT_EQ(clientsCreated, 4);
  runTask(session->stop());
}

// Without an account there is nothing to retry.
TEST_F(SessionTest, MissingCredentialsStartNoRecovery) {
  timings.cloudRecoveryInitial = 10ms;
  timings.cloudRecoveryMax = 10ms;
  credentials = Credentials{};
  auto session = makeSession();
  runTask(session->start());
  spin(100ms);
  EXPECT_EQ(clientsCreated, 0);
  runTask(session->stop());
}

// ---------------------------------------------------------------------------------
// Cloud print bookkeeping

TEST_F(SessionTest, ACloudPrintIsFollowedToItsEnd) {
  struct Step {
    int code;
    const char* gcodeState;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> publishedCodes;
    QStringList jobCalls;
    int cleanups;
  };
  const QString completed = QStringLiteral("job completed job-1 600 1234");
  const QString canceled = QStringLiteral("job canceled job-1 600 1234");
  const Case cases[] = {
      {"finish then idle", {{2, "PREPARE"}, {3, "RUNNING"}, {15, "FINISH"}, {0, "IDLE"}}, {2, 3, 15, 0}, {completed}, 2},
      {"straight to idle", {{3, "RUNNING"}, {0, "IDLE"}}, {3, 0}, {completed}, 1},
      {"complete code", {{3, "RUNNING"}, {7, "FINISH"}, {0, "IDLE"}}, {3, 7, 0}, {completed}, 1},
      {"repeated idle", {{3, "RUNNING"}, {0, "IDLE"}, {0, "IDLE"}, {0, "IDLE"}}, {3, 0, 0, 0}, {completed}, 3},
      // A print the printer reports cancelled ends "canceled", not "completed".
      {"canceled at the printer", {{3, "RUNNING"}, {0, "FAILED"}}, {3, 0}, {canceled}, 1},
      {"stopped at the printer", {{4, "PAUSED"}, {3, "PRINTING"}, {0, "Stopped"}}, {4, 3, 0}, {canceled}, 1},
      {"cancelled word", {{3, "RUNNING"}, {0, "cancelled"}}, {3, 0}, {canceled}, 1},
      // A job that goes through canceling ends "canceled", whatever idle word follows.
      {"through canceling", {{3, "JOB PRINTING"}, {6, "CANCELING"}, {0, "CANCELED"}}, {3, 6, 0}, {canceled}, 1},
      {"canceling then idle", {{3, "RUNNING"}, {4, "PAUSED"}, {6, "CANCELING"}, {6, "CANCELING"}, {0, "IDLE"}},
       {3, 4, 6, 6, 0}, {canceled}, 1},
      {"canceling abandoned", {{3, "RUNNING"}, {6, "CANCELING"}, {3, "RUNNING"}, {0, "IDLE"}}, {3, 6, 3, 0}, {completed}, 1},
      // A failure mid-print stays an error and reports nothing else.
      {"mid-print failure", {{3, "RUNNING"}, {12, "FAILED"}}, {3, 12}, {}, 0},
      // Rejected before it ran: dismissed, reported canceled, shown idle.
      {"rejected start", {{12, "FAILED"}}, {0}, {QStringLiteral("job canceled job-1 -1 -1"), QStringLiteral("idle rejected-start")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published.clear();
    LogCapture log;
    auto session = upAndConnected();
    sendPrint(*session);
    EXPECT_EQ(adapter->prints.size(), 1);
    EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::preparing);
    EXPECT_EQ(published.last().jobId, QStringLiteral("job-1"));
    EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] Starting cloud print on 01S00A123456789 jobId=job-1 gcode=true stl=false")));
    EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] cloud print started jobId=job-1")));
    const qsizetype from = published.size();
    for (const Step& step : c.steps) adapter->report(step.code, QString::fromUtf8(step.gcodeState));
    spin(1ms);
    EXPECT_EQ(publishedCodes(from), c.publishedCodes);
    EXPECT_EQ(client->jobCalls(), c.jobCalls);
    EXPECT_EQ(bambu().cleanups, c.cleanups);
    const bool rejected = QString::fromUtf8(c.name) == QLatin1String("rejected start");
    EXPECT_EQ(adapter->dismissals, rejected ? 1 : 0);
    EXPECT_EQ(log.contains(QStringLiteral(
                  "[EVENT] 01S00A123456789 print rejected before running — clearing FAILED and reporting idle "
                  "(mid-print failures still report status 12)")),
              rejected);
    runTask(session->stop());
  }
}

TEST_F(SessionTest, ARejectedStartWithoutAJobIdReportsIdleOnly) {
  auto session = upAndConnected();
  sendPrint(*session);
  client->currentJobId.reset();
  adapter->report(12, QStringLiteral("FAILED"));
  EXPECT_EQ(client->jobCalls(), QStringList{QStringLiteral("idle rejected-start")});
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::idle);
  runTask(session->stop());
}

TEST_F(SessionTest, APrintThatNeverStartsIsReportedCanceledAfterTheGrace) {
  LogCapture log;
  auto session = upAndConnected();
  sendPrint(*session);
  adapter->report(0, QStringLiteral("IDLE"));
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::preparing);
  EXPECT_EQ(published.last().progressDetail, QStringLiteral("Preparing"));
  clock.advance(4min);
  adapter->report(15, QStringLiteral("FINISH"));  // an old finished job still on the plate
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::preparing);

  // While the LAN link is down the grace never ends the job.
  clock.advance(2min);
  adapter->report(0, QStringLiteral("IDLE"), /*lan=*/false);
  EXPECT_TRUE(client->jobCalls().isEmpty());

  adapter->report(0, QStringLiteral("IDLE"));
  EXPECT_EQ(published.last().halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(log.count(QStringLiteral("[WARN] 01S00A123456789 cloud print never started within 5 min — reporting it canceled")), 1);
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] 01S00A123456789 never-started: reporting jobId=job-1 canceled to Halcy Cloud")));
  adapter->report(0, QStringLiteral("IDLE"));
  EXPECT_EQ(client->jobCalls(), (QStringList{QStringLiteral("job canceled job-1 -1 -1"), QStringLiteral("idle never-started")}));
  runTask(session->stop());
}

TEST_F(SessionTest, AFailedCloudPrintIsReportedCanceledThenIdle) {
  prepareAdapter = [](FakeAdapter& a) {
    a.printFailure = std::make_exception_ptr(StateError(QStringLiteral("The printer is busy (Job Printing).")));
  };
  LogCapture log;
  auto session = upAndConnected();
  const qsizetype before = published.size();
  sendPrint(*session);
  EXPECT_EQ(published.size(), before);  // nothing to show: the job never started
  EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] cloud print failed for 01S00A123456789: The printer is busy (Job Printing).")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] cloud print stack: ")));
  EXPECT_EQ(client->jobCalls(), (QStringList{QStringLiteral("job canceled job-1 -1 -1"), QStringLiteral("idle send-failed")}));

  // Without a job id known to the client, only idle.
  client->calls.clear();
  sendPrint(*session);
  client->currentJobId.reset();
  runTask(client->setup.callbacks.onCommand(QStringLiteral("print"), Json{{"stlFile", "x"}}));
  EXPECT_TRUE(client->jobCalls().endsWith(QStringLiteral("idle send-failed")));
  EXPECT_TRUE(log.contains(QStringLiteral("jobId=null gcode=false stl=true")));
  runTask(session->stop());
}

TEST_F(SessionTest, JobFilesLeftByAnEarlierRunGoAndACanceledDownloadIsNoFailure) {
  const QString folder = QDir(store.dataDirectory()).filePath(config->id);
  QDir().mkpath(folder);
  for (const char* name : {"cube.gcode", "cube.gcode.Ab12Cd", "plate_cleared"}) {
    QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("key-1");
  }
  prepareAdapter = [](FakeAdapter& a) { a.printFailure = std::make_exception_ptr(JobDownloadCanceled()); };
  LogCapture log;
  auto session = upAndConnected();
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("plate_cleared")});
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Removed 2 leftover print files of 01S00A123456789")));

  // The cloud canceled the job while its file was on its way: told, not an error.
  sendPrint(*session);
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] cloud print for 01S00A123456789 canceled while its file was downloading")));
  EXPECT_TRUE(log.messages(QStringLiteral("ERROR")).isEmpty());
  EXPECT_EQ(client->jobCalls(), (QStringList{QStringLiteral("job canceled job-1 -1 -1"), QStringLiteral("idle send-failed")}));
  runTask(session->stop());
}

// ---------------------------------------------------------------------------------
// Model rule and camera feed

TEST_F(SessionTest, ReportedModelsFollowTheModelRule) {
  struct Case {
    const char* name;
    PrinterType type;
    std::optional<ElegooProtocol> protocol;
    std::optional<QString> configured;
    QString reported;
    std::optional<QString> expected;
    int saves;
    QStringList clientCalls;
  };
  const QStringList bambuCalls = {QStringLiteral("resyncCamUrl"), QStringLiteral("syncPrinterType")};
  const QStringList otherCalls = {QStringLiteral("updateCameraAvailable true"), QStringLiteral("syncPrinterType")};
  const Case cases[] = {
      {"bambu make name kept", PrinterType::bambu, std::nullopt, QStringLiteral("Bambu X1C"), QStringLiteral("BL-P001"), QStringLiteral("Bambu X1C"), 0, bambuCalls},
      // The make the user chose stays although the printer reports another.
      {"bambu other model", PrinterType::bambu, std::nullopt, QStringLiteral("Bambu X1C"), QStringLiteral("C12"), QStringLiteral("Bambu X1C"), 0, bambuCalls},
      {"bambu no model", PrinterType::bambu, std::nullopt, std::nullopt, QStringLiteral("N1"), QStringLiteral("N1"), 1, bambuCalls},
      {"bambu code kept when equal", PrinterType::bambu, std::nullopt, QStringLiteral("N1"), QStringLiteral("N1"), QStringLiteral("N1"), 0, bambuCalls},
      {"prusa make name kept", PrinterType::prusa, std::nullopt, QStringLiteral("Prusa MK4"), QStringLiteral("MK4S"), QStringLiteral("Prusa MK4"), 0, {QStringLiteral("syncPrinterType")}},
      {"prusa code replaced", PrinterType::prusa, std::nullopt, QStringLiteral("MK4"), QStringLiteral("MK4S"), QStringLiteral("MK4S"), 1, otherCalls},
      {"elegoo make name kept", PrinterType::elegoo, ElegooProtocol::cc1, QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("CC1"), QStringLiteral("Elegoo Centauri Carbon"), 0, otherCalls},
      {"elegoo other make", PrinterType::elegoo, ElegooProtocol::cc1, QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("Centauri Carbon 2"), QStringLiteral("Centauri Carbon 2"), 1, otherCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = makeConfig(c.type, c.protocol);
    config->model = c.configured;
    config->cloudSerial = QStringLiteral("HC-CLOUD-1");
    config->registered = true;
    configSaves = 0;
    auto session = upAndConnected();
    client->calls.clear();
    lan.calls.clear();
    adapter->callbacks.onModel(c.reported);
    ASSERT_TRUE(waitUntil([&] { return client->calls.contains(QStringLiteral("syncPrinterType")); }));
    EXPECT_EQ(config->model, c.expected);
    EXPECT_EQ(configSaves, c.saves);
    EXPECT_EQ(client->calls, c.clientCalls);
    if (c.type == PrinterType::bambu) {
      EXPECT_EQ(bambu().reprobes, 1);
      EXPECT_EQ(lan.calls, QStringList{QStringLiteral("register HC-CLOUD-1 [01S00A123456789]")});
    }
    runTask(session->stop());
  }
}

TEST_F(SessionTest, TheCameraFeedFollowsTheCloudSerial) {
  // Registration gives the printer its cloud serial, which names its feed.
  prepareClient = [](FakeCloudClient& c) { c.registerAs = QStringLiteral("HC-NEW-7"); };
  auto session = upAndConnected();
  EXPECT_EQ(config->cloudSerial, QStringLiteral("HC-NEW-7"));
  EXPECT_TRUE(config->registered);
  EXPECT_EQ(configSaves, 1);
  EXPECT_EQ(lan.calls.first(), QStringLiteral("register HC-NEW-7 [01S00A123456789]"));
  EXPECT_EQ(session->feedSerial(), QStringLiteral("HC-NEW-7"));
  EXPECT_EQ(runTask(client->setup.callbacks.cameraUrlProvider()), QStringLiteral("http://127.0.0.1:18765/mjpeg/HC-NEW-7"));

  // The snapshot provider hands over the frame's bytes and deletes its file.
  const QString frame = base.path() + QStringLiteral("/frame.jpg");
  QFile file(frame);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("\xff\xd8jpeg\xff\xd9");
  file.close();
  adapter->frameFile = frame;
  EXPECT_EQ(runTask(lan.feeds[QStringLiteral("HC-NEW-7")].snapshot()), QByteArray("\xff\xd8jpeg\xff\xd9"));
  EXPECT_FALSE(QFile::exists(frame));
  adapter->frameFile.reset();
  EXPECT_EQ(runTask(lan.feeds[QStringLiteral("HC-NEW-7")].snapshot()), std::nullopt);
  EXPECT_TRUE(lan.feeds[QStringLiteral("HC-NEW-7")].live()->isEnded());  // no live stream: an ended one

  // The cloud forgetting the printer removes the feed.
  runTask(client->setup.callbacks.onReregistering());
  EXPECT_EQ(lan.calls.last(), QStringLiteral("unregister HC-NEW-7"));
  EXPECT_FALSE(config->cloudSerial);
  EXPECT_EQ(published.last().cloudError, QStringLiteral("Printer removed from Halcy Cloud — re-registering…"));
  runTask(client->setup.callbacks.onRegistered(QStringLiteral("HC-NEW-8")));
  EXPECT_EQ(lan.calls.last(), QStringLiteral("register HC-NEW-8 [01S00A123456789]"));
  runTask(session->stop());
  EXPECT_EQ(lan.calls.last(), QStringLiteral("unregister HC-NEW-8"));
  EXPECT_TRUE(lan.feeds.isEmpty());
}

TEST_F(SessionTest, OnlyBambuAndCentauriCarbon2PrintersHaveAFeed) {
  struct Case {
    PrinterType type;
    std::optional<ElegooProtocol> protocol;
    bool feed;
  };
  const Case cases[] = {
      {PrinterType::bambu, std::nullopt, true},
      {PrinterType::elegoo, ElegooProtocol::cc2, true},
      {PrinterType::elegoo, ElegooProtocol::cc1, false},
      {PrinterType::prusa, std::nullopt, false},
      {PrinterType::qidi, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(valueName(c.type).toStdString());
    lan.calls.clear();
    config = makeConfig(c.type, c.protocol);
    config->cloudSerial = QStringLiteral("HC-1");
    config->registered = true;
    auto session = upAndConnected();
    EXPECT_EQ(lan.feeds.contains(QStringLiteral("HC-1")), c.feed);
    EXPECT_EQ(client->setup.printer.lock()->cloudStatusWaitsForLan(), c.type != PrinterType::bambu);
    runTask(session->stop());
    EXPECT_TRUE(lan.feeds.isEmpty());
  }
}

// ---------------------------------------------------------------------------------
// Lifetime: a stopped session may be freed while work is still pending

TEST_F(SessionTest, ASessionFreedWhileConnectIsPendingIsNeverResumed) {
  for (const bool connectFails : {false, true}) {
    SCOPED_TRACE(connectFails ? "late failure" : "late success");
    auto gate = std::make_shared<Gate>();
    prepareAdapter = [&](FakeAdapter& a) {
      a.connectGate = gate;
      if (connectFails) a.connectFailures.push_back(std::make_exception_ptr(StateError(QStringLiteral("late failure"))));
    };
    LogCapture log;
    auto session = makeSession();
    auto starting = session->start();  // suspended in the adapter's connect
    EXPECT_FALSE(starting.isReady());
    runTask(session->stop());
    const qsizetype publishedAtStop = published.size();
    session.reset();
    gate->open();
    runTask(std::move(starting));
    spin(10ms);
    EXPECT_EQ(published.size(), publishedAtStop);
    EXPECT_FALSE(log.contains(QStringLiteral("LAN connect failed")));
    EXPECT_FALSE(log.contains(QStringLiteral("LAN bridge up")));
    EXPECT_EQ(clientsCreated, 0);
  }
}

TEST_F(SessionTest, ASessionFreedWhileACloudPrintIsPendingIsNeverResumed) {
  auto gate = std::make_shared<Gate>();
  prepareAdapter = [&](FakeAdapter& a) { a.printGate = gate; };
  LogCapture log;
  auto session = upAndConnected();
  std::shared_ptr<FakeCloudClient> heldClient = client;
  heldClient->currentJobId = QStringLiteral("job-1");
  auto printing = heldClient->setup.callbacks.onCommand(QStringLiteral("print"), Json{{"jobId", "job-1"}});
  EXPECT_FALSE(printing.isReady());
  runTask(session->stop());
  const qsizetype publishedAtStop = published.size();
  const QStringList callsAtStop = heldClient->calls;
  session.reset();
  gate->open();
  runTask(std::move(printing));
  EXPECT_EQ(published.size(), publishedAtStop);
  EXPECT_EQ(heldClient->calls, callsAtStop);
  EXPECT_FALSE(log.contains(QStringLiteral("cloud print started")));

  // The same with a failing print: nothing is reported for a freed session.
  published.clear();
  auto failGate = std::make_shared<Gate>();
  prepareAdapter = [&](FakeAdapter& a) {
    a.printGate = failGate;
    a.printFailure = std::make_exception_ptr(StateError(QStringLiteral("refused")));
  };
  session = upAndConnected();
  heldClient = client;
  heldClient->currentJobId = QStringLiteral("job-2");
  auto failing = heldClient->setup.callbacks.onCommand(QStringLiteral("print"), Json{{"jobId", "job-2"}});
  runTask(session->stop());
  session.reset();
  failGate->open();
  runTask(std::move(failing));
  EXPECT_TRUE(heldClient->jobCalls().isEmpty());
  EXPECT_FALSE(log.contains(QStringLiteral("cloud print failed")));
}

TEST_F(SessionTest, ASessionFreedWhileTheCloudConnectsIsNeverResumed) {
  auto gate = std::make_shared<Gate>();
  prepareClient = [&](FakeCloudClient& c) { c.connectGate = gate; };
  auto session = makeSession();
  auto starting = session->start();
  ASSERT_TRUE(waitUntil([&] { return client != nullptr; }));
  runTask(session->stop());
  EXPECT_TRUE(client->calls.contains(QStringLiteral("disconnect")));
  const qsizetype publishedAtStop = published.size();
  session.reset();
  gate->open();
  runTask(std::move(starting));
  EXPECT_EQ(published.size(), publishedAtStop);
  EXPECT_TRUE(cloudLinks.isEmpty() || !cloudLinks.last());
}

// ---------------------------------------------------------------------------------
// Cloud recovery after a dropped socket

TEST_F(SessionTest, ADroppedCloudSocketIsRecoveredWithBackOff) {
  timings.cloudRecoveryInitial = 30ms;
  timings.cloudRecoveryMax = 60ms;
  QElapsedTimer elapsed;
  std::vector<qint64> connectTimes;
  prepareClient = [&](FakeCloudClient& c) {
    connectTimes.push_back(elapsed.isValid() ? elapsed.elapsed() : 0);
    // The first client connects; the next three fail; the fifth connects again.
    if (clientsCreated >= 2 && clientsCreated <= 4) {
      c.connectFailure = std::make_exception_ptr(StateError(QStringLiteral("Halcy connect timeout")));
    }
  };
  LogCapture log;
  auto session = upAndConnected();
  elapsed.start();
  client->setup.onSocketDropped(QStringLiteral("ping timeout"));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] 01S00A123456789: Halcy Cloud disconnected (ping timeout) — recovering…")));
  ASSERT_TRUE(waitUntil([&] { return published.last().cloudError == QStringLiteral("Halcy Cloud connection lost — reconnecting…"); }));
  EXPECT_EQ(published.last().connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(cloudLinks.last(), false);

  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[INFO] 01S00A123456789: Halcy Cloud recovery OK")); }, 3s));
  ASSERT_EQ(clientsCreated, 5);
  // Waits of 30, 60, 60, 60 ms before the attempts.
  EXPECT_GE(connectTimes[1], 27);
  EXPECT_GE(connectTimes[2] - connectTimes[1], 54);
  EXPECT_GE(connectTimes[3] - connectTimes[2], 54);
  EXPECT_GE(connectTimes[4] - connectTimes[3], 54);
  EXPECT_EQ(log.count(QStringLiteral("[INFO] 01S00A123456789: recovering Halcy Cloud socket")), 4);
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Halcy Cloud reconnect failed for 01S00A123456789: Halcy connect timeout")), 3);
  EXPECT_TRUE(session->isCloudConnected());
  EXPECT_EQ(published.last().connection, BridgeConnectionState::online);
  EXPECT_FALSE(published.last().cloudError);

  // After the cloud refused this computer's key, a drop recovers nothing.
  client->setup.callbacks.onKeyRejected(QStringLiteral("bad signature"));
  EXPECT_EQ(published.last().cloudError, QStringLiteral("Registered to another computer"));
  EXPECT_TRUE(published.last().cloudKeyRejected);
  EXPECT_EQ(log.count(QStringLiteral("Halcy Cloud rejected this computer's key (bad signature)")), 1);
  client->setup.onSocketDropped(std::nullopt);
  spin(100ms);
  EXPECT_EQ(clientsCreated, 5);
  EXPECT_FALSE(session->isCloudConnected());
  runTask(session->stop());
}
