#include <QSignalSpy>
#include <gtest/gtest.h>

#include "printers/mqtt_client.h"
#include "support/flood_peers.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

// mosquitto on 127.0.1.1, the scripted broker on 127.0.1.2, nothing on 127.0.1.3, a
// second scripted broker on 127.0.1.4.
namespace {

const QString brokerAddress = QStringLiteral("127.0.1.1");
const QString fakeAddress = QStringLiteral("127.0.1.2");
const QString password = QStringLiteral("31415926");

MqttClient::Options brokerOptions(const QString& clientId) {
  MqttClient::Options o;
  o.host = brokerAddress;
  o.port = 8883;
  o.clientId = clientId;
  o.userName = QStringLiteral("bblp");
  o.password = password;
  o.useTls = true;
  o.certificateDecision = [](const QSslCertificate&, const QList<QSslError>&) { return true; };
  return o;
}

MqttClient::Options fakeOptions(bool tls = false) {
  MqttClient::Options o;
  o.host = fakeAddress;
  o.port = 8883;
  o.clientId = QStringLiteral("fake-client");
  o.userName = QStringLiteral("bblp");
  o.password = password;
  o.useTls = tls;
  o.timings.keepAlive = 100ms;
  o.timings.pingResponseLimit = 300ms;
  o.timings.connackTimeout = 200ms;
  o.timings.socketConnectTimeout = 300ms;
  return o;
}

class MosquittoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = new MosquittoBroker({brokerAddress, 8883, true, QStringLiteral("bblp"), password});
    broker->start();
  }
  static void TearDownTestSuite() {
    delete broker;
    broker = nullptr;
  }
  static MosquittoBroker* broker;
};
MosquittoBroker* MosquittoTest::broker = nullptr;

}  // namespace

TEST(MqttClientTimings, DefaultsAreTheLinkValues) {
  const MqttClient::Timings t;
  EXPECT_EQ(t.keepAlive, 30s);
  EXPECT_EQ(t.pingResponseLimit, 90s);
  EXPECT_EQ(t.connackTimeout, 5s);
}

TEST_F(MosquittoTest, PublishesAndReceivesWithQos0And1OverTls) {
  MqttClient a(brokerOptions(QStringLiteral("client-a")));
  MqttClient b(brokerOptions(QStringLiteral("client-b")));
  runTask(a.connect());
  runTask(b.connect());
  EXPECT_EQ(a.connectReturnCode(), 0);
  QList<MqttMessage> received;
  QObject::connect(&b, &MqttClient::messageReceived, [&](const MqttMessage& m) { received.append(m); });
  QSignalSpy subscribed(&b, &MqttClient::subscribed);
  const quint16 id = b.subscribe(QStringLiteral("device/X1/#"), 1);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(waitUntil([&] { return subscribed.size() == 1; }));
  EXPECT_EQ(subscribed[0][0].value<quint16>(), id);
  EXPECT_EQ(subscribed[0][1].value<QList<int>>(), QList<int>{1});

  // Non-ASCII UTF-8 and a large payload pass through byte for byte.
  const QByteArray utf8 = QStringLiteral("{\"file\":\"Würfel_\u4e2d.3mf\"}").toUtf8();
  const QByteArray large(300000, 'x');
  QSignalSpy acked(&a, &MqttClient::acknowledged);
  EXPECT_TRUE(a.publish(QStringLiteral("device/X1/request"), utf8, 1));
  EXPECT_EQ(a.inFlightCount(), 1);
  EXPECT_TRUE(a.publish(QStringLiteral("device/X1/report"), large, 0));
  ASSERT_TRUE(waitUntil([&] { return received.size() == 2 && acked.size() == 1; }));
  EXPECT_EQ(a.inFlightCount(), 0);
  EXPECT_EQ(received[0].topic, QStringLiteral("device/X1/request"));
  EXPECT_EQ(received[0].payload, utf8);
  EXPECT_EQ(received[0].qos, 1);
  EXPECT_EQ(received[1].payload, large);
  EXPECT_EQ(received[1].qos, 0);

  // An incoming QoS 1 message that we acknowledged is not delivered again.
  spin(300ms);
  EXPECT_EQ(received.size(), 2);

  QSignalSpy ended(&a, &MqttClient::disconnected);
  runTask(a.disconnect());
  ASSERT_EQ(ended.size(), 1);
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::solicited);
  EXPECT_FALSE(a.publish(QStringLiteral("device/X1/request"), utf8, 1));
  EXPECT_EQ(b.subscribe(QStringLiteral("x"), 0) != 0, true);
  runTask(b.disconnect());
  EXPECT_EQ(b.subscribe(QStringLiteral("x"), 0), 0);
}

