#include "halcy/halcy_cloud_hub.h"

#include <QTimer>

#include "core/errors.h"
#include "core/log_format.h"
#include "core/logger.h"

namespace {

template <typename T, typename V>
void complete(const std::shared_ptr<async_detail::Outcome<T>>& outcome, V&& value) {
  if (!outcome || outcome->completion.done) return;
  outcome->value.template emplace<1>(std::forward<V>(value));
  outcome->completion.finish();
}

template <typename T>
void fail(const std::shared_ptr<async_detail::Outcome<T>>& outcome, std::exception_ptr error) {
  if (!outcome || outcome->completion.done) return;
  outcome->value = error;
  outcome->completion.finish();
}

QString orNull(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }

QString memberForLog(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? QStringLiteral("null") : logfmt::value(*it);
}

}  // namespace

const QStringList HalcyCloudHub::commandEvents = {
    QStringLiteral("print"),         QStringLiteral("pause"),           QStringLiteral("resume"),
    QStringLiteral("cancel"),        QStringLiteral("bedclean"),        QStringLiteral("temperature"),
    QStringLiteral("command"),       QStringLiteral("customCommand"),   QStringLiteral("jogPrinter"),
    QStringLiteral("connectPrinter"), QStringLiteral("enableTimelapse"), QStringLiteral("update"),
    QStringLiteral("delete")};

HalcyCloudHub::HalcyCloudHub(Credentials credentials, DisconnectCallback onDisconnect, Timings timings,
                             QObject* parent)
    : QObject(parent),
      _credentials(std::move(credentials)),
      _onDisconnect(std::move(onDisconnect)),
      _timings(timings) {}

HalcyCloudHub::~HalcyCloudHub() {
  _closing = true;
  _teardown(false);
}

bool HalcyCloudHub::_ready() const {
  return _socket && _socket->isConnected() && _challenge && !_challenge->isEmpty();
}

QCoro::Task<> HalcyCloudHub::ensureConnected() {
  QPointer<HalcyCloudHub> self(this);
  if (_ready()) co_return;
  if (_connecting) {
    // One connect at a time: the others wait for it, and try their own if it failed.
    while (_connecting) {
      co_await sleepFor(_timings.connectPoll);
      ensureAlive(self);
    }
    if (_ready()) co_return;
  }
  _connecting = true;
  try {
    co_await _connect();
  } catch (...) {
    if (self) _connecting = false;
    throw;
  }
  ensureAlive(self);
  _connecting = false;
}

