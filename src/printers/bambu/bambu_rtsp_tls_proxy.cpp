#include "printers/bambu/bambu_rtsp_tls_proxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>

#include "core/async.h"
#include "core/logger.h"

BambuRtspTlsProxy::BambuRtspTlsProxy(QString host, int port, std::chrono::milliseconds connectLimit,
                                     QObject* parent)
    : QObject(parent), host(std::move(host)), port(port), _connectLimit(connectLimit) {}

BambuRtspTlsProxy::~BambuRtspTlsProxy() { _shutDown(); }

void BambuRtspTlsProxy::_shutDown() {
  const auto clients = _clients;
  _clients.clear();
  for (const auto& client : clients) client->abort();
  _server.reset();
}

QCoro::Task<int> BambuRtspTlsProxy::start() {
  if (_server) co_return _server->serverPort();
  auto server = std::make_unique<QTcpServer>();
  if (!server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) {
    throw BridgeException(QStringLiteral("RTSP proxy cannot listen on 127.0.0.1: ") + server->errorString());
  }
  _server = std::move(server);
  const int localPort = _server->serverPort();
  connect(_server.get(), &QTcpServer::newConnection, this, [this, localPort] {
    while (_server && _server->hasPendingConnections()) {
      QTcpSocket* raw = _server->nextPendingConnection();
      raw->setParent(nullptr);
      SocketPtr local(raw, [](QAbstractSocket* s) {
        s->abort();
        s->deleteLater();
      });
      _clients.append(local);
      runDetached(_handle(local, localPort));
    }
  });
  appLog().debug(QStringLiteral("RTSP TLS proxy listening 127.0.0.1:%1 → %2:%3").arg(localPort).arg(host).arg(port));
  co_return localPort;
}

QCoro::Task<> BambuRtspTlsProxy::stop() {
  _shutDown();
  co_return;
}

QCoro::Task<> BambuRtspTlsProxy::_handle(SocketPtr local, int localPort) {
  QPointer<BambuRtspTlsProxy> self(this);
  const QString upstreamHost = host;
  const int upstreamPort = port;
  SocketPtr upstream;
  try {
    upstream = makeTlsSocket();
    co_await connectSocket(upstream, upstreamHost, static_cast<quint16>(upstreamPort), _connectLimit);
    if (!self) throw OwnerGone();

    bool rewritten = false;
    CameraWait ended;
    local->setReadBufferSize(pendingCap);
    upstream->setReadBufferSize(pendingCap);
    // Each direction moves what has arrived while the other side is not backed up;
    // the sockets' capped read buffers then hold back a fast sender.
    auto toUpstream = [&] {
      while (local->bytesAvailable() > 0 && upstream->bytesToWrite() < pendingCap) {
        const QByteArray out =
            rewriteRtspRequestUrl(local->read(64 * 1024), localPort, upstreamHost, upstreamPort);
        if (!rewritten) {
          const QString text = QString::fromLatin1(out);
          rewritten = text.contains(QStringLiteral("rtsps://")) && text.contains(upstreamHost);
        }
        upstream->write(out);
      }
    };
    auto toLocal = [&] {
      while (upstream->bytesAvailable() > 0 && local->bytesToWrite() < pendingCap) {
        local->write(upstream->read(64 * 1024));
      }
    };
    auto end = [&] { ended.open(); };
    ended.on(local.get(), &QIODevice::readyRead, toUpstream);
    ended.on(upstream.get(), &QIODevice::bytesWritten, toUpstream);
    ended.on(static_cast<QSslSocket*>(upstream.get()), &QSslSocket::encryptedBytesWritten, toUpstream);
    ended.on(upstream.get(), &QIODevice::readyRead, toLocal);
    ended.on(local.get(), &QIODevice::bytesWritten, toLocal);
    for (const auto& side : {local, upstream}) {
      ended.on(side.get(), &QAbstractSocket::stateChanged, [end](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState || s == QAbstractSocket::ClosingState) end();
      });
      ended.on(side.get(), &QAbstractSocket::errorOccurred, end);
    }
    if (local->state() != QAbstractSocket::ConnectedState) end();
    toUpstream();
    toLocal();
    co_await ended.wait();
    if (!rewritten) {
      appLog().camera(QStringLiteral(
          "RTSP proxy session ended without URL rewrite (no DESCRIBE seen — Liveview off or ffmpeg stalled)"));
    }
  } catch (const OwnerGone&) {
  } catch (...) {
    appLog().camera(QStringLiteral("RTSP proxy TLS/session failed %1:%2: %3 (port closed usually means LAN Mode "
                                   "Liveview is off)")
                        .arg(upstreamHost)
                        .arg(upstreamPort)
                        .arg(describeException(std::current_exception())));
  }
  if (self) self->_clients.removeAll(local);
  local->abort();
  if (upstream) upstream->abort();
}

qsizetype BambuRtspTlsProxy::_indexOf(const QByteArray& bytes) {
  if (bytes.size() <= 8) return -1;
  static const QByteArray marker(" RTSP/1.0");
  return bytes.indexOf(marker);
}

QByteArray BambuRtspTlsProxy::rewriteRtspRequestUrl(const QByteArray& bytes, int localPort, const QString& host,
                                                    int port) {
  const qsizetype c = _indexOf(bytes);
  if (c < 0) return bytes;
  const qsizetype lastFeed = bytes.lastIndexOf('\n', c);
  const qsizetype start = lastFeed < 0 ? 0 : lastFeed + 1;
  const QString line = QString::fromLatin1(bytes.mid(start, c - start));
  const QString newLine = rewriteRtspRequestLine(line, localPort, host, port);
  if (newLine == line) return bytes;
  return bytes.left(start) + newLine.toLatin1() + bytes.mid(c);
}

QString BambuRtspTlsProxy::rewriteRtspRequestLine(const QString& line, int localPort, const QString& host, int port) {
  const QRegularExpression pattern(QStringLiteral("rtsp://(?:([^/\\s]+)@)?127\\.0\\.0\\.1:") +
                                   QString::number(localPort) + QStringLiteral("(?![0-9])"));
  QString out;
  qsizetype last = 0;
  auto it = pattern.globalMatch(line);
  while (it.hasNext()) {
    const auto m = it.next();
    out += line.mid(last, m.capturedStart() - last);
    const QString user = m.captured(1);
    out += user.isEmpty() ? QStringLiteral("rtsps://%1:%2").arg(host).arg(port)
                          : QStringLiteral("rtsps://%1@%2:%3").arg(user, host).arg(port);
    last = m.capturedEnd();
  }
  out += line.mid(last);
  return out;
}
