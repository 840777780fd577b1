#include "halcy/socket_io_client.h"

#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>

#include "core/async.h"
#include "core/logger.h"
#include "platform/socket_buffers.h"

namespace {

// Engine.IO packet types.
constexpr char16_t engineOpen = u'0';
constexpr char16_t engineClose = u'1';
constexpr char16_t enginePing = u'2';
constexpr char16_t enginePong = u'3';
constexpr char16_t engineMessage = u'4';
constexpr char16_t engineNoop = u'6';

// socket.io packet types.
constexpr char16_t ioConnect = u'0';
constexpr char16_t ioDisconnect = u'1';
constexpr char16_t ioEvent = u'2';
constexpr char16_t ioAck = u'3';
constexpr char16_t ioConnectError = u'4';
constexpr char16_t ioBinaryEvent = u'5';
constexpr char16_t ioBinaryAck = u'6';

// Splits an optional namespace ("/name,") off the front of a socket.io packet body.
// Returns false when the packet is for another namespace than the root one.
bool takeRootNamespace(QStringView& body) {
  if (!body.startsWith(u'/')) return true;
  const qsizetype comma = body.indexOf(u',');
  const QStringView nsp = comma < 0 ? body : body.left(comma);
  body = comma < 0 ? QStringView() : body.mid(comma + 1);
  return nsp == u"/";
}

// Close codes that mean the stream itself broke (bad framing, bad data, TLS), as
// opposed to a hang-up.
bool brokenStream(QWebSocketProtocol::CloseCode code) {
  switch (code) {
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeDatatypeNotSupported:
    case QWebSocketProtocol::CloseCodeWrongDatatype:
    case QWebSocketProtocol::CloseCodeTooMuchData:
    case QWebSocketProtocol::CloseCodeMissingExtension:
    case QWebSocketProtocol::CloseCodeTlsHandshakeFailed:
      return true;
    default:
      return false;
  }
}

std::optional<Json> parseJson(QStringView text) { return json::tryParse(text.toUtf8(), QStringLiteral("Halcy Cloud")); }

}  // namespace

// Marks the time spent inside a signal of the WebSocket.
class SocketIoClient::InSocketSignal {
 public:
  explicit InSocketSignal(SocketIoClient* client) : _client(client) { ++client->_inSocketSignal; }
  ~InSocketSignal() {
    if (_client) --_client->_inSocketSignal;
  }

 private:
  QPointer<SocketIoClient> _client;
};

SocketIoClient::SocketIoClient(QUrl server, Timings timings, QObject* parent)
    : QObject(parent), _server(std::move(server)), _timings(timings) {
  _openTimer.setSingleShot(true);
  _pingWatch.setSingleShot(true);
  // Coarse timers may fire up to 5 % early: too loose for a dead-link verdict.
  _openTimer.setTimerType(Qt::PreciseTimer);
  _pingWatch.setTimerType(Qt::PreciseTimer);
  QObject::connect(&_openTimer, &QTimer::timeout, this,
                   [this] { _fail(reasonTransportError, openTimeoutText); });
  QObject::connect(&_pingWatch, &QTimer::timeout, this, [this] { _fail(reasonPingTimeout); });
}

SocketIoClient::~SocketIoClient() {
  if (_ws) {
    _ws->disconnect(this);
    _ws->abort();
    // Freed later when we are being destroyed from inside one of its own signals.
    if (_inSocketSignal > 0) {
      _ws->deleteLater();
    } else {
      delete _ws;
    }
    _ws = nullptr;
  }
}

