#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "bambu_printer_simulator.h"
#include "core/logger.h"
#include "halcy/halcy_status_maps.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

// mosquitto and the printer simulator on 127.0.1.10, scripted brokers on 127.0.1.11,
// briefly a second mosquitto (another password) in place of the first.
namespace {

const QString brokerAddress = QStringLiteral("127.0.1.10");
const QString fakeAddress = QStringLiteral("127.0.1.11");
const QString serial = QStringLiteral("01S00C123456789");
const QString accessCode = QStringLiteral("12345678");

BambuMqttTimings fastTimings() {
  BambuMqttTimings t;
  t.mqtt.keepAlive = std::chrono::milliseconds(1000);
  t.mqtt.pingResponseLimit = std::chrono::milliseconds(3000);
  t.mqtt.connackTimeout = std::chrono::milliseconds(300);
  t.mqtt.socketConnectTimeout = std::chrono::milliseconds(1000);
  t.reconnectInitial = std::chrono::milliseconds(40);
  t.reconnectMax = std::chrono::milliseconds(1200);
  t.pushAllInterval = std::chrono::milliseconds(300);
  t.staleAfter = std::chrono::milliseconds(600);
  t.terminalRefreshInterval = std::chrono::milliseconds(150);
  t.devMode.probeDelay = std::chrono::milliseconds(300);
  t.devMode.probeTimeout = std::chrono::milliseconds(500);
  t.startWatchInterval = std::chrono::milliseconds(50);
  t.startWatchChecks = 40;
  return t;
}

struct Recorder {
  QList<BambuPrinterSnapshot> snapshots;
  QStringList firmware;
  QStringList models;
  QList<std::optional<bool>> devModes;
  QList<bool> rejected;

  BambuMqttClient::Callbacks callbacks() {
    BambuMqttClient::Callbacks c;
    c.logLabel = [] { return std::optional<QString>(QStringLiteral("PRN1")); };
    c.onSnapshot = [this](const BambuPrinterSnapshot& s) { snapshots << s; };
    c.onFirmwareDetected = [this](const QString& v) { firmware << v; };
    c.onModelDetected = [this](const QString& v) { models << v; };
    c.onDeveloperModeChanged = [this](std::optional<bool> v) { devModes << v; };
    c.onAccessCodeRejectedChanged = [this](bool v) { rejected << v; };
    return c;
  }
};

std::unique_ptr<BambuMqttClient> makeClient(Recorder& recorder, const QString& host = brokerAddress,
                                            BambuMqttTimings timings = fastTimings(),
                                            const QString& code = accessCode) {
  return std::make_unique<BambuMqttClient>(host, serial, code, QStringLiteral("X1C"), recorder.callbacks(), timings);
}

BambuPrinterSimulator::Options simOptions(bool reportsFun = true, bool developerMode = true) {
  BambuPrinterSimulator::Options o;
  o.brokerHost = brokerAddress;
  o.serial = serial;
  o.password = accessCode;
  o.reportsFun = reportsFun;
  o.developerMode = developerMode;
  return o;
}

QString text(const BambuPrinterSimulator::Request& r) { return QString::fromUtf8(r.payload); }

class BambuLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = new MosquittoBroker({brokerAddress, 8883, true, QStringLiteral("bblp"), accessCode});
    broker->start();
  }
  static void TearDownTestSuite() {
    delete broker;
    broker = nullptr;
  }
  void TearDown() override { spin(std::chrono::milliseconds(20)); }
  static MosquittoBroker* broker;
};
MosquittoBroker* BambuLinkTest::broker = nullptr;

// A scripted TLS broker, since printers speak TLS only.
struct TlsFake {
  QTemporaryDir dir;
  TestCertificate cert = makeTestCertificate(dir.path());
  FakeMqttBroker broker{fakeAddress, 8883, cert.serverConfiguration()};
};

}  // namespace

