#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <memory>

#include "core/errors.h"
#include "halcy/halcy_cloud_hub.h"
#include "support/cloud_client_fixture.h"
#include "support/cloud_double.h"
#include "support/test_support.h"

namespace {

CloudDouble::Options fastPings() {
  CloudDouble::Options o;
  o.pingIntervalMs = 300;
  o.pingTimeoutMs = 200;
  return o;
}

Credentials account(const QString& server) {
  Credentials c;
  c.email = QStringLiteral("maker@example.org");
  c.pin = QStringLiteral("123456");
  c.statusServer = server;
  return c;
}

class HubTest : public ::testing::Test {
 protected:
  std::unique_ptr<HalcyCloudHub> makeHub(const QString& server) {
    return std::make_unique<HalcyCloudHub>(
        account(server), [this](const std::optional<QString>& r) { drops << r.value_or(QStringLiteral("<none>")); },
        shrunkHubTimings());
  }

  CloudDouble cloud{fastPings()};
  QStringList drops;
};

}  // namespace

TEST(HalcyCloudHubTimings, DefaultsAreTheProtocolValues) {
  const HalcyCloudHub::Timings t;
  EXPECT_EQ(t.connectTimeout, 30s);
  EXPECT_EQ(t.welcomeTimeout, 15s);
  EXPECT_EQ(t.registerTimeout, 30s);
  EXPECT_EQ(t.helloTimeout, 30s);
  EXPECT_EQ(t.uploadUrlTimeout, 15s);
  EXPECT_EQ(t.connectPoll, 50ms);
  EXPECT_EQ(t.socket.openTimeout, 20s);
}

TEST_F(HubTest, ConcurrentConnectsShareOneSocketAndKeepTheNewestChallenge) {
  cloud.configure({{"challenge", "first"}, {"welcomeDelayMs", 100}});
  auto hub = makeHub(cloud.url());
  auto a = hub->ensureConnected();
  auto b = hub->ensureConnected();
  runTask(std::move(a));
  runTask(std::move(b));
  EXPECT_TRUE(hub->isConnected());
  EXPECT_EQ(hub->challenge(), QStringLiteral("first"));
  EXPECT_EQ(cloud.framesFromBridge().count(QStringLiteral("40")), 1);
  EXPECT_EQ(cloud.connectionCount(), 1);

  cloud.emitEvent(QStringLiteral("welcome"), {{"challenge", "second"}});
  ASSERT_TRUE(waitUntil([&] { return hub->challenge() == QStringLiteral("second"); }));
  cloud.emitEvent(QStringLiteral("welcome"), Json::object());  // no challenge: cleared
  ASSERT_TRUE(waitUntil([&] { return !hub->challenge(); }));
}

TEST_F(HubTest, ConnectFailuresGiveTheirTextsWithinTheirLimits) {
  struct Case {
    const char* name;
    Json script;
    QString text;
    qint64 minMs, maxMs;
  };
  const std::vector<Case> cases = {
      {"refused by the cloud", {{"connect", "refuse"}, {"refuseMessage", "Account locked"}},
       QStringLiteral("Account locked"), 0, 1000},
      {"WebSocket never opens", {{"connect", "hang"}}, QStringLiteral("timeout"), 480, 1500},
      {"namespace never joined", {{"connect", "silent"}}, QStringLiteral("Halcy connection timed out"), 580, 1600},
      {"no welcome", {{"welcome", "silent"}}, QStringLiteral("Halcy welcome challenge timed out"), 380, 1400},
      {"welcome without challenge", {{"welcome", "empty"}}, QStringLiteral("Halcy welcome challenge timed out"),
       380, 1400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud.reset();
    cloud.configure(k.script);
    auto hub = makeHub(cloud.url());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(hub->ensureConnected()), k.text);
    EXPECT_GE(clock.elapsed(), k.minMs);
    EXPECT_LE(clock.elapsed(), k.maxMs);
    EXPECT_FALSE(hub->isConnected() && hub->challenge());
    EXPECT_TRUE(drops.isEmpty());
  }

  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  auto hub = makeHub(QStringLiteral("http://127.0.0.1:%1").arg(port));
  EXPECT_TRUE(failureOf(hub->ensureConnected()).startsWith(QStringLiteral("websocket error: ")));
}

