#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/json.h"
#include "core/models.h"
#include "halcy/socket_io_client.h"

struct HalcyCloudHubTimings {
  std::chrono::milliseconds connectTimeout{30000};   // socket joined
  std::chrono::milliseconds welcomeTimeout{15000};   // first non-empty challenge
  std::chrono::milliseconds registerTimeout{30000};  // "registerResponse"
  std::chrono::milliseconds helloTimeout{30000};     // "helloResponse"
  std::chrono::milliseconds uploadUrlTimeout{15000}; // matching "getUrlResponse"
  std::chrono::milliseconds connectPoll{50};         // a second connect checks the first
  SocketIoClientTimings socket;                      // the socket's own open limit (20 s)
};

// One printer's connection to the cloud: its own socket.io socket, the "welcome"
// challenge of that socket, the request/answer exchanges run strictly one after
// another, and the routing of the cloud's command events to one handler. It never
// reconnects by itself; an exchange opens a new socket when there is none.
class HalcyCloudHub : public QObject {
  Q_OBJECT
 public:
  using Timings = HalcyCloudHubTimings;
  using DisconnectCallback = std::function<void(const std::optional<QString>& reason)>;
  using CommandHandler = std::function<QCoro::Task<>(const QString& event, const Json& payload)>;

  // The cloud's command events, routed to the command handler.
  static const QStringList commandEvents;

  HalcyCloudHub(Credentials credentials, DisconnectCallback onDisconnect, Timings timings = {},
                QObject* parent = nullptr);
  ~HalcyCloudHub() override;

  const Credentials& credentials() const { return _credentials; }

  // A connected socket with a challenge, opening one when needed.
  QCoro::Task<> ensureConnected();
  // "register" / "registerResponse" (the word itself is reserved in C++).
  QCoro::Task<Json> registerPrinter(Json payload);
  // "hello" / "helloResponse".
  QCoro::Task<Json> hello(Json payload);
  // "getUrl" / "getUrlResponse"; none when not connected, refused or unanswered.
  QCoro::Task<std::optional<Json>> requestUploadUrl(QString serial, QString type,
                                                    std::optional<QString> jobId = std::nullopt);

  // Plain send; nothing happens without a socket.
  void emitEvent(const QString& event, const Json& payload);
  void emitEvent(const QString& event);
  // A persistent handler on the current socket only.
  void on(const QString& event, SocketIoClient::Handler handler);

  // Closes the connection for good; `onDisconnect` is not told.
  QCoro::Task<> disconnect();

  void setCommandHandler(CommandHandler handler) { _commandHandler = std::move(handler); }
  bool hasCommandHandler() const { return static_cast<bool>(_commandHandler); }
  std::optional<QString> challenge() const { return _challenge; }
  bool hasSocket() const { return _socket != nullptr; }
  bool isConnected() const { return _socket && _socket->isConnected(); }

 private:
  QCoro::Task<> _connect();
  // Drops the socket and everything tied to it. A reconnect keeps the request chain,
  // so exchanges stay one after another across it.
  void _teardown(bool keepChain);
  bool _ready() const;
  void _wireCommands();
  void _dispatchCommand(const QString& event, const Json& payload);

  template <typename T>
  QCoro::Task<T> _serialised(std::function<QCoro::Task<T>()> step);
  QCoro::Task<Json> _exchange(QString request, QString answer, Json payload,
                              std::chrono::milliseconds limit, QString timeoutText);
  QCoro::Task<std::optional<Json>> _uploadUrlStep(QString serial, QString type,
                                                  std::optional<QString> jobId);

  Credentials _credentials;
  DisconnectCallback _onDisconnect;
  Timings _timings;
  QPointer<SocketIoClient> _socket;
  std::optional<QString> _challenge;
  std::shared_ptr<async_detail::Outcome<QString>> _welcome;
  std::shared_ptr<async_detail::Outcome<void>> _joined;
  bool _connecting = false;
  bool _handlersWired = false;
  bool _closing = false;
  CommandHandler _commandHandler;
  std::shared_ptr<async_detail::Completion> _chainTail;
  // Upload-address requests waiting for their answer on the current socket.
  std::vector<std::weak_ptr<async_detail::Outcome<std::optional<Json>>>> _pendingUrls;
};
