#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "cc2_client_recorder.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/printer_errors.h"
#include "support/elegoo_cc2_peers.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

// mosquitto with the fake printer on 127.0.5.10, scripted brokers on 127.0.5.11, nothing
// on 127.0.5.12.
namespace {

const QString printerAddress = QStringLiteral("127.0.5.10");
const QString fakeAddress = QStringLiteral("127.0.5.11");
const QString deadAddress = QStringLiteral("127.0.5.12");
const QString serial = QStringLiteral("CC2SN0000000001");
const QString accessCode = QStringLiteral("cc2code1");

ElegooCc2Timings fastTimings() {
  ElegooCc2Timings t;
  t.mqtt.keepAlive = 1000ms;
  t.mqtt.pingResponseLimit = 3000ms;
  t.mqtt.connackTimeout = 300ms;
  t.mqtt.socketConnectTimeout = 1000ms;
  t.registrationWait = 400ms;
  t.pingInterval = 100ms;
  t.pollInterval = 200ms;
  t.reconnectInitial = 40ms;
  t.reconnectMax = 1200ms;
  t.startPrintWait = 300ms;
  t.canvasWait = 300ms;
  return t;
}

using Recorder = Cc2ClientRecorder;

std::unique_ptr<ElegooCc2Client> makeClient(Recorder* recorder = nullptr, const QString& host = printerAddress,
                                            const QString& code = accessCode, ElegooCc2Timings timings = fastTimings(),
                                            const Clock& clock = Clock::system(), const QString& sn = serial) {
  return std::make_unique<ElegooCc2Client>(code, host, [] { return QStringLiteral("PRN"); }, sn,
                                           recorder ? recorder->callbacks() : ElegooCc2Client::Callbacks{}, timings,
                                           clock);
}

FakeCc2Printer::Options printerOptions() {
  FakeCc2Printer::Options o;
  o.address = printerAddress;
  o.serial = serial;
  o.accessCode = accessCode;
  return o;
}

class ElegooCc2ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = new MosquittoBroker({printerAddress, 1883, false, QStringLiteral("elegoo"), accessCode});
    broker->start();
  }
  static void TearDownTestSuite() {
    delete broker;
    broker = nullptr;
  }
  void SetUp() override {
    printer = std::make_unique<FakeCc2Printer>(printerOptions());
    printer->start();
  }
  void TearDown() override {
    printer.reset();
    spin(20ms);
  }
  static MosquittoBroker* broker;
  std::unique_ptr<FakeCc2Printer> printer;
};
MosquittoBroker* ElegooCc2ClientTest::broker = nullptr;

// A scripted broker that also answers the registration, the way the printer would.
struct RegisteringBroker {
  FakeMqttBroker broker{fakeAddress, 1883};
  QString registrationAnswer = QStringLiteral("ok");
  // Right after the registration answer, a packet that breaks the protocol.
  bool breakAfterRegistration = false;
  QStringList subscriptions;
  RegisteringBroker() {
    broker.onPacket = [this](QTcpSocket*, const MqttPacket& packet) {
      if (packet.type() == 8) {
        const int length = (static_cast<quint8>(packet.body[2]) << 8) | static_cast<quint8>(packet.body[3]);
        subscriptions << QString::fromUtf8(packet.body.mid(4, length));
      }
      if (packet.type() != 3) return;
      const int length = (static_cast<quint8>(packet.body[0]) << 8) | static_cast<quint8>(packet.body[1]);
      const QString topic = QString::fromUtf8(packet.body.mid(2, length));
      if (!topic.endsWith(QStringLiteral("/api_register"))) return;
      const Json hello = Json::parse(packet.body.mid(2 + length).toStdString());
      broker.publish(QStringLiteral("elegoo/") + serial + QLatin1Char('/') + json::qstr(hello["request_id"]) +
                         QStringLiteral("/register_response"),
                     json::bytes(Json{{"error", json::str(registrationAnswer)}}));
      if (breakAfterRegistration) broker.sendRaw(QByteArray("\x00\x00", 2));
    };
  }
};

}  // namespace