TEST_F(HubTest, ExchangesRunOneAfterAnotherAndTimeOut) {
  cloud.configure({{"hello", {{"mode", "silent"}}}, {"register", {{"mode", "silent"}}}});
  auto hub = makeHub(cloud.url());
  runTask(hub->ensureConnected());
  QElapsedTimer clock;
  clock.start();
  auto first = hub->hello({{"n", 1}});
  auto second = hub->hello({{"n", 2}});
  spin(250ms);
  EXPECT_EQ(cloud.eventsFromBridge(QStringLiteral("hello")).size(), 1u);
  EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("Halcy hello timed out"));
  EXPECT_GE(clock.elapsed(), 380);
  ASSERT_TRUE(waitUntil([&] { return cloud.eventsFromBridge(QStringLiteral("hello")).size() == 2u; }));
  EXPECT_EQ(failureOf(std::move(second)), QStringLiteral("Halcy hello timed out"));
  EXPECT_EQ(failureOf(hub->registerPrinter({{"mfg", "bambu"}})), QStringLiteral("Halcy register timed out"));

  // Answered: the step gets the answer's map.
  cloud.configure({{"hello", {{"mode", "answer"}, {"delayMs", 50}, {"response", {{"status", "SUCCESS"}}}}}});
  EXPECT_EQ(runTask(hub->hello(Json::object())), (Json{{"status", "SUCCESS"}}));
  EXPECT_EQ(cloud.connectionCount(), 1);
}

// A reconnect made inside an exchange must not let a later exchange run beside it.
TEST_F(HubTest, RequestChainStaysSerialAcrossAReconnect) {
  cloud.configure({{"hello", {{"mode", "silent"}}}, {"welcomeDelayMs", 150}});
  auto hub = makeHub(cloud.url());
  runTask(hub->ensureConnected());
  cloud.disconnectAll();
  ASSERT_TRUE(waitUntil([&] { return !drops.isEmpty(); }));
  EXPECT_EQ(drops, QStringList{QStringLiteral("io server disconnect")});
  EXPECT_FALSE(hub->challenge());

  auto first = hub->hello({{"n", 1}});  // reconnects: the welcome takes 150 ms
  spin(60ms);
  auto second = hub->hello({{"n", 2}});  // asked while the first one is reconnecting
  spin(300ms);
  EXPECT_EQ(cloud.eventsFromBridge(QStringLiteral("hello")).size(), 1u);
  EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("Halcy hello timed out"));
  EXPECT_EQ(failureOf(std::move(second)), QStringLiteral("Halcy hello timed out"));
  EXPECT_EQ(cloud.eventsFromBridge(QStringLiteral("hello")).size(), 2u);
}