TEST(BambuLinkTimings, DefaultsAreTheLinkValues) {
  const BambuMqttTimings t;
  EXPECT_EQ(t.mqtt.keepAlive, std::chrono::seconds(30));
  EXPECT_EQ(t.mqtt.pingResponseLimit, std::chrono::seconds(90));
  EXPECT_EQ(t.mqtt.connackTimeout, std::chrono::seconds(5));
  EXPECT_EQ(t.reconnectInitial, std::chrono::seconds(2));
  EXPECT_EQ(t.reconnectMax, std::chrono::seconds(60));
  EXPECT_EQ(t.pushAllInterval, std::chrono::seconds(30));
  EXPECT_EQ(t.staleAfter, std::chrono::seconds(90));
  EXPECT_EQ(t.terminalRefreshInterval, std::chrono::seconds(15));
  EXPECT_EQ(t.subscribeSettle, std::chrono::milliseconds(150));
  EXPECT_EQ(t.startWatchInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(t.startWatchChecks, 240);
  EXPECT_EQ(BambuMqttClient::port, 8883);
}

TEST_F(BambuLinkTest, ConnectsAndAsksForFullPushesAfterTheSubscription) {
  BambuPrinterSimulator sim(simOptions());
  sim.start();
  Recorder rec;
  auto client = makeClient(rec);
  const qint64 before = sim.elapsed();
  runTask(client->connect());
  EXPECT_TRUE(client->isConnected());
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() >= 3; }));
  EXPECT_EQ(text(sim.requests[0]),
            QStringLiteral(R"({"pushing":{"sequence_id":"1000","command":"pushall","version":1,"push_target":1}})"));
  EXPECT_EQ(text(sim.requests[1]), QStringLiteral(R"({"print":{"command":"push_status","sequence_id":"1001"}})"));
  EXPECT_EQ(text(sim.requests[2]), QStringLiteral(R"({"info":{"command":"get_version","sequence_id":"1002"}})"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim.requests[i].qos, 1);
  EXPECT_GE(sim.requests[0].at - before, 150);

  ASSERT_TRUE(waitUntil([&] { return !rec.snapshots.isEmpty() && !rec.firmware.isEmpty() && !rec.models.isEmpty(); }));
  EXPECT_EQ(rec.firmware, QStringList{QStringLiteral("01.08.05.00")});
  EXPECT_EQ(rec.models.first(), QStringLiteral("BL-P001"));
  EXPECT_EQ(client->lastSnapshot()->gcodeState, QStringLiteral("IDLE"));
  EXPECT_EQ(client->lastSnapshot()->trays.size(), 5u);
  EXPECT_GT(client->messageCount(), 0);
  EXPECT_EQ(rec.devModes, (QList<std::optional<bool>>{true}));  // "fun" with the bit clear

  // And again every push interval.
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() >= 6; }));
  EXPECT_EQ(text(sim.requests[3]),
            QStringLiteral(R"({"pushing":{"sequence_id":"1003","command":"pushall","version":1,"push_target":1}})"));
  EXPECT_GE(sim.requests[3].at - sim.requests[0].at, 240);  // measured on arrival: the first may come late
  EXPECT_LE(sim.requests[3].at - sim.requests[0].at, 300 + 600);
  runTask(client->disconnect());
  EXPECT_FALSE(client->isConnected());
}