TEST_F(MosquittoTest, WrongPasswordIsRefusedWithItsReturnCode) {
  auto options = brokerOptions(QStringLiteral("client-c"));
  options.password = QStringLiteral("00000000");
  MqttClient client(options);
  try {
    runTask(client.connect());
    FAIL() << "connect succeeded";
  } catch (const MqttConnectRefused& refused) {
    EXPECT_EQ(refused.returnCode(), mqtt_return_code::notAuthorized);
  }
  EXPECT_EQ(client.connectReturnCode(), mqtt_return_code::notAuthorized);
  EXPECT_EQ(client.state(), MqttClient::State::disconnected);
}

TEST_F(MosquittoTest, TheCertificateDecisionIsPerConnection) {
  auto refusing = brokerOptions(QStringLiteral("client-d"));
  int asked = 0;
  refusing.certificateDecision = [&](const QSslCertificate& peer, const QList<QSslError>& errors) {
    ++asked;
    EXPECT_FALSE(peer.isNull());
    EXPECT_FALSE(errors.isEmpty());
    return false;
  };
  MqttClient refused(refusing);
  EXPECT_THROW(runTask(refused.connect()), MqttSocketError);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(refused.connectReturnCode().has_value());

  auto undecided = brokerOptions(QStringLiteral("client-e"));
  undecided.certificateDecision = nullptr;
  MqttClient strict(undecided);
  EXPECT_THROW(runTask(strict.connect()), MqttSocketError);

  MqttClient accepted(brokerOptions(QStringLiteral("client-f")));
  runTask(accepted.connect());
  EXPECT_TRUE(accepted.isConnected());
  runTask(accepted.disconnect());
}

TEST_F(MosquittoTest, APeerThatStopsAnsweringPingsEndsTheSession) {
  auto options = brokerOptions(QStringLiteral("client-g"));
  options.timings.keepAlive = 200ms;
  options.timings.pingResponseLimit = 600ms;
  MqttClient client(options);
  runTask(client.connect());
  QSignalSpy ended(&client, &MqttClient::disconnected);
  spin(500ms);  // answered pings keep it up
  EXPECT_TRUE(client.isConnected());
  broker->freeze();
  const bool dropped = waitUntil([&] { return ended.size() == 1; }, 3s);
  broker->thaw();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::unsolicited);
  EXPECT_TRUE(client.disconnectReason().contains(QStringLiteral("no ping response")));
}

TEST_F(MosquittoTest, ABrokerThatGoesAwayIsAnUnsolicitedEnd) {
  MqttClient client(brokerOptions(QStringLiteral("client-h")));
  runTask(client.connect());
  QSignalSpy ended(&client, &MqttClient::disconnected);
  broker->stop();
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }, 3s));
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::unsolicited);
  EXPECT_FALSE(client.isConnected());
  EXPECT_THROW(runTask(client.connect()), MqttSocketError);  // connection refused
  broker->start();
}

TEST(MqttClientFakeBroker, ConnectPacketCarriesTheLogin) {
  FakeMqttBroker fake(fakeAddress, 8883);
  auto options = fakeOptions();
  options.timings.keepAlive = 30s;
  MqttClient client(options);
  runTask(client.connect());
  ASSERT_GE(fake.packets().size(), 1);
  const MqttPacket connect = fake.packets()[0];
  EXPECT_EQ(connect.header, 0x10);
  QByteArray expected("\x00\x04MQTT\x04\xC2\x00\x1E", 10);
  expected += QByteArray("\x00\x0B", 2) + "fake-client";
  expected += QByteArray("\x00\x04", 2) + "bblp";
  expected += QByteArray("\x00\x08", 2) + password.toUtf8();
  EXPECT_EQ(connect.body.toHex(), expected.toHex());
  runTask(client.disconnect());
  EXPECT_TRUE(waitUntil([&] { return fake.count(14) == 1; }));
}