TEST(ElegooCc2ClientTimings, DefaultsAreTheLinkValues) {
  const ElegooCc2Timings t;
  EXPECT_EQ(t.mqtt.keepAlive, 30s);
  EXPECT_EQ(t.mqtt.pingResponseLimit, 90s);
  EXPECT_EQ(t.mqtt.connackTimeout, 5s);
  EXPECT_EQ(t.registrationWait, 10s);
  EXPECT_EQ(t.pingInterval, 10s);
  EXPECT_EQ(t.pollInterval, 20s);
  EXPECT_EQ(t.reconnectInitial, 2s);
  EXPECT_EQ(t.reconnectMax, 60s);
  EXPECT_EQ(t.reachableFor, 180s);
  EXPECT_EQ(t.startPrintWait, 10s);
  EXPECT_EQ(t.canvasWait, 5s);
  EXPECT_EQ(ElegooCc2Client::port, 1883);
  EXPECT_EQ(ElegooCc2Client::userName, QStringLiteral("elegoo"));
}

TEST_F(ElegooCc2ClientTest, RegistersThenAsksForAttributesStatusBoxAndCamera) {
  printer->options().canvasInfo = Json::parse(R"({"canvas_list": [{"canvas_id": 0, "connected": 1, "tray_list": [
      {"tray_id": 0, "status": 1, "filament_type": "PLA Seidenglanz Grün", "filament_color": "#00ff00"}]}]})");
  printer->status["machine_status"]["status"] = 1;
  Recorder rec;
  LogCapture log;
  auto client = makeClient(&rec);
  runTask(client->connect());
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(client->isLanConnected());
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 connected PRN (127.0.5.10:1883)")));
  EXPECT_TRUE(client->clientId().contains(QRegularExpression(QStringLiteral("^halcy[0-9a-f]{15,}$"))))
      << client->clientId().toStdString();
  EXPECT_TRUE(client->requestId().startsWith(QStringLiteral("req")));

  ASSERT_EQ(printer->registrations.size(), 1);
  EXPECT_EQ(json::bytes(printer->registrations[0]),
            QStringLiteral(R"({"client_id":"%1","request_id":"%2"})").arg(client->clientId(), client->requestId()).toUtf8());
  ASSERT_TRUE(waitUntil([&] { return printer->requests.size() >= 4; }));
  QStringList sent;
  for (int i = 0; i < 4; ++i) sent << QString::fromUtf8(json::bytes(printer->requests[i].json));
  EXPECT_EQ(sent, (QStringList{QStringLiteral(R"({"id":1,"method":1001,"params":{}})"),
                               QStringLiteral(R"({"id":2,"method":1002,"params":{}})"),
                               QStringLiteral(R"({"id":3,"method":2005,"params":{}})"),
                               QStringLiteral(R"({"id":4,"method":1042,"params":{"enable":true}})")}));
  EXPECT_EQ(printer->requests[0].topic, QStringLiteral("elegoo/%1/%2/api_request").arg(serial, client->clientId()));

  ASSERT_TRUE(waitUntil([&] { return !rec.snapshots.isEmpty() && client->canvas && !rec.firmware.isEmpty(); }));
  EXPECT_EQ(rec.models, QStringList{QStringLiteral("Centauri Carbon 2")});
  EXPECT_EQ(rec.firmware, QStringList{QStringLiteral("01.03.02.25")});
  EXPECT_EQ(client->firmwareVersion, QStringLiteral("01.03.02.25"));
  EXPECT_EQ(rec.snapshots.first().status, 1);
  // Payloads are UTF-8: the filament name arrives as the printer wrote it.
  ASSERT_EQ(client->canvas->trays.size(), 1);
  EXPECT_EQ(client->canvas->trays[0].trayType(), QStringLiteral("PLA Seidenglanz Grün"));

  // PING every ping interval, status and box every poll interval, ids never repeat.
  ASSERT_TRUE(waitUntil([&] { return printer->requestsOf(2005).size() >= 3; }));
  int pings = 0;
  QList<qint64> ids;
  for (const auto& r : printer->requests) {
    if (r.json == Json{{"type", "PING"}}) ++pings;
    if (r.json.contains("id")) ids << r.json["id"].get<qint64>();
  }
  EXPECT_GE(pings, 3);
  for (int i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_EQ(printer->requestsOf(1002).size(), printer->requestsOf(2005).size());

  runTask(client->disconnect());
  EXPECT_FALSE(client->isConnected());
  const int count = printer->requests.size();
  spin(300ms);
  EXPECT_EQ(printer->requests.size(), count);  // no timer runs after disconnect
}