TEST_F(BambuLinkTest, CommandsArePublishedWithQos1AsExactJson) {
  BambuPrinterSimulator sim(simOptions());
  sim.start();
  Recorder rec;
  auto timings = fastTimings();
  timings.pushAllInterval = std::chrono::seconds(60);
  timings.terminalRefreshInterval = std::chrono::seconds(60);
  auto client = makeClient(rec, brokerAddress, timings);
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() == 3 && client->lastSnapshot(); }));
  sim.requests.clear();

  struct Case {
    std::function<QCoro::Task<>()> send;
    QString expected;
  };
  BambuMqttClient* c = client.get();
  const QList<Case> cases = {
      {[c] { return c->gcodeLine(QStringLiteral("G28")); },
       QStringLiteral(R"({"print":{"command":"gcode_line","param":"G28\n","sequence_id":"1003"}})")},
      {[c] { return c->gcodeLine(QStringLiteral("G28\n")); },
       QStringLiteral(R"({"print":{"command":"gcode_line","param":"G28\n","sequence_id":"1004"}})")},
      {[c] { return c->gcodeLine(QString()); },
       QStringLiteral(R"({"print":{"command":"gcode_line","param":"\n","sequence_id":"1005"}})")},
      {[c] { return c->pause(); }, QStringLiteral(R"({"print":{"command":"pause","sequence_id":"1006"}})")},
      {[c] { return c->resume(); }, QStringLiteral(R"({"print":{"command":"resume","sequence_id":"1007"}})")},
      {[c] { return c->stop(); }, QStringLiteral(R"({"print":{"command":"stop","sequence_id":"1008"}})")},
      {[c] { return c->amsControl(QStringLiteral("reset")); },
       QStringLiteral(R"({"print":{"command":"ams_control","param":"reset","sequence_id":"1009"}})")},
      {[c] { return c->amsUnloadFilament(); },
       QStringLiteral(R"({"print":{"command":"ams_change_filament","sequence_id":"1010","ams_id":255,"slot_id":255,"target":255,"curr_temp":210,"tar_temp":210}})")},
      {[c] { return c->amsLoadFilament(5); },
       QStringLiteral(R"({"print":{"command":"ams_change_filament","sequence_id":"1011","ams_id":1,"slot_id":1,"target":5,"curr_temp":-1,"tar_temp":-1}})")},
      {[c] { return c->amsLoadFilament(254); },
       QStringLiteral(R"({"print":{"command":"ams_change_filament","sequence_id":"1012","ams_id":255,"slot_id":254,"target":254,"curr_temp":-1,"tar_temp":-1}})")},
      {[c] { return c->amsLoadFilament(255); },
       QStringLiteral(R"({"print":{"command":"ams_change_filament","sequence_id":"1013","ams_id":255,"slot_id":0,"target":255,"curr_temp":-1,"tar_temp":-1}})")},
      {[c] { return c->setChamberLight(true); },
       QStringLiteral(R"({"system":{"sequence_id":"1014","command":"ledctrl","led_node":"chamber_light","led_mode":"on","led_on_time":500,"led_off_time":500,"loop_times":1,"interval_time":1000}})")},
      {[c] { return c->enableTimelapse(false); },
       QStringLiteral(R"({"camera":{"command":"ipcam_record_set","control":"disable","sequence_id":"1015"}})")},
      // Non-ASCII text travels as UTF-8.
      {[c] { return c->gcodeLine(QStringLiteral("M117 Grüße \u4e2d")); },
       QStringLiteral("{\"print\":{\"command\":\"gcode_line\",\"param\":\"M117 Grüße \u4e2d\\n\",\"sequence_id\":\"1016\"}}")},
  };
  for (const auto& k : cases) runTask(k.send());
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() == cases.size(); }));
  for (int i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(text(sim.requests[i]), cases[i].expected);
    EXPECT_EQ(sim.requests[i].qos, 1);
  }
  EXPECT_EQ(sim.requests.last().payload, cases.last().expected.toUtf8());

  // Clearing a failed job: clean_print_error, the error dialog, then the three pushes.
  sim.sendDelta(Json{{"gcode_state", "FAILED"}, {"print_error", 768}, {"subtask_id", "4321"}});
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->printError == 768; }));
  // Let the full pushes that FAILED asks for come and go.
  for (qsizetype seen = -1; seen != sim.requests.size();) {
    seen = sim.requests.size();
    spin(std::chrono::milliseconds(150));
  }
  const int firstId = 1003 + cases.size() + 3 * sim.requestsOf(QStringLiteral("pushing.pushall")).size();
  sim.requests.clear();
  LogCapture log;
  runTask(client->dismissTerminalState());
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() >= 5; }));
  auto id = [&](int offset) { return QString::number(firstId + offset); };
  EXPECT_EQ(text(sim.requests[0]),
            QStringLiteral(R"({"print":{"command":"clean_print_error","sequence_id":"%1","subtask_id":"4321","print_error":0}})")
                .arg(id(0)));
  EXPECT_EQ(text(sim.requests[1]),
            QStringLiteral(R"({"system":{"sequence_id":"%1","command":"uiop","name":"print_error","action":"close","source":1,"type":"dialog","err":"00000300"}})")
                .arg(id(1)));
  EXPECT_EQ(text(sim.requests[2]),
            QStringLiteral(R"({"pushing":{"sequence_id":"%1","command":"pushall","version":1,"push_target":1}})").arg(id(2)));
  EXPECT_EQ(text(sim.requests[4]), QStringLiteral(R"({"info":{"command":"get_version","sequence_id":"%1"}})").arg(id(4)));
  EXPECT_TRUE(log.contains(QStringLiteral("[MQTT] PRN1 dismissTerminal: gcode_state=FAILED subtask_id=4321 print_error=768")));

  // In any other state only clean_print_error, with the success words.
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->gcodeState == QStringLiteral("IDLE"); }));
  sim.sendDelta(Json{{"gcode_state", "RUNNING"}});
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->gcodeState == QStringLiteral("RUNNING"); }));
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() == 5; }));
  spin(std::chrono::milliseconds(100));
  ASSERT_EQ(sim.requests.size(), 5);
  sim.requests.clear();
  runTask(client->dismissTerminalState());
  ASSERT_TRUE(waitUntil([&] { return sim.requests.size() >= 4; }));
  EXPECT_EQ(text(sim.requests[0]),
            QStringLiteral(R"({"print":{"command":"clean_print_error","sequence_id":"%1","subtask_id":"4321","print_error":0,"reason":"SUCCESS","result":"SUCCESS"}})")
                .arg(id(5)));
  EXPECT_EQ(sim.requests[1].command(), QStringLiteral("pushing.pushall"));
  runTask(client->disconnect());
  // Without a session nothing goes out and nothing fails.
  const int sent = sim.requests.size();
  runTask(client->resume());
  client->publish(Json{{"print", Json{{"command", "x"}}}});
  spin(std::chrono::milliseconds(100));
  EXPECT_EQ(sim.requests.size(), sent);
}

