#include "halcy/lan_http_transport.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "core/errors.h"
#include "core/log_throttle.h"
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

// ---------------------------------------------------------------------------------
// Request heads, checked before Qt's parser sees them: Qt 6.4 neither answers a
// malformed request nor closes its connection.

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const QByteArray& text) {
  if (text.isEmpty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

struct HeadFacts {
  bool valid = false;
  bool closeAfter = false;
  qint64 contentLength = 0;
  bool chunked = false;
};

// `head` is everything before the blank line; lines end with CR LF or a bare LF.
HeadFacts readHead(const QByteArray& head) {
  HeadFacts facts;
  QList<QByteArray> lines = head.split('\n');
  for (QByteArray& line : lines) {
    if (line.endsWith('\r')) line.chop(1);
  }
  const QList<QByteArray> requestLine = lines.first().split(' ');
  if (requestLine.size() != 3 || !isToken(requestLine[0]) || requestLine[1].isEmpty()) return facts;
  for (char c : requestLine[1]) {
    if (c <= 0x20 || c >= 0x7f) return facts;
  }
  const QByteArray& version = requestLine[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return facts;

  bool close = false;
  bool keepAlive = false;
  std::optional<qint64> length;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return facts;
    const QByteArray name = line.left(colon).toLower();
    if (!isToken(name)) return facts;
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return facts;
    }
    if (name == "content-length") {
      if (value.isEmpty() || value.size() > 15) return facts;
      for (char c : value) {
        if (c < '0' || c > '9') return facts;
      }
      const qint64 n = value.toLongLong();
      if (length && *length != n) return facts;
      length = n;
    } else if (name == "transfer-encoding") {
      facts.chunked = true;
    } else if (name == "connection") {
      for (const QByteArray& option : value.toLower().split(',')) {
        const QByteArray word = option.trimmed();
        if (word == "close") close = true;
        if (word == "keep-alive") keepAlive = true;
      }
    }
  }
  // Both at once make the body's end ambiguous.
  if (facts.chunked && length) return facts;
  facts.contentLength = length.value_or(0);
  facts.closeAfter = close || (version == "HTTP/1.0" && !keepAlive);
  facts.valid = true;
  return facts;
}

// Where the head in `buffer` ends (just past its blank line), or -1.
qsizetype headEnd(const QByteArray& buffer) {
  for (qsizetype i = buffer.indexOf('\n'); i >= 0; i = buffer.indexOf('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return -1;
}

// ---------------------------------------------------------------------------------
// Connections and their limits

class Connection;

struct ServerState {
  LanHttpLimits limits;
  int total = 0;
  QHash<QString, int> perAddress;
  QHash<QTcpSocket*, Connection*> connections;
  LogThrottle refusedLog;
  LogThrottle requestLog;
  LogThrottle expiredLog;
};

void throttledLine(LogThrottle& throttle, const QString& line) {
  qint64 held = 0;
  if (!throttle.allow(held)) return;
  if (held > 0) appLog().camera(QStringLiteral("LAN MJPEG: %1 similar lines not logged").arg(held));
  appLog().camera(line);
}

// One client connection: watches the bytes of each request head as they arrive,
// answers a malformed one with 400, and closes the connection when a head takes too
// long, when it sits idle between requests too long, or after an answer the client
// asked to be the last. A taken-over connection (a camera stream) is left alone.
class Connection : public QObject {
 public:
  Connection(QTcpSocket* socket, std::shared_ptr<ServerState> state, QString address)
      : QObject(socket), _socket(socket), _state(std::move(state)), _address(std::move(address)) {
    ++_state->total;
    ++_state->perAddress[_address];
    _state->connections.insert(_socket, this);
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] { _expired(); });
    // Connected before the HTTP server's own handler, so it sees the new bytes first.
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { _onReadyRead(); });
    _phase = Phase::head;
    _timer.start(_state->limits.requestHeadLimit);
  }

  ~Connection() override {
    --_state->total;
    if (--_state->perAddress[_address] <= 0) _state->perAddress.remove(_address);
    _state->connections.remove(_socket);
  }

  // A complete request reached the handler; true when the connection ends after its answer.
  bool requestArrived() {
    bool closeAfter = _closeAfterUnknown;
    if (!_closeAfter.empty()) {
      closeAfter = _closeAfter.front();
      _closeAfter.pop_front();
    }
    if (_phase != Phase::done) _phase = Phase::handling;
    _timer.stop();
    return closeAfter;
  }

  void answered(bool closeAfter) {
    if (_phase == Phase::done || _phase == Phase::streaming) return;
    if (closeAfter) {
      _phase = Phase::done;
      _socket->disconnectFromHost();
      // A client that does not take the answer is not waited for long.
      _timer.start(_state->limits.idleLimit);
      return;
    }
    // The next request may have begun already.
    if (!_head.isEmpty() || !_closeAfter.empty()) {
      _phase = Phase::head;
      _timer.start(_state->limits.requestHeadLimit);
    } else {
      _phase = Phase::idle;
      _timer.start(_state->limits.idleLimit);
    }
  }

  void streaming() {
    _phase = Phase::streaming;
    _timer.stop();
  }

 private:
  enum class Phase { head, handling, idle, streaming, done };

  void _onReadyRead() {
    if (_phase == Phase::streaming || _phase == Phase::done) return;
    const QByteArray bytes = _socket->peek(_socket->bytesAvailable());
    if (bytes.isEmpty()) return;
    if (_phase == Phase::idle) {
      // The deadline counts from the first byte of the head, not from each byte.
      _phase = Phase::head;
      _timer.start(_state->limits.requestHeadLimit);
    }
    _scan(bytes);
  }

  void _scan(QByteArray bytes) {
    const qint64 limit = _state->limits.requestBytes;
    while (!bytes.isEmpty()) {
      if (_bodyLeft > 0) {
        const qint64 take = std::min<qint64>(_bodyLeft, bytes.size());
        _bodyLeft -= take;
        bytes.remove(0, take);
        continue;
      }
      if (_passThrough) {
        // A chunked body: counted, not parsed, and cut off at the limit.
        _requestSize += bytes.size();
        if (_requestSize > limit) _tooLarge();
        return;
      }
      if (_head.isEmpty()) {
        // Blank lines before a request line are tolerated.
        qsizetype skip = 0;
        while (skip < bytes.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
        bytes.remove(0, skip);
        if (bytes.isEmpty()) return;
      }
      _head += bytes;
      bytes.clear();
      const qsizetype end = headEnd(_head);
      if (end < 0) {
        if (_head.size() > limit) _tooLarge();
        return;
      }
      const qsizetype blank = _head[end - 2] == '\r' ? 3 : 2;
      const HeadFacts facts = readHead(_head.left(end - blank));
      bytes = _head.mid(end);
      const qint64 headSize = end;
      _head.clear();
      if (!facts.valid) {
        _badRequest();
        return;
      }
      if (facts.chunked) {
        // Its end is not followed here: the connection ends with its answer.
        _passThrough = true;
        _closeAfterUnknown = true;
        _closeAfter.push_back(true);
        _requestSize = headSize + bytes.size();
        if (_requestSize > limit) _tooLarge();
        return;
      }
      if (headSize + facts.contentLength > limit) {
        _tooLarge();
        return;
      }
      _bodyLeft = facts.contentLength;
      _closeAfter.push_back(facts.closeAfter);
    }
  }

  // From here on the HTTP server must not read this connection.
  void _stopReading() {
    _phase = Phase::done;
    QObject::disconnect(_socket, &QTcpSocket::readyRead, nullptr, nullptr);
  }

  void _tooLarge() {
    throttledLine(_state->requestLog, QStringLiteral("LAN MJPEG request error: request larger than %1 bytes from %2")
                                          .arg(_state->limits.requestBytes)
                                          .arg(_address));
    _stopReading();
    _timer.stop();
    _socket->abort();
  }

  void _badRequest() {
    throttledLine(_state->requestLog, QStringLiteral("LAN MJPEG request error: malformed request from %1").arg(_address));
    _stopReading();
    _socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    _socket->disconnectFromHost();
    _timer.start(_state->limits.idleLimit);
  }

  void _expired() {
    if (_phase == Phase::head) {
      throttledLine(_state->expiredLog,
                    QStringLiteral("LAN MJPEG connection closed: no complete request from %1 within %2 s")
                        .arg(_address)
                        .arg(QString::number(static_cast<double>(_state->limits.requestHeadLimit.count()) / 1000)));
    }
    _stopReading();
    _socket->abort();
    // Qt frees the socket when it disconnects; this also covers a socket its parser
    // gave up on (which it leaves connected to nothing).
    _socket->deleteLater();
  }

  QTcpSocket* _socket;
  std::shared_ptr<ServerState> _state;
  QString _address;
  QTimer _timer;
  Phase _phase = Phase::head;
  QByteArray _head;
  qint64 _bodyLeft = 0;
  bool _passThrough = false;
  qint64 _requestSize = 0;
  bool _closeAfterUnknown = false;
  std::deque<bool> _closeAfter;
};

// Qt 6.4: the responder writes straight to the socket it was made for.
class Qt64Exchange : public LanHttpExchange {
 public:
  Qt64Exchange(QHttpServerResponder&& responder, QTcpSocket* socket, Connection* connection, bool headOnly,
               bool closeAfter)
      : _responder(std::move(responder)),
        _socket(socket),
        _connection(connection),
        _headOnly(headOnly),
        _closeAfter(closeAfter) {}

  void respond(int status, const LanHttpHeaders& headers, const QByteArray& body) override {
    const bool withBody = statusAllowsBody(status);
    if (!_writeHead(status, headers, withBody ? std::optional<qint64>(body.size()) : std::nullopt)) return;
    _responder.writeBody(withBody && !_headOnly ? body : QByteArray());
    _answered();
  }

  void respondHeadOnly(int status, const LanHttpHeaders& headers) override {
    if (!_writeHead(status, headers, std::nullopt)) return;
    _responder.writeBody(QByteArray());
    _answered();
  }

  QTcpSocket* takeOver(int status, const LanHttpHeaders& headers) override {
    if (!_writeHead(status, headers, std::nullopt)) return nullptr;
    _responder.writeBody(QByteArray());  // the blank line that ends the head
    if (_connection) _connection->streaming();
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
    bool saysConnection = false;
    for (const auto& [key, value] : headers) {
      _responder.writeHeader(key, value);
      if (key.compare("connection", Qt::CaseInsensitive) == 0) {
        saysConnection = true;
        // An answer that announces the end of the connection keeps its word.
        if (value.trimmed().compare("close", Qt::CaseInsensitive) == 0) _closeAfter = true;
      }
    }
    if (contentLength) _responder.writeHeader("Content-Length", QByteArray::number(*contentLength));
    if (_closeAfter && !saysConnection) _responder.writeHeader("Connection", "close");
    return true;
  }

  void _answered() {
    if (_connection) _connection->answered(_closeAfter);
  }

  QHttpServerResponder _responder;
  QPointer<QTcpSocket> _socket;
  QPointer<Connection> _connection;
  bool _headOnly;
  bool _closeAfter;
};

class Qt64Transport : public QAbstractHttpServer {
 public:
  Qt64Transport(LanHttpTransport::Handler* handler, std::shared_ptr<ServerState> state, QObject* parent)
      : QAbstractHttpServer(parent), _handler(handler), _state(std::move(state)) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    LanHttpRequest req;
    req.method = methodName(request.method());
    req.path = request.url().path(QUrl::FullyEncoded);
    const QHostAddress remote = request.remoteAddress();
    req.remoteAddress = remote.isNull() ? QString() : remote.toString();
    Connection* connection = _state->connections.value(socket, nullptr);
    const bool closeAfter = connection ? connection->requestArrived() : false;
    auto exchange = std::make_unique<Qt64Exchange>(makeResponder(request, socket), socket, connection,
                                                   req.method == "HEAD", closeAfter);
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
  std::shared_ptr<ServerState> _state;
};

// Qt's server keeps every byte of a request until the request is complete, so one
// client sending an endless body could exhaust the bridge's memory. Each connection
// reads through a small buffer and is watched by a Connection; connections beyond the
// caps are refused before the HTTP server sees them.
class GuardedTcpServer : public QTcpServer {
 public:
  static constexpr qint64 readBufferLimit = 64 * 1024;

  explicit GuardedTcpServer(std::shared_ptr<ServerState> state) : _state(std::move(state)) {}

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    const QString address = socket->peerAddress().toString();
    const LanHttpLimits& limits = _state->limits;
    if (_state->total >= limits.connections || _state->perAddress.value(address) >= limits.connectionsPerAddress) {
      throttledLine(_state->refusedLog,
                    QStringLiteral("LAN MJPEG connection refused: too many connections (%1 open, from %2)")
                        .arg(_state->total)
                        .arg(address));
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
      QTimer::singleShot(limits.requestHeadLimit, socket, [socket] {
        socket->abort();
        socket->deleteLater();
      });
      return;
    }
    socket->setReadBufferSize(readBufferLimit);
    new Connection(socket, _state, address);
    addPendingConnection(socket);
  }

 private:
  std::shared_ptr<ServerState> _state;
};