TEST(ElegooCc2Client, SubscribesRegistrationStatusAndRepliesInThisOrder) {
  RegisteringBroker fake;
  auto client = makeClient(nullptr, fakeAddress);
  runTask(client->connect());
  EXPECT_EQ(fake.subscriptions,
            (QStringList{QStringLiteral("elegoo/%1/%2/register_response").arg(serial, client->requestId()),
                         QStringLiteral("elegoo/%1/api_status").arg(serial),
                         QStringLiteral("elegoo/%1/%2/api_response").arg(serial, client->clientId())}));
  runTask(client->disconnect());
}

TEST(ElegooCc2Client, RegistrationAnswers) {
  struct Case {
    std::optional<QString> answer;  // none: the printer stays silent
    QString failure;                // empty: registered
  } cases[] = {
      {QStringLiteral("ok"), {}},
      {QStringLiteral("OK"), QStringLiteral("Printer refused registration: OK")},
      {QString(), QStringLiteral("Printer refused registration: ")},
      {QStringLiteral("error: too many clients (4)"),
       QStringLiteral("The printer already has too many connections. Close Elegoo Slicer or the Elegoo app on other "
                      "devices, then retry.")},
      {std::nullopt, QStringLiteral("Printer accepted the login but never answered registration")},
  };
  MosquittoBroker broker({printerAddress, 1883, false, QStringLiteral("elegoo"), accessCode});
  broker.start();
  for (const Case& c : cases) {
    FakeCc2Printer::Options options = printerOptions();
    options.registrationAnswer = c.answer;
    FakeCc2Printer printer(options);
    printer.start();
    auto client = makeClient();
    EXPECT_EQ(failureOf(client->connect()), c.failure);
    EXPECT_EQ(client->isConnected(), c.failure.isEmpty());
    if (!c.failure.isEmpty()) {
      EXPECT_EQ(client->mqtt(), nullptr);  // torn down
      EXPECT_FALSE(client->reconnectPending());
    }
    runTask(client->disconnect());
  }
}

TEST(ElegooCc2Client, LoginFailures) {
  MosquittoBroker broker({printerAddress, 1883, false, QStringLiteral("elegoo"), accessCode});
  broker.start();
  // mosquitto answers a wrong password with code 5.
  {
    LogCapture log;
    auto client = makeClient(nullptr, printerAddress, QStringLiteral("wrong"));
    try {
      runTask(client->connect());
      FAIL() << "connect succeeded";
    } catch (const ElegooCc2AccessCodeRejected& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Printer rejected the access code (MQTT notAuthorized)"));
      EXPECT_EQ(e.returnCode(), 5);
    }
    EXPECT_TRUE(client->accessCodeRejected);
    EXPECT_FALSE(client->reconnectPending());
    EXPECT_EQ(failureOf(client->connect()), QStringLiteral("Printer rejected the access code (MQTT notAuthorized)"));
    const QString line = QStringLiteral(
        "Elegoo CC2 PRN rejected the access code at 127.0.5.10. Read the current code on the printer (Settings → LAN "
        "Only Mode).");
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")), QStringList{line});
    EXPECT_FALSE(log.contains(accessCode));
  }

  struct Case {
    std::optional<int> connack;
    QString failure;
  } cases[] = {
      {4, QStringLiteral("Printer rejected the access code (MQTT badUsernameOrPassword)")},
      {3, QStringLiteral("MQTT login refused (brokerUnavailable, return code 3)")},
      {std::nullopt, QStringLiteral("no CONNACK from 127.0.5.11:1883 within 0.3 s")},
  };
  for (const Case& c : cases) {
    FakeMqttBroker fake(fakeAddress, 1883);
    fake.script.connackCode = c.connack;
    auto client = makeClient(nullptr, fakeAddress);
    EXPECT_EQ(failureOf(client->connect()), c.failure);
    EXPECT_EQ(client->accessCodeRejected, c.connack == 4);
  }
  auto client = makeClient(nullptr, deadAddress);
  try {
    runTask(client->connect());
    FAIL() << "connect succeeded";
  } catch (const MqttSocketError&) {
  }
}

