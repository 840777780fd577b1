#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <memory>

#include "core/logger.h"
#include "halcy/lan_mjpeg_server.h"
#include "support/mjpeg_test_support.h"
#include "support/test_support.h"

using namespace mjpeg_test;

namespace {

const QString limitsHost = QStringLiteral("127.0.0.1");

// A raw TCP client of the LAN server, optionally from another loopback address.
class RawClient {
 public:
  explicit RawClient(quint16 port, const QString& from = limitsHost) {
    if (from != limitsHost) _socket.bind(QHostAddress(from));
    QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { received += _socket.readAll(); });
    QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { closed = true; });
    _socket.connectToHost(limitsHost, port);
  }
  bool connected() {
    return waitUntil([&] { return _socket.state() == QAbstractSocket::ConnectedState || closed; }, 2s) && !closed;
  }
  void send(const QByteArray& bytes) {
    _socket.write(bytes);
    _socket.flush();
  }
  bool waitClosed(std::chrono::milliseconds limit = 3s) {
    return waitUntil([&] { return closed; }, limit);
  }
  // Waits until `count` answers (heads ending in a blank line) have arrived.
  bool waitAnswers(int count, std::chrono::milliseconds limit = 3s) {
    return waitUntil([&] { return received.count("HTTP/1.") >= count; }, limit);
  }

  QByteArray received;
  bool closed = false;

 private:
  QTcpSocket _socket;
};

const QByteArray kHealth =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 3\r\n";

class LanServerLimitsTest : public ::testing::Test {
 protected:
  void start(int perAddress = 32, int total = 128) {
    LanMjpegServer::Options options;
    options.address = QHostAddress(limitsHost);
    options.timings.flushLimit = 400ms;
    options.timings.streamWatchdog = 10s;
    options.timings.pollInterval = 20ms;
    options.timings.requestHeadLimit = 600ms;
    options.timings.idleLimit = 900ms;
    options.connectionsPerAddress = perAddress;
    options.connections = total;
    options.interfaceAddresses = [] { return QStringList{QStringLiteral("192.168.1.20")}; };
    server = std::make_unique<LanMjpegServer>(0, options);
    runTask(server->start());
    port = server->boundPort();
  }

  FakeLive live;
  std::unique_ptr<LanMjpegServer> server;
  quint16 port = 0;
};

}  // namespace

TEST(LanServerLimitDefaults, HeadDeadlineIdleLimitAndCaps) {
  const LanMjpegServerTimings t;
  EXPECT_EQ(t.requestHeadLimit, 10s);
  EXPECT_EQ(t.idleLimit, 30s);
  const LanMjpegServerOptions o;
  EXPECT_EQ(o.connectionsPerAddress, 32);
  EXPECT_EQ(o.connections, 128);
}

// A client that never completes its head is cut off at the deadline, however slowly it
// keeps sending; one that sends nothing too.
TEST_F(LanServerLimitsTest, ARequestHeadMustBeCompleteInTime) {
  start();
  LogCapture log;
  RawClient silent(port);
  RawClient trickle(port);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(trickle.connected());
  QElapsedTimer clock;
  clock.start();
  const QByteArray head = "GET /health HTTP/1.1\r\nHost: bridge\r\nX-Slow: ";
  qsizetype sent = 0;
  QTimer drip;
  QObject::connect(&drip, &QTimer::timeout, [&] {
    trickle.send(sent < head.size() ? head.mid(sent++, 1) : QByteArray("x"));
  });
  drip.start(50);
  ASSERT_TRUE(trickle.waitClosed(3s));
  EXPECT_GE(clock.elapsed(), 550);
  EXPECT_LE(clock.elapsed(), 1500);
  EXPECT_TRUE(trickle.received.isEmpty());
  ASSERT_TRUE(silent.waitClosed(1s));
  drip.stop();
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG connection closed: no complete request from 127.0.0.1 within 0.6 s")));
}

// HTTP/1.1 keeps the connection for the next request until it sits idle too long;
// HTTP/1.0 and "Connection: close" end it after the answer.
TEST_F(LanServerLimitsTest, ConnectionsEndWhenAskedOrIdle) {
  start();
  struct Case {
    const char* name;
    QByteArray request;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "GET /health HTTP/1.1\r\nHost: b\r\n\r\n", false},
      {"HTTP/1.1, Connection: close", "GET /health HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    ASSERT_TRUE(client.waitAnswers(1));
    if (c.closes) {
      ASSERT_TRUE(client.waitClosed(500ms));
      EXPECT_EQ(client.received, kHealth + "Connection: close\r\n\r\nok\n");
      continue;
    }
    spin(300ms);
    EXPECT_FALSE(client.closed);
    EXPECT_EQ(client.received, kHealth + "\r\nok\n");
    // A second request on the same connection, then silence past the idle limit.
    client.send(c.request);
    ASSERT_TRUE(client.waitAnswers(2));
    QElapsedTimer idle;
    idle.start();
    ASSERT_TRUE(client.waitClosed(3s));
    EXPECT_GE(idle.elapsed(), 850);
  }
}