TEST_F(BambuLinkTest, RefusedAccessCodeRaisesAndFlagsOnce) {
  // The printer's code changed: the broker knows another one.
  broker->stop();
  MosquittoBroker changed({brokerAddress, 8883, true, QStringLiteral("bblp"), QStringLiteral("87654321")});
  changed.start();
  Recorder rec;
  auto client = makeClient(rec);
  LogCapture log;
  const QString errorLine = QStringLiteral(
      "[ERROR] PRN1 printer rejected the access code at 127.0.1.10 — it changes when Developer Mode or LAN Only Mode "
      "is toggled. Read the current code on the printer and use Update Access Code in Bridge.");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runTask(client->connect());
      ADD_FAILURE() << "connect succeeded";
    } catch (const BambuAccessCodeRejected& e) {
      EXPECT_EQ(e.returnCode(), 5);
    }
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->reconnectPending());  // the owner retries a failed connect
  }
  EXPECT_EQ(log.count(errorLine), 1);
  EXPECT_EQ(rec.rejected, QList<bool>{true});
  EXPECT_TRUE(client->accessCodeRejected());

  changed.stop();
  broker->start();
  runTask(client->connect());
  EXPECT_EQ(rec.rejected, (QList<bool>{true, false}));
  EXPECT_EQ(log.count(errorLine), 1);
  runTask(client->disconnect());

  // Return code 4 is a refusal too.
  TlsFake fake;
  fake.broker.script.connackCode = 4;
  Recorder other;
  auto second = makeClient(other, fakeAddress);
  try {
    runTask(second->connect());
    ADD_FAILURE() << "connect succeeded";
  } catch (const BambuAccessCodeRejected& e) {
    EXPECT_EQ(e.returnCode(), 4);
  }
  EXPECT_EQ(other.rejected, QList<bool>{true});
}

TEST_F(BambuLinkTest, ReconnectsWithDoublingDelaysAfterALoss) {
  TlsFake fake;
  Recorder rec;
  auto client = makeClient(rec, fakeAddress);
  // The delay each attempt waited for (read when its CONNECT arrives), and the time
  // from each refusal (or the drop) to the next incoming connection.
  QList<qint64> used;
  QList<qint64> ends;
  QList<qint64> connects;
  QElapsedTimer clock;
  clock.start();
  fake.broker.onConnection = [&] { connects << clock.elapsed(); };
  fake.broker.onPacket = [&](QTcpSocket*, const MqttPacket& p) {
    if (p.type() != 1 || fake.broker.script.connackCode == 0) return;
    ends << clock.elapsed();
    used << client->reconnectDelay().count();
  };
  runTask(client->connect());
  LogCapture log;
  fake.broker.script.connackCode = 5;
  connects.clear();
  ends << clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return used.size() >= 7; }, std::chrono::seconds(10)));
  const QList<qint64> delays = {40, 80, 160, 320, 640, 1200, 1200};
  EXPECT_EQ(used.mid(0, 7), delays);
  for (int i = 0; i < delays.size(); ++i) {
    const qint64 gap = connects[i] - ends[i];
    EXPECT_GE(gap, delays[i]) << "attempt " << i;
    EXPECT_LE(gap, delays[i] + 600) << "attempt " << i;  // generous: the machine may be busy
  }
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] PRN1 MQTT connection to 127.0.1.11 lost — reconnecting")));
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[WARN] PRN1 MQTT reconnect to 127.0.1.11 failed (Printer rejected the access code (MQTT notAuthorized)) — "
      "retrying in 1s")));
  EXPECT_EQ(rec.rejected, QList<bool>{true});

  // A successful reconnect starts the series again.
  fake.broker.script.connackCode = 0;
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[INFO] PRN1 MQTT reconnected to 127.0.1.11")); },
                        std::chrono::seconds(3)));
  EXPECT_EQ(rec.rejected, (QList<bool>{true, false}));
  const int before = connects.size();
  const qint64 secondDrop = clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return connects.size() > before; }));
  EXPECT_LE(connects[before] - secondDrop, 40 + 600);
  EXPECT_EQ(client->reconnectDelay(), std::chrono::milliseconds(40));
  runTask(client->disconnect());
}