TEST(ElegooCc2Client, ASuccessfulLoginClearsTheRejectionQuietly) {
  RegisteringBroker fake;
  fake.broker.script.connackCode = 5;
  LogCapture log;
  auto client = makeClient(nullptr, fakeAddress);
  EXPECT_FALSE(failureOf(client->connect()).isEmpty());
  EXPECT_TRUE(client->accessCodeRejected);
  fake.broker.script.connackCode = 0;
  runTask(client->connect());
  EXPECT_FALSE(client->accessCodeRejected);
  EXPECT_EQ(log.messages(QStringLiteral("ERROR")).size(), 1);
  runTask(client->disconnect());
}

TEST(ElegooCc2Client, ASerialThatWouldBeATopicWildcardIsRefused) {
  RegisteringBroker fake;
  for (const QString& sn : {QStringLiteral("SN+1"), QStringLiteral("SN#"), QStringLiteral("a/b")}) {
    auto client = makeClient(nullptr, fakeAddress, accessCode, fastTimings(), Clock::system(), sn);
    EXPECT_FALSE(failureOf(client->connect()).isEmpty()) << sn.toStdString();
  }
  EXPECT_EQ(fake.broker.count(8), 0);  // nothing was subscribed
}

TEST(ElegooCc2Client, ReconnectBacksOffAndResetsAfterSuccess) {
  RegisteringBroker fake;
  QElapsedTimer clock;
  clock.start();
  QList<qint64> attempts;
  fake.broker.onConnection = [&] { attempts << clock.elapsed(); };
  LogCapture log;
  auto client = makeClient(nullptr, fakeAddress);
  runTask(client->connect());

  // Lost, then refused seven times: the waits double from 40 ms up to 1200 ms.
  fake.broker.script.connackCode = 3;
  attempts.clear();
  const qint64 lostAt = clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return attempts.size() >= 8; }, 10s));
  const qint64 expected[] = {40, 80, 160, 320, 640, 1200, 1200};
  qint64 previous = lostAt;
  for (int i = 0; i < 7; ++i) {
    const qint64 gap = attempts[i] - previous;
    EXPECT_GE(gap, expected[i] - 5) << "attempt " << i;
    EXPECT_LT(gap, expected[i] + 400) << "attempt " << i;
    previous = attempts[i];
  }
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 connection to 127.0.5.11 lost — reconnecting")));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 reconnect to 127.0.5.11 failed (MQTT login refused "
                                          "(brokerUnavailable, return code 3)) — retrying in 1s")));

  // Accepted again: registered, and the next loss waits the first delay again.
  fake.broker.script.connackCode = 0;
  ASSERT_TRUE(waitUntil([&] { return client->isConnected() && client->reconnectDelay() == 40ms; }, 5s));
  attempts.clear();
  const qint64 secondLoss = clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return !attempts.isEmpty(); }, 5s));
  EXPECT_LT(attempts[0] - secondLoss, 400);
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, 5s));

  // disconnect ends everything, a pending reconnect included.
  fake.broker.script.connackCode = 3;
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return client->reconnectPending(); }, 5s));
  runTask(client->disconnect());
  EXPECT_FALSE(client->reconnectPending());
  const int count = attempts.size();
  spin(300ms);
  EXPECT_EQ(attempts.size(), count);
}

// A printer that breaks the protocol right after every registration: each session
// ends as it begins, and the next attempt backs off as after a failed connect instead
// of coming at once.
TEST(ElegooCc2Client, ASessionBrokenByProtocolBacksOffLikeAFailedConnect) {
  RegisteringBroker fake;
  QElapsedTimer clock;
  clock.start();
  QList<qint64> attempts;
  fake.broker.onConnection = [&] { attempts << clock.elapsed(); };
  fake.breakAfterRegistration = true;
  LogCapture log;
  auto client = makeClient(nullptr, fakeAddress);
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return attempts.size() >= 7; }, 10s));
  const qint64 expected[] = {40, 80, 160, 320, 640, 1200};
  for (int i = 0; i < 6; ++i) {
    const qint64 gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, expected[i] - 5) << "attempt " << i;
    EXPECT_LT(gap, expected[i] + 400) << "attempt " << i;
  }
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 PRN broke the protocol (protocol error: unexpected packet type 0) "
                                          "— reconnecting in 0s")));

  // Once the printer behaves, an ordinary loss waits the first delay again.
  fake.breakAfterRegistration = false;
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, 5s));
  spin(100ms);
  const int before = static_cast<int>(attempts.size());
  const qint64 lostAt = clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return attempts.size() > before; }, 5s));
  EXPECT_LT(attempts[before] - lostAt, 40 + 400);
  runTask(client->disconnect());
}