TEST_F(HubTest, UploadAddressAnswersAreMatchedByTypeAndSerial) {
  auto hub = makeHub(cloud.url());
  const QString serial = QStringLiteral("BMBU0001");
  const Json ok = {{"status", "SUCCESS"}, {"type", "printing"}, {"serialNumber", "BMBU0001"}, {"url", "u"}};
  struct Case {
    const char* name;
    Json responses;
    std::optional<Json> result;
    bool immediate;  // ends before the time limit
    QString logLine;
  };
  const std::vector<Case> cases = {
      {"matching answer", Json::array({ok}), ok, true, {}},
      {"other type first", Json::array({{{"status", "SUCCESS"}, {"type", "idle"}}, ok}), ok, true,
       QStringLiteral("[UPLOAD] BMBU0001 getUrl ignored — type mismatch (expected printing, got idle) status=SUCCESS")},
      {"refused without type", Json::array({{{"status", "DENIED"}}}), std::nullopt, true,
       QStringLiteral("[UPLOAD] BMBU0001 getUrl rejected by cloud status=DENIED type=printing jobId=J7")},
      {"success without type", Json::array({{{"status", "SUCCESS"}}}), std::nullopt, false,
       QStringLiteral("getUrl ignored — type mismatch (expected printing, got null) status=SUCCESS")},
      {"other printer's answer",
       Json::array({{{"status", "SUCCESS"}, {"type", "printing"}, {"serialNumber", "BMBU9999"}}}), std::nullopt,
       false, QStringLiteral("[UPLOAD] BMBU0001 getUrl reject — serial mismatch (expected BMBU0001, got BMBU9999)")},
      {"failed status returned unchanged",
       Json::array({{{"status", "QUOTA"}, {"type", "printing"}, {"serialNumber", "BMBU0001"}}}),
       Json{{"status", "QUOTA"}, {"type", "printing"}, {"serialNumber", "BMBU0001"}}, true,
       QStringLiteral("[UPLOAD] BMBU0001 getUrl response status=QUOTA responseSerial=BMBU0001 type=printing")},
      {"no answer", Json(), std::nullopt, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud.configure(k.responses.is_null()
                        ? Json{{"getUrl", {{"mode", "silent"}, {"responses", nullptr}}}}
                        : Json{{"getUrl", {{"mode", "answer"}, {"responses", k.responses}}}});
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    const auto result = runTask(hub->requestUploadUrl(serial, QStringLiteral("printing"), QStringLiteral("J7")));
    EXPECT_EQ(result, k.result);
    if (k.immediate) {
      EXPECT_LT(clock.elapsed(), 350);
    } else {
      EXPECT_GE(clock.elapsed(), 380);
    }
    if (!k.logLine.isEmpty()) {
      EXPECT_TRUE(log.contains(k.logLine)) << log.lines().join(u'\n').toStdString();
    }
  }
  const auto requests = cloud.eventsFromBridge(QStringLiteral("getUrl"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(json::bytes(requests[0]),
            QByteArray(R"({"serialNumber":"BMBU0001","method":"post","type":"printing","jobId":"J7"})"));

  // Without a job id the key is left out; without a cloud, the answer is none.
  cloud.configure({{"getUrl", {{"mode", "answer"}, {"responses", nullptr}}}});
  EXPECT_TRUE(runTask(hub->requestUploadUrl(serial, QStringLiteral("idle"))).has_value());
  EXPECT_EQ(json::bytes(cloud.eventsFromBridge(QStringLiteral("getUrl")).back()),
            QByteArray(R"({"serialNumber":"BMBU0001","method":"post","type":"idle"})"));
  cloud.configure({{"connect", "refuse"}});
  runTask(hub->disconnect());
  EXPECT_EQ(runTask(hub->requestUploadUrl(serial, QStringLiteral("idle"))), std::nullopt);
}

TEST_F(HubTest, CommandsReachTheHandlerOnlyAsMaps) {
  auto hub = makeHub(cloud.url());
  runTask(hub->ensureConnected());
  LogCapture log;
  cloud.emitEvent(QStringLiteral("print"), {{"jobId", "J1"}, {"serialNumber", "BMBU1"}});
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Halcy: no command handler for print")); }));
  EXPECT_FALSE(log.contains(QStringLiteral("Halcy: print file")));

  QStringList seen;
  hub->setCommandHandler([&](const QString& event, const Json& payload) -> QCoro::Task<> {
    seen << event + u':' + QString::fromUtf8(json::bytes(payload));
    if (event == u"pause") throw StateError(QStringLiteral("printer went away"));
    co_return;
  });
  cloud.emitEvent(QStringLiteral("cancel"), "not a map");
  cloud.emitEvent(QStringLiteral("bedclean"), Json::array({1}));
  cloud.emitEvent(QStringLiteral("print"), {{"jobId", "J2"}, {"serialNumber", "BMBU1"}});
  cloud.emitEvent(QStringLiteral("pause"), Json::object());
  cloud.emitEvent(QStringLiteral("sendNextPrintResponse"), Json::object());  // not a command
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
  spin(100ms);
  EXPECT_EQ(seen, (QStringList{QStringLiteral("print:{\"jobId\":\"J2\",\"serialNumber\":\"BMBU1\"}"),
                               QStringLiteral("pause:{}")}));
  EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] Halcy: print file jobId=J2 serial=BMBU1")));
  EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Halcy: pause failed: printer went away")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Halcy command stack: ")));
  EXPECT_EQ(log.count(QStringLiteral("no command handler")), 1);
}

