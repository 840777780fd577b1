#include <malloc.h>

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "platform/socket_buffers.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header does not ship with GCC here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Sends back whatever each connection sends; its own sockets release their blocks
// too, so what a test measures is the client side.
class EchoServer {
 public:
  explicit EchoServer(bool tls) {
    if (tls) {
      auto* server = new QSslServer;
      server->setSslConfiguration(makeTestCertificate(_certificates.path()).serverConfiguration());
      _server.reset(server);
    } else {
      _server = std::make_unique<QTcpServer>();
    }
    QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, [this] {
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        SocketBuffers::releaseWhenIdle(socket);
        QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    EXPECT_TRUE(_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  }
  quint16 port() const { return _server->serverPort(); }

 private:
  QTemporaryDir _certificates;
  std::unique_ptr<QTcpServer> _server;
};

// A client link to the echo server, keeping what came back.
struct Link {
  std::unique_ptr<QTcpSocket> socket;
  QByteArray received;
};

std::unique_ptr<Link> openLink(bool tls, quint16 port, bool release) {
  auto link = std::make_unique<Link>();
  if (tls) {
    auto* ssl = new QSslSocket;
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    link->socket.reset(ssl);
    ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  } else {
    link->socket = std::make_unique<QTcpSocket>();
    link->socket->connectToHost(QStringLiteral("127.0.0.1"), port);
  }
  if (release) SocketBuffers::releaseWhenIdle(link->socket.get());
  Link* raw = link.get();
  QObject::connect(raw->socket.get(), &QIODevice::readyRead, [raw] { raw->received += raw->socket->readAll(); });
  return link;
}

bool opened(const Link& link, bool tls) {
  return tls ? static_cast<QSslSocket*>(link.socket.get())->isEncrypted()
             : link.socket->state() == QAbstractSocket::ConnectedState;
}

QByteArray pattern(qsizetype size, char seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

struct Transport {
  const char* name;
  bool tls;
};
const Transport transports[] = {{"TCP", false}, {"TLS", true}};

}  // namespace

// What goes through a socket whose blocks are released arrives whole and in order:
// single bytes, messages around Qt's block sizes, and more than the kernel takes at
// once, written back to back before the loop runs.
TEST(SocketBuffers, BytesPassUnchanged) {
  for (const Transport& transport : transports) {
    SCOPED_TRACE(transport.name);
    EchoServer server(transport.tls);
    auto link = openLink(transport.tls, server.port(), true);
    ASSERT_TRUE(waitUntil([&] { return opened(*link, transport.tls); }));
    QByteArray sent;
    for (const qsizetype size : {qsizetype(1), qsizetype(300), qsizetype(4096), qsizetype(16385), qsizetype(32769),
                                 qsizetype(3), qsizetype(600000), qsizetype(2)}) {
      const QByteArray message = pattern(size, static_cast<char>(sent.size()));
      link->socket->write(message);
      sent += message;
    }
    ASSERT_TRUE(waitUntil([&] { return link->received.size() >= sent.size(); }, 30s));
    EXPECT_EQ(link->received.size(), sent.size());
    EXPECT_TRUE(link->received == sent);
  }
}

// Many idle links: each holds far less once its blocks are released than Qt's kept
// read and write blocks (tens of kilobytes a socket, twice over for TLS).
TEST(SocketBuffers, IdleLinksHoldNoBlocks) {
  constexpr int links = 40;
  for (const Transport& transport : transports) {
    SCOPED_TRACE(transport.name);
    EchoServer server(transport.tls);
    // Held per idle link after one short exchange, with or without releasing.
    auto heldPerLink = [&](bool release) {
      const size_t before = heapInUse();
      std::vector<std::unique_ptr<Link>> open;
      for (int i = 0; i < links; ++i) open.push_back(openLink(transport.tls, server.port(), release));
      EXPECT_TRUE(waitUntil([&] {
        return std::all_of(open.begin(), open.end(), [&](const auto& link) { return opened(*link, transport.tls); });
      }, 30s));
      for (auto& link : open) link->socket->write(pattern(200, 'a'));
      EXPECT_TRUE(waitUntil([&] {
        return std::all_of(open.begin(), open.end(), [](const auto& link) { return link->received.size() == 200; });
      }, 30s));
      for (auto& link : open) link->received = QByteArray();
      spin(100ms);
      const auto held = static_cast<double>(heapInUse()) - static_cast<double>(before);
      open.clear();
      spin(100ms);
      return held / links / 1024.0;
    };
    const double kept = heldPerLink(false);
    const double released = heldPerLink(true);
    RecordProperty(std::string(transport.name) + "_kib_per_link_kept", std::to_string(kept));
    RecordProperty(std::string(transport.name) + "_kib_per_link_released", std::to_string(released));
    // TCP keeps a 16 KiB read and a 32 KiB write block; TLS twice that.
    const double blocks = transport.tls ? 96.0 : 48.0;
    EXPECT_LT(released, kept - 0.7 * blocks) << "kept " << kept << " KiB, released " << released << " KiB per link";
  }
}