class Qt64LanHttpTransport : public LanHttpTransport {
 public:
  Qt64LanHttpTransport(LanHttpLimits limits, QObject* parent)
      : LanHttpTransport(parent), _state(std::make_shared<ServerState>()) {
    _state->limits = limits;
  }

  void listen(const QHostAddress& address, quint16 port) override {
    if (_tcp && _tcp->isListening()) return;
    auto tcp = std::make_unique<GuardedTcpServer>(_state);
    tcp->setProxy(QNetworkProxy::NoProxy);  // a LAN listener, never through a proxy
    if (!tcp->listen(address, port)) throw BridgeException(tcp->errorString());
    _http = new Qt64Transport(&_handler, _state, this);
    _tcp = tcp.release();
    _http->bind(_tcp);  // takes ownership
  }

  bool isListening() const override { return _tcp && _tcp->isListening(); }
  quint16 port() const override { return _tcp ? _tcp->serverPort() : 0; }

 private:
  std::shared_ptr<ServerState> _state;
  Qt64Transport* _http = nullptr;
  QPointer<QTcpServer> _tcp;
};

}  // namespace

std::unique_ptr<LanHttpTransport> createLanHttpTransport(LanHttpLimits limits, QObject* parent) {
  return std::make_unique<Qt64LanHttpTransport>(limits, parent);
}
