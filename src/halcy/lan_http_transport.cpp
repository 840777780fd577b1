#include "halcy/lan_http_transport.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <optional>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtGlobal>

#include "core/errors.h"
#include "core/logger.h"

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#error "Qt 6.5 replaced handleRequest(request, socket) and QHttpServerResponder::socket(); port this file"
#endif

namespace {

bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

QByteArray methodName(QHttpServerRequest::Method method) {
  switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
  }
}

// Qt 6.4: the responder writes straight to the socket it was made for.
class Qt64Exchange : public LanHttpExchange {
 public:
  Qt64Exchange(QHttpServerResponder&& responder, QTcpSocket* socket)
      : _responder(std::move(responder)), _socket(socket) {}

  void respond(int status, const LanHttpHeaders& headers, const QByteArray& body) override {
    if (!_writeHead(status, headers, statusAllowsBody(status) ? std::optional<qint64>(body.size())
                                                             : std::nullopt)) {
      return;
    }
    _responder.writeBody(statusAllowsBody(status) ? body : QByteArray());
  }

  QTcpSocket* takeOver(int status, const LanHttpHeaders& headers) override {
    if (!_writeHead(status, headers, std::nullopt)) return nullptr;
    _responder.writeBody(QByteArray());  // the blank line that ends the head
    // From here on the server must not parse the viewer's input as requests.
    QObject::disconnect(_socket, &QTcpSocket::readyRead, nullptr, nullptr);
    return _socket;
  }

  void close() override {
    if (_socket) _socket->abort();
  }

 private:
  bool _writeHead(int status, const LanHttpHeaders& headers, std::optional<qint64> contentLength) {
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) return false;
    _responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    for (const auto& [key, value] : headers) _responder.writeHeader(key, value);
    if (contentLength) _responder.writeHeader("Content-Length", QByteArray::number(*contentLength));
    return true;
  }

  QHttpServerResponder _responder;
  QPointer<QTcpSocket> _socket;
};

class Qt64Transport : public QAbstractHttpServer {
 public:
  explicit Qt64Transport(LanHttpTransport::Handler* handler, QObject* parent)
      : QAbstractHttpServer(parent), _handler(handler) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    LanHttpRequest req;
    req.method = methodName(request.method());
    req.path = request.url().path(QUrl::FullyEncoded);
    const QHostAddress remote = request.remoteAddress();
    req.remoteAddress = remote.isNull() ? QString() : remote.toString();
    auto exchange = std::make_unique<Qt64Exchange>(makeResponder(request, socket), socket);
    if (*_handler) {
      (*_handler)(req, std::move(exchange));
    } else {
      exchange->respond(404, {}, {});
    }
    return true;
  }

  void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override {
    if (socket) socket->abort();
  }

 private:
  LanHttpTransport::Handler* _handler;
};

// Qt's server keeps every byte of a request until the request is complete, so one
// client sending an endless body could exhaust the bridge's memory. Each connection
// reads through a small buffer, and a request that outgrows it is cut off: the
// server's own requests are a line and a few headers.
class GuardedTcpServer : public QTcpServer {
 public:
  static constexpr qint64 readBufferLimit = 64 * 1024;
  static constexpr qint64 requestLimit = 32 * 1024;

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    socket->setReadBufferSize(readBufferLimit);
    // Connected before the HTTP server's own handler, so it sees the pending bytes first.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      if (socket->bytesAvailable() < requestLimit) return;
      appLog().camera(QStringLiteral("LAN MJPEG request error: request larger than %1 bytes from %2")
                          .arg(requestLimit)
                          .arg(socket->peerAddress().toString()));
      QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
      socket->abort();
    });
    addPendingConnection(socket);
  }
};

class Qt64LanHttpTransport : public LanHttpTransport {
 public:
  explicit Qt64LanHttpTransport(QObject* parent) : LanHttpTransport(parent) {}

  void listen(const QHostAddress& address, quint16 port) override {
    if (_tcp && _tcp->isListening()) return;
    auto tcp = std::make_unique<GuardedTcpServer>();
    tcp->setProxy(QNetworkProxy::NoProxy);  // a LAN listener, never through a proxy
    if (!tcp->listen(address, port)) throw BridgeException(tcp->errorString());
    _http = new Qt64Transport(&_handler, this);
    _tcp = tcp.release();
    _http->bind(_tcp);  // takes ownership
  }

  bool isListening() const override { return _tcp && _tcp->isListening(); }
  quint16 port() const override { return _tcp ? _tcp->serverPort() : 0; }

 private:
  Qt64Transport* _http = nullptr;
  QPointer<QTcpServer> _tcp;
};

}  // namespace

std::unique_ptr<LanHttpTransport> createLanHttpTransport(QObject* parent) {
  return std::make_unique<Qt64LanHttpTransport>(parent);
}
