#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/json.h"

class QWebSocket;

struct SocketIoClientTimings {
  // From starting the WebSocket until the Engine.IO open packet has arrived.
  std::chrono::milliseconds openTimeout{20000};
};

// A socket.io client for the root namespace over Engine.IO revision 4, WebSocket
// transport only. One object is one link: it opens once, never reconnects, and ends
// with exactly one `connectError` (before the namespace was joined) or one
// `disconnected` (after), unless the owner closes it first.
//
// Every event payload is one JSON object: events whose first argument is anything
// else (or absent) are dropped, acknowledgement ids the server attaches are ignored,
// and no acknowledgements are requested.
class SocketIoClient : public QObject {
  Q_OBJECT
 public:
  using Timings = SocketIoClientTimings;

  using Handler = std::function<void(const Json& payload)>;
  using HandlerId = quint64;

  // Disconnect reasons (the texts socket.io clients report).
  static inline const QString reasonServerDisconnect = QStringLiteral("io server disconnect");
  static inline const QString reasonTransportClose = QStringLiteral("transport close");
  static inline const QString reasonTransportError = QStringLiteral("transport error");
  static inline const QString reasonPingTimeout = QStringLiteral("ping timeout");
  static inline const QString reasonParseError = QStringLiteral("parse error");
  // The server sent a message or frame beyond `maxIncomingMessage`.
  static inline const QString reasonTooLarge = QStringLiteral("message too large");
  // The largest message and frame taken from the server; the cloud's are a few
  // kilobytes, and Qt would otherwise buffer anything a server announces.
  static constexpr qint64 maxIncomingMessage = 16 * 1024 * 1024;
  // The longest pingInterval + pingTimeout an open packet may give.
  static constexpr qint64 maxPingWindowMs = 5 * 60 * 1000;
  // Connect error when the open packet does not come in time.
  static inline const QString openTimeoutText = QStringLiteral("timeout");

  // `server` is the service's origin (http, https, ws or wss); the socket.io path and
  // the Engine.IO query are added here.
  explicit SocketIoClient(QUrl server, Timings timings = {}, QObject* parent = nullptr);
  ~SocketIoClient() override;

  // Starts the link; does nothing when it was started before.
  void open();
  // Ends the link from this side (namespace disconnect, then close). No signal follows.
  void close();

  bool isConnected() const { return _state == State::connected; }
  // Engine.IO session id, empty before the open packet.
  QString sessionId() const { return _sessionId; }

  HandlerId on(const QString& event, Handler handler);
  HandlerId once(const QString& event, Handler handler);
  void off(HandlerId id);
  void off(const QString& event);
  void offAll();

  // Sends one event. Before the namespace is joined it is held and sent on joining;
  // after the link ended it is dropped.
  void emitEvent(const QString& event, const Json& payload);
  void emitEvent(const QString& event);

  // ws(s)://host[:port]/socket.io/?EIO=4&transport=websocket, or an empty URL when the
  // address is not an http(s) or ws(s) origin.
  static QUrl engineUrl(const QUrl& server);

 signals:
  void connected();
  void disconnected(const QString& reason);
  // Before joining: transport failures, the open time-out ("timeout") and the
  // server's refusal (its "message", possibly empty).
  void connectError(const QString& message);

 private:
  enum class State { idle, opening, joining, connected, closed };
  class InSocketSignal;
  friend class InSocketSignal;
  struct Entry {
    HandlerId id;
    QString event;
    Handler handler;
    bool once;
  };

  void _onTextFrame(const QString& frame);
  void _onEnginePacket(QChar type, const QString& data);
  void _onSocketIoPacket(const QString& data);
  void _onEvent(const QString& data);
  void _dispatch(const QString& event, const Json& payload);
  void _emitFrame(const QString& event, const Json* payload);
  void _send(const QString& frame);
  void _fail(const QString& reason);
  void _fail(const QString& reason, const QString& connectErrorText);
  void _stopLink(bool graceful);
  void _armPingWatch();

  QUrl _server;
  Timings _timings;
  State _state = State::idle;
  QWebSocket* _ws = nullptr;
  int _inSocketSignal = 0;
  QTimer _openTimer;
  QTimer _pingWatch;
  QString _sessionId;
  std::chrono::milliseconds _pingInterval{0};
  std::chrono::milliseconds _pingTimeout{0};
  std::vector<Entry> _handlers;
  HandlerId _nextId = 1;
  QStringList _pending;

  // The fuzz target (fuzz/targets/socketio_frame.cpp) feeds frames directly.
  friend struct SocketIoClientFeed;
};