QUrl SocketIoClient::engineUrl(const QUrl& server) {
  const QString scheme = server.scheme().toLower();
  QString wsScheme;
  if (scheme == u"http" || scheme == u"ws") {
    wsScheme = QStringLiteral("ws");
  } else if (scheme == u"https" || scheme == u"wss") {
    wsScheme = QStringLiteral("wss");
  } else {
    return {};
  }
  if (server.host().isEmpty()) return {};
  QUrl url;
  url.setScheme(wsScheme);
  url.setHost(server.host());
  if (server.port() >= 0) url.setPort(server.port());
  // The trailing slash matters: without it the server hangs up.
  url.setPath(QStringLiteral("/socket.io/"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("EIO"), QStringLiteral("4"));
  query.addQueryItem(QStringLiteral("transport"), QStringLiteral("websocket"));
  url.setQuery(query);
  return url;
}

void SocketIoClient::open() {
  if (_state != State::idle) return;
  const QUrl url = engineUrl(_server);
  _state = State::opening;
  if (!url.isValid() || url.isEmpty()) {
    // Reported from the event loop so the caller can finish wiring first.
    QTimer::singleShot(0, this, [this] {
      _fail(reasonTransportError,
            QStringLiteral("unsupported server address: ") + _server.toDisplayString());
    });
    return;
  }

  _ws = new QWebSocket();
  _ws->setMaxAllowedIncomingFrameSize(maxIncomingMessage);
  _ws->setMaxAllowedIncomingMessageSize(maxIncomingMessage);
  // Every slot below counts itself, so the destructor knows when the socket is still
  // inside its own signal and must not be freed at once.
  QObject::connect(_ws, &QWebSocket::textMessageReceived, this, [this](const QString& frame) {
    InSocketSignal scope(this);
    _onTextFrame(frame);
  });
  QObject::connect(_ws, &QWebSocket::disconnected, this, [this] {
    InSocketSignal scope(this);
    // A link that never got through may report its cause only here.
    const auto error = _ws->error();
    if (_state == State::opening && error != QAbstractSocket::UnknownSocketError &&
        error != QAbstractSocket::RemoteHostClosedError) {
      _fail(reasonTransportError, QStringLiteral("websocket error: ") + _ws->errorString());
      return;
    }
    if (_ws->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
      appLog().warn(QStringLiteral("Halcy Cloud socket closed: the server sent a message larger than %1 MiB")
                        .arg(maxIncomingMessage / (1024 * 1024)));
      _fail(reasonTooLarge);
      return;
    }
    _fail(brokenStream(_ws->closeCode()) ? reasonTransportError : reasonTransportClose);
  });
  QObject::connect(_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this](QAbstractSocket::SocketError error) {
                     InSocketSignal scope(this);
                     // A plain hang-up by the server is a close, not an error;
                     // `disconnected` reports it.
                     if (error == QAbstractSocket::RemoteHostClosedError) return;
                     _fail(reasonTransportError,
                           QStringLiteral("websocket error: ") + _ws->errorString());
                   });
  _openTimer.start(_timings.openTimeout);
  _ws->open(QNetworkRequest(url));
  SocketBuffers::releaseWhenIdle(_ws);
}

void SocketIoClient::close() {
  if (_state == State::idle || _state == State::closed) {
    _state = State::closed;
    return;
  }
  if (_state == State::connected) _send(QStringLiteral("41"));
  _state = State::closed;
  _stopLink(true);
}

SocketIoClient::HandlerId SocketIoClient::on(const QString& event, Handler handler) {
  const HandlerId id = _nextId++;
  _handlers.push_back({id, event, std::move(handler), false});
  return id;
}

SocketIoClient::HandlerId SocketIoClient::once(const QString& event, Handler handler) {
  const HandlerId id = _nextId++;
  _handlers.push_back({id, event, std::move(handler), true});
  return id;
}

void SocketIoClient::off(HandlerId id) {
  std::erase_if(_handlers, [id](const Entry& e) { return e.id == id; });
}

void SocketIoClient::off(const QString& event) {
  std::erase_if(_handlers, [&event](const Entry& e) { return e.event == event; });
}

void SocketIoClient::offAll() { _handlers.clear(); }

void SocketIoClient::emitEvent(const QString& event, const Json& payload) { _emitFrame(event, &payload); }

void SocketIoClient::emitEvent(const QString& event) { _emitFrame(event, nullptr); }

void SocketIoClient::_emitFrame(const QString& event, const Json* payload) {
  if (_state == State::closed) return;
  // The event array written piece by piece, as its dump would write it: the payload
  // is not copied into an array first.
  QByteArray packet = "42[" + json::bytes(Json(json::str(event)));
  if (payload) packet += ',' + json::bytes(*payload);
  packet += ']';
  const QString frame = QString::fromUtf8(packet);
  if (_state == State::connected) {
    _send(frame);
  } else {
    _pending.append(frame);
  }
}

void SocketIoClient::_send(const QString& frame) {
  if (!_ws) return;
  _ws->sendTextMessage(frame);
  // Out now rather than at the socket's next write turn: one event-loop wake-up less
  // per frame, and the cloud hears a report that much sooner.
  _ws->flush();
}

void SocketIoClient::_onTextFrame(const QString& frame) {
  if (_state == State::closed || _state == State::idle) return;
  if (frame.isEmpty()) {
    _fail(reasonParseError);
    return;
  }
  _onEnginePacket(frame.front(), frame.mid(1));
}