TEST_F(LanServerLimitsTest, AMalformedRequestIsAnswered400AndClosed) {
  start();
  LogCapture log;
  const std::vector<QByteArray> requests = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/9.9\r\n\r\n",
      "GET /health\r\n\r\n",
      "GET  /health HTTP/1.1\r\n\r\n",
      "G(T /health HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET /health HTTP/1.1\r\nX-Ctl: a\x01z\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST /health HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const QByteArray& request : requests) {
    SCOPED_TRACE(request.toStdString());
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(request);
    ASSERT_TRUE(client.waitClosed(2s));
    EXPECT_EQ(client.received, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG request error: malformed request from 127.0.0.1")));
  // A body is read past, never taken for the next head.
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("POST /health HTTP/1.1\r\nContent-Length: 9\r\n\r\na b c\r\n\r\n");
  ASSERT_TRUE(client.waitAnswers(1));
  client.send("GET /health HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.waitAnswers(2));
  EXPECT_EQ(client.received, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" + kHealth + "\r\nok\n");
  EXPECT_FALSE(client.closed);
}

// HEAD gives GET's head without a body, so the connection stays in step.
TEST_F(LanServerLimitsTest, HeadIsAnsweredLikeGetWithoutTheBody) {
  start();
  server->registerFeed(QStringLiteral("S1"), {}, {}, live.opener());
  server->setDiagnosticsProvider([] { return Json{{"app", "Ventrix Bridge"}}; });
  struct Case {
    QByteArray path;
    QByteArray head;
    bool closes;  // a stream's head says the connection ends
  };
  const std::vector<Case> cases = {
      {"/health", kHealth + "\r\n", false},
      {"/diagnostics",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 29\r\n\r\n", false},
      {"/mjpeg/NOPE", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n",
       false},
      {"/mjpeg/S1",
       "HTTP/1.1 200 OK\r\nconnection: close\r\ncache-control: no-cache, no-store, must-revalidate\r\npragma: "
       "no-cache\r\nAccess-Control-Allow-Origin: *\r\ncontent-type: multipart/x-mixed-replace; "
       "boundary=halcybridgeframe\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send("HEAD " + c.path + " HTTP/1.1\r\nHost: b\r\n\r\n");
    ASSERT_TRUE(client.waitAnswers(1));
    if (c.closes) {
      ASSERT_TRUE(client.waitClosed(1s));
      EXPECT_EQ(client.received, c.head);
      continue;
    }
    spin(100ms);
    client.send("GET /health HTTP/1.1\r\nHost: b\r\n\r\n");
    ASSERT_TRUE(client.waitAnswers(2));
    ASSERT_TRUE(waitUntil([&] { return client.received.endsWith("ok\n"); }, 2s));
    EXPECT_EQ(client.received, c.head + kHealth + "\r\nok\n");
  }
  EXPECT_EQ(live.opens, 0);  // no stream was started for a HEAD
}

// Connections beyond the caps are refused; camera streams count, and keep flowing.
TEST_F(LanServerLimitsTest, ConnectionsAreCappedPerAddressAndInTotal) {
  start(3, 5);
  server->registerFeed(QStringLiteral("S1"), {}, {}, live.opener());
  LogCapture log;
  MjpegViewer viewer(limitsHost, port, QStringLiteral("/mjpeg/S1"));
  ASSERT_TRUE(waitUntil([&] { return live.subscribed() && viewer.headComplete(); }));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  spin(100ms);
  RawClient refused(port);
  ASSERT_TRUE(refused.waitClosed());
  EXPECT_EQ(refused.received, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] LAN MJPEG connection refused: too many connections (3 open, from 127.0.0.1)")));

  // Another address has its own share, up to the total.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port, QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(held.back()->connected());
  }
  spin(100ms);
  RawClient overTotal(port, QStringLiteral("127.0.0.3"));
  ASSERT_TRUE(overTotal.waitClosed());
  EXPECT_TRUE(overTotal.received.startsWith("HTTP/1.1 503 "));
  for (const auto& client : held) EXPECT_FALSE(client->closed);

  // The stream went on throughout.
  const int before = viewer.frameCount();
  live.push(solidJpeg(Qt::red));
  ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() > before; }));
  EXPECT_FALSE(viewer.closedByServer());

  // A freed place is taken again.
  held.front().reset();
  spin(100ms);
  RawClient again(port);
  ASSERT_TRUE(again.connected());
  again.send("GET /health HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(again.waitAnswers(1));
  EXPECT_TRUE(again.received.startsWith("HTTP/1.1 200 OK\r\n"));
}

// A client repeating an unknown address leaves a bounded trace in the log.
TEST_F(LanServerLimitsTest, AFloodOfUnknownSerialsIsLoggedSparingly) {
  start();
  server->registerFeed(QStringLiteral("S1"), {}, {}, live.opener());
  LogCapture log;
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const QByteArray serial(3000, 'Z');
  for (int i = 0; i < 50; ++i) {
    client.send("GET /mjpeg/" + serial + "%0d%0aFORGED HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.waitAnswers(i + 1)) << i;
  }
  EXPECT_EQ(log.count(QStringLiteral("LAN MJPEG 404 unknown serial=")), 10);
  EXPECT_EQ(log.count(QStringLiteral("FORGED")), 10);
  for (const QString& line : log.lines()) {
    EXPECT_FALSE(line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')));
    EXPECT_LT(line.size(), 5000);
  }
}