TEST(MqttClientFakeBroker, RefusalCodesAndMissingAcknowledgement) {
  struct Case {
    std::optional<int> code;
    bool refused;
  };
  for (const Case& c : {Case{4, true}, Case{5, true}, Case{2, true}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.code.value_or(-1));
    FakeMqttBroker fake(fakeAddress, 8883);
    fake.script.connackCode = c.code;
    MqttClient client(fakeOptions());
    if (c.refused) {
      try {
        runTask(client.connect());
        ADD_FAILURE() << "connect succeeded";
      } catch (const MqttConnectRefused& refused) {
        EXPECT_EQ(refused.returnCode(), *c.code);
      }
      EXPECT_EQ(client.connectReturnCode(), c.code);
    } else {
      EXPECT_THROW(runTask(client.connect(), 2s), MqttNoAcknowledgement);
      EXPECT_FALSE(client.connectReturnCode().has_value());
      EXPECT_TRUE(waitUntil([&] { return fake.clientCount() == 0; }));
    }
    EXPECT_EQ(client.state(), MqttClient::State::disconnected);
  }
}

TEST(MqttClientFakeBroker, UnansweredPingsEndTheSessionAfterTheLimit) {
  FakeMqttBroker fake(fakeAddress, 8883);
  fake.script.answerPings = false;
  MqttClient client(fakeOptions());
  runTask(client.connect());
  QSignalSpy ended(&client, &MqttClient::disconnected);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }, 3s));
  // First ping after one keep-alive period, then the limit: ~400 ms.
  EXPECT_GE(clock.elapsed(), 350);
  EXPECT_LE(clock.elapsed(), 2500);
  EXPECT_GE(fake.count(12), 3);  // pings kept going while the first was unanswered
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::unsolicited);

  // Answered pings never end it.
  FakeMqttBroker::Script answering;
  fake.script = answering;
  MqttClient steady(fakeOptions());
  runTask(steady.connect());
  QSignalSpy steadyEnded(&steady, &MqttClient::disconnected);
  spin(700ms);
  EXPECT_EQ(steadyEnded.size(), 0);
  runTask(steady.disconnect());
}

TEST(MqttClientFakeBroker, SessionDroppedRightAfterSubscribe) {
  FakeMqttBroker fake(fakeAddress, 8883);
  fake.script.dropAfterSubscribe = true;
  MqttClient client(fakeOptions());
  runTask(client.connect());
  QSignalSpy ended(&client, &MqttClient::disconnected);
  QSignalSpy subscribed(&client, &MqttClient::subscribed);
  EXPECT_NE(client.subscribe(QStringLiteral("device/WRONG/report")), 0);
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::unsolicited);
  EXPECT_EQ(subscribed.size(), 0);
  EXPECT_FALSE(client.isConnected());
}

TEST(MqttClientFakeBroker, IncomingQos1IsAcknowledgedAndMalformedInputEndsTheSession) {
  FakeMqttBroker fake(fakeAddress, 8883);
  MqttClient client(fakeOptions());
  runTask(client.connect());
  QList<MqttMessage> received;
  QObject::connect(&client, &MqttClient::messageReceived, [&](const MqttMessage& m) { received.append(m); });
  fake.publish(QStringLiteral("device/S/report"), QByteArray("\xE9", 1), 1);
  ASSERT_TRUE(waitUntil([&] { return fake.count(4) == 1; }));
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0].payload, QByteArray("\xE9", 1));
  EXPECT_EQ(received[0].qos, 1);

  QSignalSpy ended(&client, &MqttClient::disconnected);
  fake.sendRaw(QByteArray("\x30\xFF\xFF\xFF\xFF\x01", 6));  // length field of five bytes
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
  EXPECT_EQ(ended[0][0].value<MqttClient::DisconnectOrigin>(), MqttClient::DisconnectOrigin::unsolicited);
  EXPECT_TRUE(client.disconnectReason().contains(QStringLiteral("malformed")));
}

TEST(MqttClientFakeBroker, TlsHandshakeThatNeverCompletesTimesOut) {
  // A plain server that never speaks TLS: the handshake hangs.
  FakeMqttBroker fake(fakeAddress, 8883);
  MqttClient client(fakeOptions(/*tls=*/true));
  QElapsedTimer clock;
  clock.start();
  EXPECT_THROW(runTask(client.connect(), 3s), MqttSocketError);
  EXPECT_LT(clock.elapsed(), 2000);
  // Nothing listens on 127.0.1.3: refused at once.
  auto options = fakeOptions();
  options.host = QStringLiteral("127.0.1.3");
  MqttClient nobody(options);
  EXPECT_THROW(runTask(nobody.connect()), MqttSocketError);
}