// A printer that breaks the protocol right after every subscription: each session ends
// as it begins, and the next attempt backs off as after a failed connect instead of
// coming at once; an ordinary loss afterwards waits the first delay again.
TEST_F(BambuLinkTest, ASessionBrokenByProtocolBacksOffLikeAFailedConnect) {
  TlsFake fake;
  Recorder rec;
  auto client = makeClient(rec, fakeAddress);
  QList<qint64> connects;
  QElapsedTimer clock;
  clock.start();
  bool breaking = true;
  fake.broker.onConnection = [&] { connects << clock.elapsed(); };
  fake.broker.onPacket = [&](QTcpSocket* socket, const MqttPacket& p) {
    if (p.type() == 8 && breaking) socket->write(QByteArray("\x00\x00", 2));
  };
  LogCapture log;
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return connects.size() >= 7; }, std::chrono::seconds(10)));
  const QList<qint64> delays = {40, 80, 160, 320, 640, 1200};
  for (int i = 0; i < delays.size(); ++i) {
    const qint64 gap = connects[i + 1] - connects[i];
    EXPECT_GE(gap, delays[i]) << "attempt " << i;
    EXPECT_LE(gap, delays[i] + 600) << "attempt " << i;
  }
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[WARN] PRN1 MQTT broke the protocol (protocol error: unexpected packet type 0) — reconnecting in 0s")));

  breaking = false;
  ASSERT_TRUE(waitUntil([&] { return client->isConnected() && !client->reconnectPending(); },
                        std::chrono::seconds(5)));
  spin(std::chrono::milliseconds(200));
  const int before = static_cast<int>(connects.size());
  const qint64 lostAt = clock.elapsed();
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return connects.size() > before; }));
  EXPECT_LE(connects[before] - lostAt, 40 + 600);
  runTask(client->disconnect());
}

TEST_F(BambuLinkTest, LostBrokerIsReconnectedAndDeveloperModeRechecked) {
  BambuPrinterSimulator sim(simOptions(/*reportsFun=*/false));
  sim.start();
  Recorder rec;
  auto client = makeClient(rec);
  LogCapture log;
  const qint64 sessionStart = sim.elapsed();
  runTask(client->connect());
  // No "fun" in full reports: a probe goes out once the probe delay has passed.
  ASSERT_TRUE(waitUntil([&] { return !rec.devModes.isEmpty(); }));
  EXPECT_EQ(rec.devModes, (QList<std::optional<bool>>{true}));
  EXPECT_EQ(client->devMode().reason, QStringLiteral("probe accepted"));
  const auto probes = sim.requestsOf(QStringLiteral("print.ams_filament_setting"));
  ASSERT_EQ(probes.size(), 1);
  EXPECT_GE(probes[0].at - sessionStart, 285);  // coarse timers may fire 5% early
  EXPECT_TRUE(log.contains(QStringLiteral("[MQTT] PRN1 probing Developer Mode via ams_filament_setting (seq=")));
  EXPECT_TRUE(log.contains(QStringLiteral("[MQTT] PRN1 developer_mode=on (probe accepted)")));

  broker->stop();
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("MQTT connection to 127.0.1.10 lost — reconnecting")); }));
  broker->start();
  sim.stop();
  sim.requests.clear();
  sim.start();
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[INFO] PRN1 MQTT reconnected to 127.0.1.10")); },
                        std::chrono::seconds(5)));
  // The finding is kept and confirmed by a new probe.
  ASSERT_TRUE(waitUntil([&] { return sim.requestsOf(QStringLiteral("print.ams_filament_setting")).size() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return !client->devMode().rechecking(); }));
  EXPECT_EQ(rec.devModes, (QList<std::optional<bool>>{true}));
  EXPECT_EQ(client->devMode().developerMode, true);
  runTask(client->disconnect());
}