void SocketIoClient::_onEnginePacket(QChar type, const QString& data) {
  switch (type.unicode()) {
    case engineOpen: {
      if (_state != State::opening) return;
      const auto open = parseJson(data);
      const auto number = [&](const char* key) -> std::optional<qint64> {
        if (!open || !open->is_object()) return std::nullopt;
        auto it = open->find(key);
        if (it == open->end() || !it->is_number_integer()) return std::nullopt;
        const qint64 value = it->get<qint64>();
        if (value <= 0) return std::nullopt;
        return value;
      };
      const auto interval = number("pingInterval");
      const auto timeout = number("pingTimeout");
      // Each is checked before the sum, which could overflow; a window of hours would
      // leave a dead link unnoticed.
      if (!interval || !timeout || *interval > maxPingWindowMs || *timeout > maxPingWindowMs ||
          *interval + *timeout > maxPingWindowMs) {
        _fail(reasonParseError);
        return;
      }
      _sessionId = json::text(*open, "sid");
      _pingInterval = std::chrono::milliseconds(*interval);
      _pingTimeout = std::chrono::milliseconds(*timeout);
      _openTimer.stop();
      _state = State::joining;
      _armPingWatch();
      _send(QStringLiteral("40"));
      return;
    }
    case enginePing:
      _armPingWatch();
      _send(QStringLiteral("3") + data);
      return;
    case engineClose:
      _fail(reasonTransportClose);
      return;
    case enginePong:
    case engineNoop:
      return;
    case engineMessage:
      if (_state == State::opening) {
        _fail(reasonParseError);
        return;
      }
      _onSocketIoPacket(data);
      return;
    default:
      _fail(reasonParseError);
      return;
  }
}

void SocketIoClient::_onSocketIoPacket(const QString& data) {
  if (data.isEmpty()) {
    _fail(reasonParseError);
    return;
  }
  const QChar type = data.front();
  QStringView body = QStringView(data).mid(1);
  switch (type.unicode()) {
    case ioConnect: {
      if (!takeRootNamespace(body) || _state != State::joining) return;
      const auto ack = parseJson(body);
      if (!ack || !ack->is_object()) {
        _fail(reasonParseError);
        return;
      }
      _state = State::connected;
      const QStringList held = std::exchange(_pending, {});
      for (const QString& frame : held) _send(frame);
      emit connected();
      return;
    }
    case ioDisconnect:
      if (!takeRootNamespace(body)) return;
      _fail(reasonServerDisconnect);
      return;
    case ioEvent:
      if (!takeRootNamespace(body)) return;
      _onEvent(body.toString());
      return;
    case ioConnectError: {
      if (!takeRootNamespace(body)) return;
      const auto error = parseJson(body);
      QString message;
      if (error && error->is_object()) {
        message = json::text(*error, "message");
      } else if (error && error->is_string()) {
        message = json::qstr(error->get<std::string>());
      }
      _fail(reasonTransportError, message);
      return;
    }
    case ioAck:
    case ioBinaryEvent:
    case ioBinaryAck:
      // No acknowledgements are requested and payloads are never binary.
      return;
    default:
      _fail(reasonParseError);
      return;
  }
}

void SocketIoClient::_onEvent(const QString& data) {
  if (_state != State::connected) return;
  // An acknowledgement id may stand before the array; the server gets no answer.
  qsizetype start = 0;
  while (start < data.size() && data.at(start).isDigit()) ++start;
  const auto packet = parseJson(QStringView(data).mid(start));
  if (!packet || !packet->is_array() || packet->empty() || !packet->front().is_string()) {
    _fail(reasonParseError);
    return;
  }
  if (packet->size() < 2 || !(*packet)[1].is_object()) return;
  _dispatch(json::qstr(packet->front().get<std::string>()), (*packet)[1]);
}

void SocketIoClient::_dispatch(const QString& event, const Json& payload) {
  std::vector<HandlerId> ids;
  for (const Entry& e : _handlers) {
    if (e.event == event) ids.push_back(e.id);
  }
  QPointer<SocketIoClient> self(this);
  for (HandlerId id : ids) {
    // A handler may remove later ones, or end the link.
    auto it = std::find_if(_handlers.begin(), _handlers.end(),
                           [id](const Entry& e) { return e.id == id; });
    if (it == _handlers.end()) continue;
    Handler handler = it->handler;
    if (it->once) _handlers.erase(it);
    try {
      handler(payload);
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
    if (!self || _state != State::connected) return;
  }
}

void SocketIoClient::_armPingWatch() { _pingWatch.start(_pingInterval + _pingTimeout); }

void SocketIoClient::_fail(const QString& reason) { _fail(reason, reason); }

void SocketIoClient::_fail(const QString& reason, const QString& connectErrorText) {
  if (_state == State::closed || _state == State::idle) return;
  const bool wasConnected = _state == State::connected;
  _state = State::closed;
  _stopLink(false);
  if (wasConnected) {
    emit disconnected(reason);
  } else {
    emit connectError(connectErrorText);
  }
}

void SocketIoClient::_stopLink(bool graceful) {
  _openTimer.stop();
  _pingWatch.stop();
  _pending.clear();
  if (_ws) {
    _ws->disconnect(this);
    if (graceful && _ws->state() == QAbstractSocket::ConnectedState) {
      _ws->close();
    } else {
      _ws->abort();
    }
  }
}