QCoro::Task<> HalcyCloudHub::_connect() {
  QPointer<HalcyCloudHub> self(this);
  _teardown(true);
  _challenge.reset();
  _welcome = std::make_shared<async_detail::Outcome<QString>>();
  _handlersWired = false;
  auto joined = std::make_shared<async_detail::Outcome<void>>();
  _joined = joined;

  auto* socket = new SocketIoClient(QUrl(_credentials.statusServer), _timings.socket, this);
  _socket = socket;
  _closing = false;

  QObject::connect(socket, &SocketIoClient::connected, this, [joined] { complete(joined, std::monostate{}); });
  QObject::connect(socket, &SocketIoClient::disconnected, this, [this](const QString& reason) {
    _challenge.reset();
    if (_closing || !_onDisconnect) return;
    const auto callback = _onDisconnect;
    callback(reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
  });
  QObject::connect(socket, &SocketIoClient::connectError, this, [joined](const QString& message) {
    fail(joined, std::make_exception_ptr(
                     BridgeException(message.isEmpty() ? QStringLiteral("connect error") : message)));
  });
  socket->on(QStringLiteral("welcome"), [this](const Json& payload) {
    const QString challenge = json::text(payload, "challenge");
    _challenge = challenge.isEmpty() ? std::nullopt : std::optional<QString>(challenge);
    // Later welcomes only replace the stored challenge.
    if (!challenge.isEmpty()) complete(_welcome, challenge);
  });
  _wireCommands();
  socket->open();

  const bool joinedInTime = co_await async_detail::waitFor(joined, &joined->completion, _timings.connectTimeout);
  ensureAlive(self);
  if (!joinedInTime) throw TimeoutError(QStringLiteral("Halcy connection timed out"));
  joined->take();

  const auto welcome = _welcome;
  if (!welcome) throw StateError(QStringLiteral("Halcy welcome completer missing"));
  const bool welcomed = co_await async_detail::waitFor(welcome, &welcome->completion, _timings.welcomeTimeout);
  ensureAlive(self);
  if (!welcomed) throw TimeoutError(QStringLiteral("Halcy welcome challenge timed out"));
  welcome->take();
}

void HalcyCloudHub::_wireCommands() {
  if (_handlersWired || !_socket) return;
  _handlersWired = true;
  for (const QString& event : commandEvents) {
    _socket->on(event, [this, event](const Json& payload) { _dispatchCommand(event, payload); });
  }
}

void HalcyCloudHub::_dispatchCommand(const QString& event, const Json& payload) {
  // The socket hands over map payloads only.
  if (!_commandHandler) {
    appLog().warn(QStringLiteral("Halcy: no command handler for ") + event);
    return;
  }
  if (event == u"print") {
    appLog().event(QStringLiteral("Halcy: print file jobId=") + memberForLog(payload, "jobId") +
                   QStringLiteral(" serial=") + memberForLog(payload, "serialNumber"));
  }
  // Each command runs on its own; the next one is dispatched without waiting.
  [](CommandHandler handler, QString name, Json map) -> QCoro::Task<> {
    try {
      co_await handler(name, map);
    } catch (const OwnerGone&) {
    } catch (...) {
      const auto error = std::current_exception();
      appLog().error(QStringLiteral("Halcy: ") + name + QStringLiteral(" failed: ") + describeException(error));
      appLog().debug(QStringLiteral("Halcy command stack: ") + stackOf(error));
    }
  }(_commandHandler, event, payload);
}

void HalcyCloudHub::_teardown(bool keepChain) {
  _closing = true;
  _commandHandler = nullptr;
  if (_socket) {
    SocketIoClient* socket = _socket;
    _socket = nullptr;
    socket->offAll();
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->close();
    // Freed from the event loop, not with the hub: the hub may be going away inside
    // one of the socket's own signals.
    socket->setParent(nullptr);
    socket->deleteLater();
  }
  _challenge.reset();
  // A connect still waiting learns that its socket is gone, from the event loop (not
  // from inside this teardown, which may be the hub's destructor).
  if ((_joined && !_joined->completion.done) || (_welcome && !_welcome->completion.done)) {
    QTimer::singleShot(0, [joined = _joined, welcome = _welcome] {
      const auto gone = std::make_exception_ptr(StateError(QStringLiteral("Halcy welcome completer missing")));
      fail(joined, gone);
      fail(welcome, gone);
    });
  }
  // Upload-address requests can no longer be answered: they end now, not at their limit.
  if (!_pendingUrls.empty()) {
    QTimer::singleShot(0, [pending = std::exchange(_pendingUrls, {})] {
      for (const auto& weak : pending) {
        if (const auto outcome = weak.lock()) complete(outcome, std::optional<Json>());
      }
    });
  }
  _joined.reset();
  _welcome.reset();
  _handlersWired = false;
  if (!keepChain) _chainTail.reset();
}

QCoro::Task<> HalcyCloudHub::disconnect() {
  _teardown(false);
  co_return;
}

void HalcyCloudHub::emitEvent(const QString& event, const Json& payload) {
  if (_socket) _socket->emitEvent(event, payload);
}

void HalcyCloudHub::emitEvent(const QString& event) {
  if (_socket) _socket->emitEvent(event);
}

void HalcyCloudHub::on(const QString& event, SocketIoClient::Handler handler) {
  if (_socket) _socket->on(event, std::move(handler));
}

template <typename T>
QCoro::Task<T> HalcyCloudHub::_serialised(std::function<QCoro::Task<T>()> step) {
  QPointer<HalcyCloudHub> self(this);
  const auto previous = _chainTail;
  const auto mine = std::make_shared<async_detail::Completion>();
  _chainTail = mine;
  // The next step starts from the event loop once this one has ended in any way.
  struct Release {
    std::shared_ptr<async_detail::Completion> completion;
    ~Release() {
      QTimer::singleShot(0, [c = completion] { c->finish(); });
    }
  } release{mine};

  if (previous) co_await async_detail::untilDone(previous.get());
  ensureAlive(self);
  co_return co_await step();
}

QCoro::Task<Json> HalcyCloudHub::registerPrinter(Json payload) {
  return _serialised<Json>([this, payload = std::move(payload)] {
    return _exchange(QStringLiteral("register"), QStringLiteral("registerResponse"), payload,
                     _timings.registerTimeout, QStringLiteral("Halcy register timed out"));
  });
}

QCoro::Task<Json> HalcyCloudHub::hello(Json payload) {
  return _serialised<Json>([this, payload = std::move(payload)] {
    return _exchange(QStringLiteral("hello"), QStringLiteral("helloResponse"), payload,
                     _timings.helloTimeout, QStringLiteral("Halcy hello timed out"));
  });
}

QCoro::Task<Json> HalcyCloudHub::_exchange(QString request, QString answer, Json payload,
                                           std::chrono::milliseconds limit, QString timeoutText) {
  QPointer<HalcyCloudHub> self(this);
  co_await ensureConnected();
  ensureAlive(self);
  auto outcome = std::make_shared<async_detail::Outcome<Json>>();
  // Any answer event on the socket answers the waiting step; a late one changes nothing.
  _socket->once(answer, [outcome](const Json& map) { complete(outcome, map); });
  _socket->emitEvent(request, payload);
  const bool answered = co_await async_detail::waitFor(outcome, &outcome->completion, limit);
  ensureAlive(self);
  if (!answered) throw TimeoutError(timeoutText);
  co_return outcome->take();
}

QCoro::Task<std::optional<Json>> HalcyCloudHub::requestUploadUrl(QString serial, QString type,
                                                                 std::optional<QString> jobId) {
  return _serialised<std::optional<Json>>(
      [this, serial = std::move(serial), type = std::move(type), jobId = std::move(jobId)] {
        return _uploadUrlStep(serial, type, jobId);
      });
}

QCoro::Task<std::optional<Json>> HalcyCloudHub::_uploadUrlStep(QString serial, QString type,
                                                               std::optional<QString> jobId) {
  QPointer<HalcyCloudHub> self(this);
  try {
    co_await ensureConnected();
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    // The uploader asks again at its next turn; no address this time.
    co_return std::nullopt;
  }
  ensureAlive(self);
  if (!_socket || !_socket->isConnected()) co_return std::nullopt;

  QPointer<SocketIoClient> socket = _socket;
  auto outcome = std::make_shared<async_detail::Outcome<std::optional<Json>>>();
  auto handlerId = std::make_shared<SocketIoClient::HandlerId>(0);
  const QString jobSuffix = jobId ? QStringLiteral(" jobId=") + *jobId : QString();
  const auto finish = [socket, outcome, handlerId](std::optional<Json> result) {
    if (socket) socket->off(*handlerId);
    complete(outcome, std::move(result));
  };

  *handlerId = socket->on(QStringLiteral("getUrlResponse"), [=](const Json& response) {
    if (outcome->completion.done) return;
    const auto gotType = json::memberText(response, "type");
    const auto status = json::memberText(response, "status");
    if (!gotType && status && *status != u"SUCCESS") {
      appLog().upload(serial + QStringLiteral(" getUrl rejected by cloud status=") + *status +
                      QStringLiteral(" type=") + type + jobSuffix);
      finish(std::nullopt);
      return;
    }
    if (gotType != type) {
      appLog().upload(serial + QStringLiteral(" getUrl ignored — type mismatch (expected ") + type +
                      QStringLiteral(", got ") + orNull(gotType) + QStringLiteral(") status=") +
                      orNull(status));
      return;
    }
    const auto gotSerial = json::memberText(response, "serialNumber");
    const bool success = status == QStringLiteral("SUCCESS");
    const QString line = serial + QStringLiteral(" getUrl response status=") + orNull(status) +
                         QStringLiteral(" responseSerial=") +
                         (gotSerial ? *gotSerial : QStringLiteral("missing")) + QStringLiteral(" type=") +
                         *gotType;
    if (success) {
      appLog().debug(line);
    } else {
      appLog().upload(line);
    }
    if (gotSerial && !gotSerial->isEmpty() && *gotSerial != serial) {
      if (success) {
        appLog().upload(serial + QStringLiteral(" getUrl reject — serial mismatch (expected ") + serial +
                        QStringLiteral(", got ") + *gotSerial + QStringLiteral(")"));
      }
      return;
    }
    finish(response);
  });

  appLog().debug(serial + QStringLiteral(" getUrl request type=") + type + jobSuffix);
  Json request = Json::object();
  request["serialNumber"] = json::str(serial);
  request["method"] = "post";
  request["type"] = json::str(type);
  if (jobId) request["jobId"] = json::str(*jobId);
  socket->emitEvent(QStringLiteral("getUrl"), request);
  std::erase_if(_pendingUrls, [](const auto& weak) { return weak.expired(); });
  _pendingUrls.push_back(outcome);

  const bool answered = co_await async_detail::waitFor(outcome, &outcome->completion, _timings.uploadUrlTimeout);
  if (!answered) {
    finish(std::nullopt);
    co_return std::nullopt;
  }
  co_return outcome->take();
}