TEST_F(HubTest, DropsAreReportedUntilTheHubIsClosed) {
  auto hub = makeHub(cloud.url());
  runTask(hub->ensureConnected());
  cloud.freeze();
  ASSERT_TRUE(waitUntil([&] { return !drops.isEmpty(); }, 2s));
  cloud.thaw();
  EXPECT_EQ(drops, QStringList{QStringLiteral("ping timeout")});
  EXPECT_FALSE(hub->challenge());

  // The next exchange opens a new socket.
  drops.clear();
  runTask(hub->ensureConnected());
  EXPECT_TRUE(hub->challenge().has_value());
  runTask(hub->disconnect());
  EXPECT_FALSE(hub->hasSocket());
  EXPECT_FALSE(hub->hasCommandHandler());
  cloud.disconnectAll();
  spin(200ms);
  EXPECT_TRUE(drops.isEmpty());
  hub->emitEvent(QStringLiteral("status"), Json::object());  // no socket: nothing happens
}

TEST_F(HubTest, ClosingOrFreeingTheHubEndsWaitingWork) {
  cloud.configure({{"welcome", "silent"}});
  auto hub = makeHub(cloud.url());
  auto connecting = hub->ensureConnected();
  spin(100ms);
  runTask(hub->disconnect());
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(failureOf(std::move(connecting)), QStringLiteral("Halcy welcome completer missing"));
  EXPECT_LT(clock.elapsed(), 200);

  cloud.configure({{"welcome", "send"}, {"hello", {{"mode", "silent"}}}});
  auto waiting = hub->hello(Json::object());
  auto queued = hub->hello(Json::object());
  spin(100ms);
  hub.reset();
  EXPECT_THROW(runTask(std::move(waiting)), OwnerGone);
  EXPECT_THROW(runTask(std::move(queued)), OwnerGone);

  // An upload-address request the cloud never answers ends with its socket, closed or
  // freed, instead of running out its limit (which held a stopping bridge up).
  cloud.configure({{"hello", {{"mode", "answer"}}}, {"getUrl", {{"mode", "silent"}, {"responses", nullptr}}}});
  for (const bool freeIt : {false, true}) {
    SCOPED_TRACE(freeIt ? "freed" : "closed");
    auto timings = shrunkHubTimings();
    timings.uploadUrlTimeout = 10s;
    auto urlHub = std::make_unique<HalcyCloudHub>(account(cloud.url()), nullptr, timings);
    runTask(urlHub->ensureConnected());
    const size_t asked = cloud.eventsFromBridge(QStringLiteral("getUrl")).size();
    auto asking = urlHub->requestUploadUrl(QStringLiteral("BMBU0001"), QStringLiteral("idle"));
    ASSERT_TRUE(waitUntil([&] { return cloud.eventsFromBridge(QStringLiteral("getUrl")).size() == asked + 1; }));
    clock.restart();
    if (freeIt) {
      urlHub.reset();
    } else {
      runTask(urlHub->disconnect());
    }
    EXPECT_EQ(runTask(std::move(asking)), std::nullopt);
    EXPECT_LT(clock.elapsed(), 1000);
  }
}

// The session drops its hub from inside the disconnect callback.
TEST_F(HubTest, TheHubMayBeFreedFromItsDisconnectCallback) {
  std::unique_ptr<HalcyCloudHub> hub;
  bool told = false;
  hub = std::make_unique<HalcyCloudHub>(
      account(cloud.url()),
      [&](const std::optional<QString>&) {
        told = true;
        hub.reset();
      },
      shrunkHubTimings());
  runTask(hub->ensureConnected());
  cloud.sendRaw(QStringLiteral("4x"));  // parse error: the socket drops
  ASSERT_TRUE(waitUntil([&] { return told; }));
  EXPECT_FALSE(hub);
  spin(50ms);
}