TEST_F(BambuLinkTest, DeveloperModeOffIsFoundByTheProbe) {
  BambuPrinterSimulator sim(simOptions(/*reportsFun=*/false, /*developerMode=*/false));
  sim.start();
  Recorder rec;
  auto client = makeClient(rec);
  LogCapture log;
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return !rec.devModes.isEmpty(); }));
  EXPECT_EQ(rec.devModes, (QList<std::optional<bool>>{false}));
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[WARN] PRN1 Developer Mode is OFF (probe refused: verify failed) — the printer refuses control commands, so "
      "cloud prints will not start. On the printer: Settings → Network → LAN Only Mode → Developer Mode, restart "
      "it, then re-enter the new access code in Bridge.")));
  runTask(client->disconnect());
}

TEST_F(BambuLinkTest, SilenceForcesAReconnectOnlyAfterReportsCame) {
  BambuPrinterSimulator sim(simOptions());
  sim.answerPushes = false;
  sim.silent = true;
  sim.start();
  Recorder rec;
  auto client = makeClient(rec);
  LogCapture log;
  runTask(client->connect());
  spin(std::chrono::milliseconds(1200));  // two stale ticks past the limit, no message ever
  EXPECT_FALSE(log.contains(QStringLiteral("forcing reconnect")));
  EXPECT_TRUE(client->isConnected());

  sim.silent = false;
  sim.answerPushes = true;
  ASSERT_TRUE(waitUntil([&] { return client->messageCount() > 0; }));
  sim.silent = true;
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("forcing reconnect")); }, std::chrono::seconds(3)));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] PRN1 MQTT connected but no report from 127.0.1.10 for 0s — forcing reconnect")));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[INFO] PRN1 MQTT reconnected to 127.0.1.10")); }));
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->messageCount(), 0);  // a new session counts afresh
  runTask(client->disconnect());
}

TEST_F(BambuLinkTest, NoReconnectAfterDisconnect) {
  BambuPrinterSimulator sim(simOptions());
  sim.start();
  Recorder rec;
  auto client = makeClient(rec);
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return client->messageCount() > 0; }));
  LogCapture log;
  runTask(client->disconnect());
  EXPECT_TRUE(client->closed());
  broker->stop();
  broker->start();
  sim.stop();
  sim.requests.clear();
  sim.start();
  spin(std::chrono::milliseconds(600));
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(sim.requests.isEmpty());
  EXPECT_FALSE(log.contains(QStringLiteral("reconnect")));
}

TEST_F(BambuLinkTest, LoginWithoutAcknowledgementOrADroppedSession) {
  TlsFake fake;
  fake.broker.script.connackCode = std::nullopt;
  Recorder rec;
  auto timings = fastTimings();
  timings.reconnectInitial = std::chrono::seconds(2);
  auto client = makeClient(rec, fakeAddress, timings);
  EXPECT_THROW(runTask(client->connect()), MqttNoAcknowledgement);
  EXPECT_FALSE(client->accessCodeRejected());
  EXPECT_FALSE(client->reconnectPending());

  // The printer closes the session right after SUBSCRIBE (a serial of another printer).
  fake.broker.script.connackCode = 0;
  fake.broker.script.dropAfterSubscribe = true;
  LogCapture log;
  runTask(client->connect());
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(log.contains(QStringLiteral("MQTT connection to 127.0.1.11 lost — reconnecting")));
  EXPECT_TRUE(client->reconnectPending());
  runTask(client->disconnect());
  EXPECT_FALSE(client->reconnectPending());
}

