#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

#include "halcy/socket_io_client.h"
#include "support/cloud_double.h"
#include "core/logger.h"
#include "support/test_support.h"

namespace {

// One client link with everything it reported.
struct Link {
  explicit Link(const QString& server, SocketIoClient::Timings timings = {})
      : client(std::make_unique<SocketIoClient>(QUrl(server), timings)) {
    QObject::connect(client.get(), &SocketIoClient::connected, [this] { ++connects; });
    QObject::connect(client.get(), &SocketIoClient::disconnected, [this](const QString& r) {
      reasons << r;
      endedAfterMs = clock.elapsed();
    });
    QObject::connect(client.get(), &SocketIoClient::connectError, [this](const QString& m) {
      errors << m;
      endedAfterMs = clock.elapsed();
    });
    clock.start();
  }

  bool open() {
    client->open();
    return waitUntil([&] { return connects > 0 || !errors.isEmpty(); }, 5s) && connects == 1;
  }
  bool ended(std::chrono::milliseconds limit = 5s) {
    return waitUntil([&] { return !reasons.isEmpty() || !errors.isEmpty(); }, limit);
  }

  std::unique_ptr<SocketIoClient> client;
  int connects = 0;
  QStringList reasons;
  QStringList errors;
  QElapsedTimer clock;
  qint64 endedAfterMs = -1;
};

CloudDouble::Options fastPings() {
  CloudDouble::Options o;
  o.pingIntervalMs = 150;
  o.pingTimeoutMs = 100;
  return o;
}

// Just enough of an Engine.IO server to open a link with a given open packet and then
// send what a test asks for.
class EngineStub {
 public:
  explicit EngineStub(QByteArray openPacket) : _open(std::move(openPacket)) {
    _server.listen(QHostAddress::LocalHost);
    QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
      socket = _server.nextPendingConnection();
      socket->setParent(&_server);  // handed over without an owner
      QObject::connect(socket, &QWebSocket::textMessageReceived, [this](const QString& frame) {
        if (frame == u"40") socket->sendTextMessage(QStringLiteral("40{\"sid\":\"n1\"}"));
      });
      socket->sendTextMessage(QString::fromUtf8(_open));
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

  QWebSocket* socket = nullptr;  // the server's side, owned by the server

 private:
  QByteArray _open;
  QWebSocketServer _server{QStringLiteral("stub"), QWebSocketServer::NonSecureMode};
};

QByteArray openPacket(const QByteArray& interval, const QByteArray& timeout) {
  return R"(0{"sid":"s1","upgrades":[],"pingInterval":)" + interval + R"(,"pingTimeout":)" + timeout +
         R"(,"maxPayload":1000000})";
}

}  // namespace

// Ping times outside a sane window would overflow the ping watch or leave a dead link
// unnoticed for ever: such an open packet fails the link.
TEST(SocketIoClient, TheOpenPacketsPingTimesAreChecked) {
  struct Case {
    const char* name;
    QByteArray interval, timeout;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"usual", "25000", "20000", true},
      {"five minutes together", "150000", "150000", true},
      {"zero interval", "0", "20000", false},
      {"negative timeout", "25000", "-1", false},
      {"past five minutes", "200000", "100001", false},
      {"sum overflows a timer", "2147483647", "1", false},
      {"sum overflows 64 bits", "9223372036854775807", "9223372036854775807", false},
      {"a text", "\"25000\"", "20000", false},
      {"a fraction", "25000.5", "20000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStub stub(openPacket(c.interval, c.timeout));
    Link link(stub.url());
    EXPECT_EQ(link.open(), c.joins);
    if (!c.joins) {
      EXPECT_EQ(link.errors, QStringList{SocketIoClient::reasonParseError});
    }
  }
}

// Qt would buffer whatever a server announces; past the cap the link ends, with a
// reason that says why, whether the message comes in one frame or many.
TEST(SocketIoClient, AnOversizedMessageEndsTheLink) {
  EXPECT_EQ(SocketIoClient::maxIncomingMessage, 16 * 1024 * 1024);
  for (const bool oneFrame : {false, true}) {
    SCOPED_TRACE(oneFrame ? "one frame" : "many frames");
    EngineStub stub(openPacket("25000", "20000"));
    Link link(stub.url());
    ASSERT_TRUE(link.open());
    LogCapture log;
    if (oneFrame) stub.socket->setOutgoingFrameSize(32 * 1024 * 1024);
    stub.socket->sendTextMessage(QStringLiteral("42[\"status\",{\"x\":\"") +
                                 QString(17 * 1024 * 1024, QLatin1Char('a')) + QStringLiteral("\"}]"));
    ASSERT_TRUE(link.ended(20s));
    EXPECT_EQ(link.reasons, QStringList{SocketIoClient::reasonTooLarge});
    EXPECT_TRUE(log.contains(
        QStringLiteral("[WARN] Halcy Cloud socket closed: the server sent a message larger than 16 MiB")));
  }
}

TEST(SocketIoClient, EngineUrlAddsPathAndQuery) {
  EXPECT_EQ(SocketIoClient::engineUrl(QUrl(QStringLiteral("https://cloud.example.org"))).toString(),
            QStringLiteral("wss://cloud.example.org/socket.io/?EIO=4&transport=websocket"));
  EXPECT_EQ(SocketIoClient::engineUrl(QUrl(QStringLiteral("http://127.0.0.1:3000/x"))).toString(),
            QStringLiteral("ws://127.0.0.1:3000/socket.io/?EIO=4&transport=websocket"));
  EXPECT_TRUE(SocketIoClient::engineUrl(QUrl(QStringLiteral("ftp://h"))).isEmpty());
}

TEST(SocketIoClient, JoinsAnswersPingsAndCarriesEvents) {
  CloudDouble cloud(fastPings());
  Link link(cloud.url());
  std::vector<Json> welcomes;
  std::vector<Json> answers;
  link.client->on(QStringLiteral("welcome"), [&](const Json& p) { welcomes.push_back(p); });
  link.client->once(QStringLiteral("registerResponse"), [&](const Json& p) { answers.push_back(p); });
  // Sent before the namespace is joined: held until then.
  link.client->emitEvent(QStringLiteral("register"), Json{{"mfg", "bambu"}, {"pin", "é1"}});
  ASSERT_TRUE(link.open()) << link.errors.join(u',').toStdString();
  EXPECT_FALSE(link.client->sessionId().isEmpty());

  ASSERT_TRUE(waitUntil([&] { return !welcomes.empty() && !answers.empty(); }));
  EXPECT_FALSE(welcomes[0].value("challenge", std::string()).empty());
  EXPECT_EQ(answers[0].value("status", std::string()), "ERROR");  // no public key given

  // Several ping periods pass without a drop, every ping answered.
  spin(800ms);
  EXPECT_TRUE(link.reasons.isEmpty());
  EXPECT_TRUE(link.client->isConnected());
  const QStringList frames = cloud.framesFromBridge();
  ASSERT_GE(frames.size(), 2);
  EXPECT_EQ(frames[0], QStringLiteral("40"));
  // Held until the join, then sent (a ping answered in between is fine on a loaded machine).
  const qsizetype registerAt = frames.indexOf(QStringLiteral("42[\"register\",{\"mfg\":\"bambu\",\"pin\":\"é1\"}]"));
  EXPECT_GT(registerAt, 0);
  for (qsizetype i = 1; i < registerAt; ++i) EXPECT_EQ(frames[i], QStringLiteral("3"));
  EXPECT_GE(frames.count(QStringLiteral("3")), 3);
  // Every ping answered (the latest one may still be on its way).
  EXPECT_GE(frames.count(QStringLiteral("3")), cloud.framesToBridge().count(QStringLiteral("2")) - 1);

  link.client->close();
  ASSERT_TRUE(waitUntil([&] { return cloud.connectionCount() == 0; }));
  EXPECT_EQ(cloud.framesFromBridge().last(), QStringLiteral("41"));
  EXPECT_TRUE(link.reasons.isEmpty());  // our own close is not reported
}

TEST(SocketIoClient, HandlersPersistRunOnceAndCanBeRemoved) {
  CloudDouble cloud(fastPings());
  Link link(cloud.url());
  QStringList seen;
  link.client->on(QStringLiteral("note"), [&](const Json& p) { seen << QStringLiteral("on:%1").arg(p.value("n", 0)); });
  link.client->once(QStringLiteral("note"), [&](const Json& p) { seen << QStringLiteral("once:%1").arg(p.value("n", 0)); });
  const auto removed = link.client->on(QStringLiteral("note"), [&](const Json&) { seen << QStringLiteral("removed"); });
  link.client->on(QStringLiteral("other"), [&](const Json&) { seen << QStringLiteral("other"); });
  link.client->off(removed);
  link.client->off(QStringLiteral("other"));
  ASSERT_TRUE(link.open());

  cloud.emitEvent(QStringLiteral("note"), {{"n", 1}});
  cloud.emitEvent(QStringLiteral("other"), Json::object());
  // Payloads that are not one object are dropped; an ack id is tolerated.
  cloud.emitEvent(QStringLiteral("note"), "text");
  cloud.emitEvent(QStringLiteral("note"), Json::array({1, 2}));
  cloud.emitEventWithoutPayload(QStringLiteral("note"));
  cloud.sendRaw(QStringLiteral("4217[\"note\",{\"n\":2}]"));
  cloud.sendRaw(QStringLiteral("42/admin,[\"note\",{\"n\":9}]"));  // another namespace
  cloud.emitEvent(QStringLiteral("note"), {{"n", 3}});
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= 4; }));
  spin(100ms);
  EXPECT_EQ(seen, (QStringList{QStringLiteral("on:1"), QStringLiteral("once:1"), QStringLiteral("on:2"),
                               QStringLiteral("on:3")}));
  EXPECT_TRUE(link.reasons.isEmpty());
  // No acknowledgement is ever sent back.
  for (const QString& f : cloud.framesFromBridge()) EXPECT_FALSE(f.startsWith(QStringLiteral("43")));
}