TEST(ElegooCc2Client, TheOwnersConnectEndsARunningReconnect) {
  RegisteringBroker fake;
  auto client = makeClient(nullptr, fakeAddress);
  runTask(client->connect());
  // The reconnect after the loss hangs in its registration wait.
  fake.registrationAnswer = QStringLiteral("busy");
  fake.broker.script.connackCode = std::nullopt;
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return client->mqtt() != nullptr && !client->isConnected(); }, 5s));
  fake.broker.script.connackCode = 0;
  fake.registrationAnswer = QStringLiteral("ok");
  runTask(client->connect());
  ASSERT_TRUE(client->isConnected());
  const QString id = client->clientId();
  const int connections = fake.broker.connections();
  spin(1500ms);
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->clientId(), id);
  EXPECT_EQ(fake.broker.connections(), connections);
  EXPECT_FALSE(client->reconnectPending());
  runTask(client->disconnect());
}

TEST(ElegooCc2Client, ReachableForAWhileAfterTheLastMessage) {
  RegisteringBroker fake;
  ManualClock clock;
  ElegooCc2Timings timings = fastTimings();
  timings.reconnectInitial = 60s;  // keep the reconnect out of the way
  auto client = makeClient(nullptr, fakeAddress, accessCode, timings, clock);
  runTask(client->connect());
  fake.broker.publish(client->statusTopic(), "\xff not even UTF-8");
  ASSERT_TRUE(waitUntil([&] { return fake.broker.count(3) >= 5; }));
  spin(50ms);
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
  EXPECT_TRUE(client->isLanConnected());
  clock.advance(179s);
  EXPECT_TRUE(client->isLanConnected());
  clock.advance(1s);
  EXPECT_FALSE(client->isLanConnected());
  runTask(client->disconnect());
}

// Reachability is told when it changes: once the last message is too old while the
// link stays down, and at the next login; a quick reconnect tells nothing.
TEST(ElegooCc2Client, TellsWhenThePrinterStopsCountingAsReachable) {
  RegisteringBroker fake;
  Recorder recorder;
  ElegooCc2Timings timings = fastTimings();
  timings.reachableFor = 1s;
  auto client = makeClient(&recorder, fakeAddress, accessCode, timings);
  runTask(client->connect());
  EXPECT_TRUE(recorder.reachable.isEmpty());

  // Lost and back at once: reachable all along.
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
  spin(1200ms);
  EXPECT_TRUE(recorder.reachable.isEmpty());

  // Lost for good: unreachable once its last message is 1 s old, not before.
  LogCapture log;
  fake.broker.script.connackCode = 3;
  fake.broker.publish(client->statusTopic(), R"({"extruder": {"temperature": 25}})");
  ASSERT_TRUE(waitUntil([&] { return !recorder.snapshots.isEmpty(); }));
  QElapsedTimer sinceLastMessage;
  sinceLastMessage.start();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
  EXPECT_TRUE(client->isLanConnected());
  ASSERT_TRUE(waitUntil([&] { return !recorder.reachable.isEmpty(); }, 5s));
  EXPECT_GE(sinceLastMessage.elapsed(), 950);
  EXPECT_EQ(recorder.reachable, QList<bool>{false});
  EXPECT_FALSE(client->isLanConnected());
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 PRN offline — no message for 1s")));

  // The next login makes it reachable again.
  fake.broker.script.connackCode = 0;
  ASSERT_TRUE(waitUntil([&] { return recorder.reachable.size() == 2; }, 5s));
  EXPECT_EQ(recorder.reachable, (QList<bool>{false, true}));
  runTask(client->disconnect());
}