TEST_F(BambuLinkTest, DeletingTheClientWhileWorkIsInFlight) {
  TlsFake fake;
  fake.broker.script.connackCode = std::nullopt;
  Recorder rec;
  auto* client = makeClient(rec, fakeAddress).release();
  bool gone = false;
  runDetached([](BambuMqttClient* c, bool* flag) -> QCoro::Task<> {
    try {
      co_await c->connect();
    } catch (const OwnerGone&) {
      *flag = true;
    }
  }(client, &gone));
  ASSERT_TRUE(waitUntil([&] { return fake.broker.count(1) == 1; }));
  delete client;
  EXPECT_TRUE(waitUntil([&] { return gone; }));

  // Deleted while a reconnect is pending and while one is connecting.
  fake.broker.script.connackCode = 0;
  auto* second = makeClient(rec, fakeAddress).release();
  runTask(second->connect());
  fake.broker.script.connackCode = std::nullopt;
  const int before = fake.broker.count(1);
  fake.broker.dropClients();
  ASSERT_TRUE(waitUntil([&] { return fake.broker.count(1) > before; }));
  delete second;
  spin(std::chrono::milliseconds(400));
}

TEST_F(BambuLinkTest, PrintLifecycleFromProjectFileToClearedPlate) {
  auto options = simOptions();
  options.tick = std::chrono::milliseconds(150);  // the watch's first look still sees PREPARE
  BambuPrinterSimulator sim(options);
  sim.start();
  Recorder rec;
  auto timings = fastTimings();
  timings.pushAllInterval = std::chrono::seconds(60);
  auto client = makeClient(rec, brokerAddress, timings);
  runTask(client->connect());
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot().has_value(); }));
  LogCapture log;
  const QString file = QStringLiteral("Würfel_\u4e2d.GCODE.3MF");
  BambuStartPrintArgs args;
  args.amsMapping = {0, -1, 2, 300};
  args.amsMapping2 = {Json::parse(R"({"ams_id": 0, "slot_id": 0, "extruder_id": 0})"),
                      Json::parse(R"({"ams_id": "x", "slot_id": 3, "extruder_id": 1})")};
  args.fileName = file;
  args.plateId = 2;
  args.subtaskName = QStringLiteral("Cube");
  args.useAms = true;
  runTask(client->startPrint(args));
  ASSERT_TRUE(client->lastTaskId().has_value());
  const QString task = *client->lastTaskId();
  const QString expected =
      QStringLiteral(
          R"({"print":{"sequence_id":"20000","command":"project_file","param":"Metadata/plate_2.gcode","url":"ftp:///%1",)"
          R"("file":"%1","md5":"","bed_type":"auto","timelapse":false,"bed_leveling":true,"auto_bed_leveling":1,)"
          R"("flow_cali":false,"vibration_cali":false,"layer_inspect":false,"use_ams":true,"ams_mapping":[0,-1,2,-1],)"
          R"("ams_mapping2":[{"ams_id":0,"slot_id":0},{"ams_id":255,"slot_id":3}],"cfg":"0","extrude_cali_flag":0,)"
          R"("extrude_cali_manual_mode":0,"nozzle_offset_cali":0,"subtask_name":"Würfel_%2","profile_id":"0",)"
          R"("project_id":"%3","subtask_id":"%3","task_id":"%3"}})")
          .arg(file, QStringLiteral("\u4e2d"), task);
  ASSERT_TRUE(waitUntil([&] { return !sim.requestsOf(QStringLiteral("print.project_file")).isEmpty(); }));
  const auto sent = sim.requestsOf(QStringLiteral("print.project_file")).first();
  EXPECT_EQ(sent.payload, expected.toUtf8());  // UTF-8 on the wire
  EXPECT_EQ(sent.qos, 1);
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[PRINT] PRN1 project_file dual=false use_ams=true plate=2 url=ftp:///%1 ams_mapping=[0, -1, 2, -1] "
      "ams_mapping2=[{ams_id: 0, slot_id: 0}, {ams_id: 255, slot_id: 3}] nozzle_mapping=(none) file=%1")
                               .arg(file)));
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] PRN1 project_file json=") + expected));

  // The start watch sees the printer leave IDLE.
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("print accepted → gcode_state=")); }));
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] PRN1 print accepted → gcode_state=PREPARE file=%1 (after ").arg(file)));

  // The print runs to FINISH; the cloud maps follow it.
  bool sawRunning = false;
  ASSERT_TRUE(waitUntil([&] {
    if (client->lastSnapshot()->gcodeState == QStringLiteral("RUNNING")) {
      const Json status = HalcyStatusMaps::status(QStringLiteral("HC1"), client->cloudStatusFigures(QStringLiteral("job-9")));
      sawRunning = sawRunning || (status["status"] == 3 && status["jobId"] == "job-9");
    }
    return client->lastSnapshot()->gcodeState == QStringLiteral("FINISH");
  }));
  EXPECT_TRUE(sawRunning);
  EXPECT_TRUE(client->printStartedAt().has_value());
  const Json finished =
      HalcyStatusMaps::statusUpdate(QStringLiteral("HC1"), client->cloudStatusFigures(QStringLiteral("job-9")));
  EXPECT_EQ(finished["status"], 15);
  EXPECT_EQ(finished["jobId"], "");
  EXPECT_EQ(finished["progressDetail"], "printer:100%");
  EXPECT_EQ(finished["startTime"], "2025-06-15T15:06:40.000Z");
  EXPECT_TRUE(finished.contains("ams"));

  // FINISH asks for full pushes at once and then every refresh interval.
  const int pushesAtFinish = sim.requestsOf(QStringLiteral("pushing.pushall")).size();
  spin(std::chrono::milliseconds(400));
  EXPECT_GE(sim.requestsOf(QStringLiteral("pushing.pushall")).size() - pushesAtFinish, 2);

  // Clearing the plate: the printer reported subtask_id "0", so the print's task id is used.
  sim.requests.clear();
  runTask(client->dismissTerminalState());
  ASSERT_TRUE(waitUntil([&] { return sim.requestsOf(QStringLiteral("system.uiop")).size() == 1; }));
  const QString clean = text(sim.requestsOf(QStringLiteral("print.clean_print_error")).first());
  EXPECT_TRUE(clean.contains(QStringLiteral(R"("subtask_id":"%1","print_error":0,"reason":"SUCCESS","result":"SUCCESS"}})").arg(task)))
      << clean.toStdString();
  EXPECT_TRUE(text(sim.requestsOf(QStringLiteral("system.uiop")).first())
                  .endsWith(QStringLiteral(R"("command":"uiop","name":"print_finish","action":"close","source":1,"type":"dialog"}})")));
  ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot()->gcodeState == QStringLiteral("IDLE"); }));
  EXPECT_FALSE(client->printStartedAt().has_value());
  // Back to IDLE: the refresh stops.
  spin(std::chrono::milliseconds(100));
  const int pushesAtIdle = sim.requestsOf(QStringLiteral("pushing.pushall")).size();
  spin(std::chrono::milliseconds(400));
  EXPECT_EQ(sim.requestsOf(QStringLiteral("pushing.pushall")).size(), pushesAtIdle);
  runTask(client->disconnect());
}