TEST(MqttClientFakeBroker, TlsFakeBrokerWithCertificateMadeAtTestTime) {
  QTemporaryDir dir;
  const TestCertificate cert = makeTestCertificate(dir.path());
  FakeMqttBroker fake(fakeAddress, 8883, cert.serverConfiguration());
  fake.script.connackCode = 4;
  auto options = fakeOptions(/*tls=*/true);
  options.certificateDecision = [](const QSslCertificate&, const QList<QSslError>&) { return true; };
  MqttClient client(options);
  EXPECT_THROW(runTask(client.connect(), 3s), MqttConnectRefused);
  EXPECT_EQ(client.connectReturnCode(), 4);
}

TEST(MqttClientFakeBroker, DeletingTheClientDuringConnectOrSessionIsSafe) {
  FakeMqttBroker fake(fakeAddress, 8883);
  fake.script.connackCode = std::nullopt;
  auto* client = new MqttClient(fakeOptions());
  bool ownerGone = false;
  runDetached([](MqttClient* c, bool* gone) -> QCoro::Task<> {
    try {
      co_await c->connect();
    } catch (const OwnerGone&) {
      *gone = true;
    }
  }(client, &ownerGone));
  ASSERT_TRUE(waitUntil([&] { return fake.count(1) == 1; }));
  delete client;
  EXPECT_TRUE(waitUntil([&] { return ownerGone; }));

  // Deleted from inside its own notification while messages are arriving.
  fake.script.connackCode = 0;
  QPointer<MqttClient> second = new MqttClient(fakeOptions());
  runTask(second->connect());
  QObject::connect(second, &MqttClient::messageReceived, [&](const MqttMessage&) { delete second.data(); });
  fake.publish(QStringLiteral("a"), "1");
  fake.publish(QStringLiteral("a"), "2");
  EXPECT_TRUE(waitUntil([&] { return second.isNull(); }));
  spin(50ms);
}

// A broker that floods its client with two-byte packets as fast as the client reads
// them: the client holds no more than a slice of them at a time and gives the event
// loop back between slices, so a link beside it goes on receiving. A packet that breaks
// the protocol ends the session as such; a dropped connection does not.
TEST(MqttClientFakeBroker, ATinyPacketFloodHoldsLittleAndLeavesTheLoopToOthers) {
  FakeMqttBroker hostile(fakeAddress, 8883);
  std::unique_ptr<flood::SocketFlood> writer;
  hostile.onPacket = [&](QTcpSocket* socket, const MqttPacket& packet) {
    if (packet.type() == 1 && !writer) {
      writer = std::make_unique<flood::SocketFlood>(socket, QByteArray("\xD0\x00", 2), 2500ms, 256 * 1024);
    }
  };
  FakeMqttBroker control(QStringLiteral("127.0.1.4"), 8883);
  auto controlOptions = fakeOptions();
  controlOptions.host = QStringLiteral("127.0.1.4");
  MqttClient controlClient(controlOptions);
  runTask(controlClient.connect());
  QList<qint64> arrivals;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&controlClient, &MqttClient::messageReceived, [&](const MqttMessage&) { arrivals << clock.elapsed(); });
  QTimer reports;
  QObject::connect(&reports, &QTimer::timeout, [&] { control.publish(QStringLiteral("device/C/report"), "{}"); });
  reports.start(50);

  MqttClient client(fakeOptions());
  flood::LoopWatch watch;
  runTask(client.connect());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(waitUntil([&] { return writer->finished(); }, 10s));
  spin(200ms);
  reports.stop();

  EXPECT_GT(writer->written(), 1024 * 1024);  // half a million packets and more
  EXPECT_TRUE(client.isConnected());
  EXPECT_LT(watch.peakHeapGrowth(), 2 * 1024 * 1024);
  EXPECT_LT(watch.longestGapMs(), 1000);
  ASSERT_GT(arrivals.size(), 20);
  qint64 longest = 0;
  for (qsizetype i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  EXPECT_LT(longest, 1000);

  QSignalSpy ended(&client, &MqttClient::disconnected);
  hostile.sendRaw(QByteArray("\x00\x00", 2));  // packet type 0 is reserved
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
  EXPECT_TRUE(client.endedByProtocolError());
  EXPECT_TRUE(client.disconnectReason().contains(QStringLiteral("unexpected packet type 0")));
  QSignalSpy controlEnded(&controlClient, &MqttClient::disconnected);
  control.dropClients();
  ASSERT_TRUE(waitUntil([&] { return controlEnded.size() == 1; }));
  EXPECT_FALSE(controlClient.endedByProtocolError());
}