TEST_F(ElegooCc2ClientTest, RequestsThatWait) {
  auto client = makeClient();
  EXPECT_EQ(failureOf(client->requestAndWait(2005, Json::object(), 1s)), QStringLiteral("The printer is not connected"));
  runTask(client->connect());

  // The printer does not answer in time; its late answer still counts as a box reading.
  printer->options().canvasInfo = Json::parse(R"({"canvas_list": []})");
  printer->answerRequests = false;
  EXPECT_EQ(failureOf(client->readCanvas()), QStringLiteral("The printer did not answer method 2005"));
  printer->answerRequests = true;
  ASSERT_TRUE(waitUntil([&] { return client->canvas.has_value(); }));

  const std::optional<ElegooCanvas> reading = runTask(client->readCanvas());
  EXPECT_EQ(reading, ElegooCanvas::empty());

  // Torn down while waiting.
  printer->answerRequests = false;
  auto waiting = client->requestAndWait(1002, Json::object(), 5s);
  QTimer::singleShot(50ms, client.get(), [&] { runDetached(client->disconnect()); });
  EXPECT_EQ(failureOf(std::move(waiting)), QStringLiteral("connection closed"));
}

TEST_F(ElegooCc2ClientTest, StartPrint) {
  EXPECT_EQ(json::bytes(ElegooCc2Client::startPrintParams(QStringLiteral("Würfel+1.gcode"), {{0, 2}, {1, 0}})),
            QByteArray(R"({"storage_media":"local","filename":"Würfel+1.gcode","config":{"delay_video":false,)"
                       R"("printer_check":true,"print_layout":"A","bedlevel_force":false,"slot_map":[)"
                       R"({"t":0,"canvas_id":0,"tray_id":2},{"t":1,"canvas_id":0,"tray_id":0}]}})"));
  EXPECT_EQ(json::bytes(ElegooCc2Client::startPrintParams(QStringLiteral("a.gcode"), {}))
                .contains(R"("slot_map":[])"),
            true);

  auto client = makeClient();
  runTask(client->connect());
  runTask(client->startPrint(QStringLiteral("Würfel.gcode"), {}));
  const auto starts = printer->requestsOf(1020);
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0].json["params"]["filename"], "Würfel.gcode");

  printer->options().startErrorCode = 1009;
  EXPECT_EQ(failureOf(client->startPrint(QStringLiteral("a.gcode"), {})),
            QStringLiteral("The Centauri Carbon 2 did not start the print: the printer is busy (1009)"));

  // An answer after the limit: the job was given up, the printer says it started.
  LogCapture log;
  printer->options().startErrorCode = 0;
  printer->answerRequests = false;
  EXPECT_EQ(failureOf(client->startPrint(QStringLiteral("a.gcode"), {})),
            QStringLiteral("The printer did not answer method 1020"));
  const Json late = printer->requestsOf(1020).last().json;
  printer->answerRequests = true;
  MqttClient::Options lateOptions;
  lateOptions.host = printerAddress;
  lateOptions.clientId = QStringLiteral("late");
  lateOptions.userName = QStringLiteral("elegoo");
  lateOptions.password = accessCode;
  MqttClient answer(lateOptions);
  runTask(answer.connect());
  answer.publish(client->responseTopic(), json::bytes(Json{{"id", late["id"]}, {"method", 1020}, {"result", {{"error_code", 0}}}}));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("answered the print start after the time limit")); }));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 PRN answered the print start after the time limit (error_code=0) — "
                                          "the job was already reported canceled")));
  runTask(answer.disconnect());
  runTask(client->disconnect());
}

TEST_F(ElegooCc2ClientTest, JobCommandsFailWhenTheyCannotBeSent) {
  LogCapture log;
  auto client = makeClient();
  for (auto command : {&ElegooCc2Client::pause, &ElegooCc2Client::resume, &ElegooCc2Client::stop}) {
    EXPECT_THROW((client.get()->*command)(), StateError);
  }
  EXPECT_EQ(log.count(QStringLiteral("dropped — not connected")), 3);
  runTask(client->connect());
  client->pause();
  client->resume();
  client->stop();
  ASSERT_TRUE(waitUntil([&] { return !printer->requestsOf(1022).isEmpty(); }));
  EXPECT_EQ(printer->requestsOf(1021).size(), 1);
  EXPECT_EQ(printer->requestsOf(1023).size(), 1);
  runTask(client->disconnect());
}