TEST(SocketIoClient, ReportsWhyTheLinkEnded) {
  struct Case {
    const char* name;
    std::function<void(CloudDouble&)> act;
    QString reason;
  };
  const std::vector<Case> cases = {
      {"server namespace disconnect", [](CloudDouble& c) { c.disconnectAll(); },
       SocketIoClient::reasonServerDisconnect},
      {"server closes the WebSocket", [](CloudDouble& c) { c.closeTransport(); },
       SocketIoClient::reasonTransportClose},
      {"server process ends", [](CloudDouble& c) { c.process().stop(); },
       SocketIoClient::reasonTransportClose},
      {"unknown socket.io packet", [](CloudDouble& c) { c.sendRaw(QStringLiteral("4x")); },
       SocketIoClient::reasonParseError},
      {"event that is not JSON", [](CloudDouble& c) { c.sendRaw(QStringLiteral("42[\"a\",{")); },
       SocketIoClient::reasonParseError},
      {"event without a name", [](CloudDouble& c) { c.sendRaw(QStringLiteral("42[{}]")); },
       SocketIoClient::reasonParseError},
      {"unknown Engine.IO packet", [](CloudDouble& c) { c.sendRaw(QStringLiteral("9")); },
       SocketIoClient::reasonParseError},
      {"broken WebSocket framing", [](CloudDouble& c) { c.sendGarbage(); },
       SocketIoClient::reasonTransportError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CloudDouble cloud(fastPings());
    Link link(cloud.url());
    ASSERT_TRUE(link.open());
    k.act(cloud);
    ASSERT_TRUE(link.ended());
    EXPECT_EQ(link.reasons, QStringList{k.reason});
    EXPECT_TRUE(link.errors.isEmpty());
    EXPECT_FALSE(link.client->isConnected());
    // A dead link sends nothing more.
    link.client->emitEvent(QStringLiteral("status"), Json::object());
  }
}

TEST(SocketIoClient, FrozenServerGivesPingTimeout) {
  CloudDouble cloud(fastPings());
  Link link(cloud.url());
  ASSERT_TRUE(link.open());
  spin(300ms);
  QElapsedTimer frozen;
  frozen.start();
  cloud.freeze();
  ASSERT_TRUE(link.ended(3s));
  const qint64 after = frozen.elapsed();
  cloud.thaw();
  EXPECT_EQ(link.reasons, QStringList{SocketIoClient::reasonPingTimeout});
  // Declared dead no later than pingInterval + pingTimeout after the last ping.
  EXPECT_LE(after, 150 + 100 + 400);
}

TEST(SocketIoClient, ConnectFailuresBeforeJoining) {
  {
    SCOPED_TRACE("refused by the server's middleware");
    CloudDouble cloud(fastPings());
    cloud.configure({{"connect", "refuse"}, {"refuseMessage", "Bad account"}});
    Link link(cloud.url());
    EXPECT_FALSE(link.open());
    EXPECT_EQ(link.errors, QStringList{QStringLiteral("Bad account")});
    EXPECT_TRUE(link.reasons.isEmpty());
  }
  {
    SCOPED_TRACE("WebSocket upgrade never answered: the open limit");
    CloudDouble cloud(fastPings());
    cloud.configure({{"connect", "hang"}});
    SocketIoClient::Timings t;
    t.openTimeout = 400ms;
    Link link(cloud.url(), t);
    link.client->open();
    ASSERT_TRUE(link.ended());
    EXPECT_EQ(link.errors, QStringList{SocketIoClient::openTimeoutText});
    EXPECT_GE(link.endedAfterMs, 380);
    EXPECT_LE(link.endedAfterMs, 1500);
  }
  {
    SCOPED_TRACE("nothing listens");
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    Link link(QStringLiteral("http://127.0.0.1:%1").arg(port));
    link.client->open();
    ASSERT_TRUE(link.ended());
    ASSERT_EQ(link.errors.size(), 1);
    EXPECT_TRUE(link.errors[0].startsWith(QStringLiteral("websocket error: "))) << link.errors[0].toStdString();
  }
  {
    SCOPED_TRACE("unusable address");
    Link link(QStringLiteral("ftp://127.0.0.1"));
    link.client->open();
    ASSERT_TRUE(link.ended());
    EXPECT_EQ(link.errors, QStringList{QStringLiteral("unsupported server address: ftp://127.0.0.1")});
  }
}

TEST(SocketIoClient, ChecksTheServerCertificate) {
  SelfSignedCertificate cert;
  CloudDouble::Options o = fastPings();
  o.tlsCertFile = cert.certFile;
  o.tlsKeyFile = cert.keyFile;
  CloudDouble cloud(o);
  Link link(cloud.url());
  EXPECT_FALSE(link.open());
  ASSERT_EQ(link.errors.size(), 1);
  EXPECT_TRUE(link.errors[0].startsWith(QStringLiteral("websocket error: "))) << link.errors[0].toStdString();
  EXPECT_EQ(link.connects, 0);
}

TEST(SocketIoClient, DeletingTheClientInsideItsHandlerIsSafe) {
  CloudDouble cloud(fastPings());
  auto link = std::make_unique<Link>(cloud.url());
  bool ran = false;
  link->client->on(QStringLiteral("note"), [&](const Json&) {
    ran = true;
    link->client.reset();
  });
  link->client->on(QStringLiteral("note"), [&](const Json&) { ADD_FAILURE() << "ran after deletion"; });
  ASSERT_TRUE(link->open());
  cloud.emitEvent(QStringLiteral("note"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return ran; }));
  spin(50ms);
}

// Under the real server's default timings (25 s interval, 20 s timeout) a link is held
// well past one ping timeout without a spurious drop.
TEST(SocketIoClient, HoldsALinkForSixtySecondsUnderDefaultTimings) {
  CloudDouble cloud;
  Link link(cloud.url());
  ASSERT_TRUE(link.open());
  spin(61s);
  EXPECT_TRUE(link.reasons.isEmpty());
  EXPECT_TRUE(link.client->isConnected());
  EXPECT_GE(cloud.framesFromBridge().count(QStringLiteral("3")), 2);
  std::vector<Json> got;
  link.client->once(QStringLiteral("registerResponse"), [&](const Json& p) { got.push_back(p); });
  link.client->emitEvent(QStringLiteral("register"), Json::object());
  EXPECT_TRUE(waitUntil([&] { return !got.empty(); }));
}