TEST_F(BambuLinkTest, StartWatchOutcomes) {
  struct Case {
    bool developerMode;
    qint64 printError;
    bool ignore;
    QString line;
  };
  const QList<Case> cases = {
      {false, 0, false,
       QStringLiteral("[ERROR] PRN1 printer refused project_file file=.3mf — Developer Mode is OFF (fun=0x20000000). "
                      "Enable it on the printer (Settings → Network → LAN Only Mode → Developer Mode), restart, and "
                      "re-enter the new access code.")},
      {true, 0x0500400e, false,
       QStringLiteral("[ERROR] PRN1 printer rejected project_file print_error=83902478 (0x500400e) file=.3mf — check "
                      "AMS/external mapping, plate id, and LAN Mode")},
      {true, 0, true,
       QStringLiteral("[WARN] PRN1 not started 2s after project_file file=.3mf — no print_error reported, so the "
                      "command may still be pending; check AMS/plate mapping and LAN Mode if it never starts (see "
                      "prior project_file json)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    auto options = simOptions(/*reportsFun=*/true, c.developerMode);
    options.printErrorOnStart = c.printError;
    options.ignoreProjectFile = c.ignore;
    BambuPrinterSimulator sim(options);
    sim.start();
    Recorder rec;
    auto client = makeClient(rec);
    runTask(client->connect());
    ASSERT_TRUE(waitUntil([&] { return client->lastSnapshot().has_value(); }));
    LogCapture log;
    BambuStartPrintArgs args;
    args.fileName = QStringLiteral(".3mf");
    args.subtaskName = QStringLiteral("Cube");
    runTask(client->startPrint(args));
    EXPECT_TRUE(waitUntil([&] { return log.contains(c.line); }, std::chrono::seconds(4)));
    // ".3mf" alone leaves no base name: the given subtask name is sent.
    EXPECT_EQ(sim.requestsOf(QStringLiteral("print.project_file")).first().json["print"]["subtask_name"], "Cube");
    runTask(client->disconnect());
  }
}