TEST_F(ElegooCc2ClientTest, APartialPushAfterAReconnectDoesNotReadAsIdle) {
  printer->push(Json::parse(R"({"machine_status": {"status": 2, "sub_status": 2075, "progress": 40},
                                "print_status": {"state": "printing", "current_layer": 2}})"));
  auto client = makeClient();
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot() && client->lastSnapshot()->status == 2; }));

  // The link drops; after the reconnect the printer pushes temperatures before it
  // answers the status request.
  printer->answerRequests = false;
  const QString firstId = client->clientId();
  client->mqtt()->abort();
  ASSERT_TRUE(waitUntil([&] { return client->isConnected() && client->clientId() != firstId; }, 5s));
  EXPECT_TRUE(client->accumulated().empty());
  printer->push(Json::parse(R"({"extruder": {"temperature": 218}})"));
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->nozzleTemp == 218.0; }));
  EXPECT_EQ(ElegooCc2StatusMapper::statusCode(*client->effectiveSnapshot()), CloudStatus::printing);
  // Once the printer reports its machine state again, that counts.
  printer->push(Json::parse(R"({"machine_status": {"status": 1, "sub_status": 0}})"));
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->status == 1; }));
  EXPECT_EQ(ElegooCc2StatusMapper::statusCode(*client->effectiveSnapshot()), CloudStatus::idle);
  runTask(client->disconnect());
}

TEST(ElegooCc2Error, Texts) {
  const std::pair<Json, const char*> cases[] = {
      {1000, "the printer rejected the access code (1000)"},
      {1003, "the printer rejected the request parameters (1003)"},
      {1009, "the printer is busy (1009)"},
      {1010, "the printer is not printing (1010)"},
      {1021, "the printer could not find the uploaded file (1021)"},
      {1026, "the printer has no bed-leveling data (1026)"},
      {7, "printer error 7"},
      {nullptr, "printer error null"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ElegooCc2Error::describe(code), QString::fromUtf8(text));
}

// Publishes no printer sends, over the real broker: one over the limits is refused
// with one WARN naming the printer, one that would grow the held status past its bound
// is dropped whole; the link stays up and the next real push is read.
TEST_F(ElegooCc2ClientTest, HostilePublishesAreBoundedAndTheLinkGoesOn) {
  Recorder recorder;
  auto client = makeClient(&recorder);
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot().has_value(); }));
  LogCapture log;

  MqttClient::Options options;
  options.host = printerAddress;
  options.clientId = QStringLiteral("hostile");
  options.userName = QStringLiteral("elegoo");
  options.password = accessCode;
  MqttClient hostile(options);
  runTask(hostile.connect());

  QByteArray manyKeys = R"({"extruder":{)";
  for (int i = 0; i < 20000; ++i) manyKeys += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
  manyKeys += "}}";
  const QByteArray payloads[] = {
      R"({"extruder":{"temperature":)" + QByteArray(11000, '[') + "1" + QByteArray(11000, ']') + "}}",
      manyKeys,
  };
  double temperature = 150.0;
  for (const QByteArray& payload : payloads) {
    ASSERT_TRUE(hostile.publish(QStringLiteral("elegoo/") + serial + QStringLiteral("/api_status"), payload));
    temperature += 1.0;
    printer->push(Json{{"extruder", {{"temperature", temperature}}}});
    ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->nozzleTemp == temperature; }))
        << payload.left(40).toStdString();
  }
  // Not UTF-8 (after a NUL, where JSON reading stops): dropped.
  ASSERT_TRUE(hostile.publish(QStringLiteral("elegoo/") + serial + QStringLiteral("/api_status"),
                              QByteArray("{\"extruder\":{\"temperature\":999}}\0\xff", 34)));
  printer->push(Json{{"extruder", {{"temperature", 170.0}}}});
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->nozzleTemp == 170.0; }));
  for (const ElegooCc2Snapshot& snapshot : recorder.snapshots) EXPECT_NE(snapshot.nozzleTemp, 999.0);
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("Elegoo CC2 PRN message refused: nested deeper than 64 levels"),
                         QStringLiteral("Elegoo CC2 PRN message refused: the status would hold more than 10000 values")}));
  EXPECT_LT(json::valueCount(client->accumulated(), 100000), 100);
  EXPECT_TRUE(client->isConnected());
  runTask(hostile.disconnect());
  runTask(client->disconnect());
}
