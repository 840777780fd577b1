#include "halcy/halcy_socket_client.h"

#include <QDir>
#include <QFileInfo>
#include <qcoro/qcorosignal.h>

#include "core/async.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log_format.h"
#include "core/logger.h"

namespace {

// A member as text: strings as they are, other values in their JSON form; none when
// absent, null or empty.
std::optional<QString> textOf(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  QString text = it->is_string() ? json::qstr(it->get<std::string>()) : QString::fromUtf8(json::bytes(*it));
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Events the cloud sends that the bridge receives and does nothing with.
const QStringList ignoredEvents = {
    QStringLiteral("capabilitiesResponse"), QStringLiteral("sendNextPrintResponse"),
    QStringLiteral("getQueueResponse"),     QStringLiteral("update"),
    QStringLiteral("getUrlResponse"),       QStringLiteral("keyPair"),
    QStringLiteral("unregisterResponse")};

// Starts a session callback nobody waits for. The callback is copied into the
// coroutine frame so it outlives a client freed while the callback is suspended.
void startDetached(std::function<QCoro::Task<>()> callback) {
  if (!callback) return;
  runDetached([](std::function<QCoro::Task<>()> fn) -> QCoro::Task<> { co_await fn(); }(std::move(callback)));
}

}  // namespace

HalcySocketClient::HalcySocketClient(HalcyCloudHub* hub, PrinterConfigPtr config,
                                     std::shared_ptr<RsaKeyPairStore> keys, bool cameraAvailable,
                                     Callbacks callbacks, Timings timings, QObject* parent)
    : QObject(parent),
      _hub(hub),
      _config(std::move(config)),
      _keys(std::move(keys)),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _initialCameraAvailable(cameraAvailable),
      _cameraAvailable(cameraAvailable) {}

HalcySocketClient::~HalcySocketClient() = default;

bool HalcySocketClient::isKeyRejection(const QString& text) {
  return text.toLower().contains(QStringLiteral("signature"));
}

std::optional<QString> HalcySocketClient::_serial() const {
  if (_cloudSerial) return _cloudSerial;
  return _config->cloudSerial;
}

QString HalcySocketClient::logLabel() const {
  const auto serial = _serial();
  return serial && !serial->isEmpty() ? *serial : QStringLiteral("pending");
}

bool HalcySocketClient::_shouldRegister() const {
  return !_config->registered || !_config->cloudSerial || _config->cloudSerial->isEmpty() ||
         _config->cloudSerial->contains(QStringLiteral("-DELETED-"));
}

void HalcySocketClient::_ensureKeys() {
  // The printer is known to the cloud by this pair: a half of it is never replaced
  // behind the user's back, since the new key would be refused for good.
  if (!_shouldRegister() && _keys->presence() == RsaKeyPairStore::Presence::partial) {
    const QString missing =
        QFileInfo::exists(_keys->privateKeyFile()) ? _keys->publicKeyFile() : _keys->privateKeyFile();
    throw StateError(QStringLiteral("Halcy key pair incomplete: ") + QDir::toNativeSeparators(missing) +
                     QStringLiteral(" is missing — use Re-register to create a new key pair"));
  }
  _keys->ensureKeys();
}

QCoro::Task<> HalcySocketClient::connect() {
  QPointer<HalcySocketClient> self(this);
  co_await disconnect(false);
  ensureAlive(self);
  _ensureKeys();
  _registrationPending = _shouldRegister();
  _authenticated = false;
  _cameraAvailable = _initialCameraAvailable;
  _listenersWired = false;

  QPointer<HalcyCloudHub> hub = _hub;
  ensureAlive(hub);
  co_await hub->ensureConnected();
  ensureAlive(self);
  _wireListeners();

  if (_registrationPending) {
    // A refused registration goes no further: the printer is not registered, and an
    // old serial must not be stored as if it were.
    if (!co_await _register()) co_return;
    ensureAlive(self);
    const auto serial = _serial();
    if (serial && !serial->isEmpty()) co_await _finishRegistration(*serial);
  } else {
    co_await _hello();
  }
}

void HalcySocketClient::_wireListeners() {
  if (_listenersWired || !_hub) return;
  _listenersWired = true;
  for (const QString& event : ignoredEvents) _hub->on(event, [](const Json&) {});
}

QCoro::Task<bool> HalcySocketClient::_register() {
  QPointer<HalcySocketClient> self(this);
  QPointer<HalcyCloudHub> hub = _hub;
  ensureAlive(hub);
  const QString publicKey = _keys->publicKeyPem();
  Json payload = Json::object();
  payload["mfg"] = json::str(_config->mfg());
  payload["email"] = json::str(hub->credentials().email);
  payload["pin"] = json::str(hub->credentials().pin);
  payload["publicKey"] = json::str(publicKey);
  payload["mfgSn"] = json::str(_config->lanSerial);
  payload["myInfo"] = Json{{"MAC", json::str(_config->registrationMac())}};

  const Json response = co_await hub->registerPrinter(payload);
  ensureAlive(self);
  _registrationPending = false;
  if (textOf(response, "status") == QStringLiteral("SUCCESS")) {
    _cloudSerial = textOf(response, "serialNumber");
    _config->cloudSerial = _cloudSerial;
    _config->registered = true;
    co_return true;
  }
  const QString reason = textOf(response, "reason")
                             .value_or(textOf(response, "message").value_or(QStringLiteral("unknown server error")));
  if (_callbacks.onCloudError) _callbacks.onCloudError(QStringLiteral("Halcy register failed: ") + reason);
  co_return false;
}

QCoro::Task<> HalcySocketClient::_finishRegistration(QString serial) {
  QPointer<HalcySocketClient> self(this);
  try {
    // A copy, alive in this frame for as long as the callback may run.
    if (const auto onRegistered = _callbacks.onRegistered) co_await onRegistered(serial);
    ensureAlive(self);
    co_await _hello();
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    if (self && _callbacks.onCloudError) {
      _callbacks.onCloudError(QStringLiteral("Halcy hello after register failed: ") + describeException(error));
    }
    throw;
  }
}

QCoro::Task<> HalcySocketClient::_hello() {
  QPointer<HalcySocketClient> self(this);
  QPointer<HalcyCloudHub> hub = _hub;
  ensureAlive(hub);
  const auto challenge = hub->challenge();
  if (!challenge || challenge->isEmpty()) throw StateError(QStringLiteral("Halcy welcome challenge missing"));
  const auto serial = _serial();
  if (!serial) throw StateError(QStringLiteral("Halcy hello requires a cloud serial number"));

  const QString signature = _keys->signChallenge(*challenge);
  const auto firmware = _callbacks.firmwareVersionProvider ? _callbacks.firmwareVersionProvider() : std::nullopt;
  std::optional<QString> cameraUrl;
  if (const auto provider = _callbacks.cameraUrlProvider) {
    cameraUrl = co_await provider();
    ensureAlive(self);
    ensureAlive(hub);
  }
  const bool hasCameraUrl = cameraUrl && !cameraUrl->isEmpty();
  const bool camOff = !_cameraAvailable;

  Json payload = Json::object();
  payload["serialNumber"] = json::str(*serial);
  payload["signature"] = json::str(signature);
  payload["MAC"] = json::str(_config->registrationMac());
  payload["protocol"] = "2.0";
  payload["version"] = json::str(firmware ? *firmware : AppConfig::version);
  payload["bridgeVersion"] = json::str(AppConfig::version);
  payload["mfgSn"] = json::str(_config->lanSerial);
  payload["localIP"] = json::str(_config->ipAddress);
  payload["rotateImg"] = 0;
  payload["transformImg"] = 0;
  payload["camOff"] = camOff;
  payload["printerMake"] = json::str(_config->halcyPrinterMake());
  if (hasCameraUrl) payload["camUrl"] = json::str(*cameraUrl);

  appLog().event(logLabel() + QStringLiteral(": Halcy hello camOff=") + logfmt::flag(camOff) +
                 (hasCameraUrl ? QStringLiteral(" camUrl=") + *cameraUrl : QString()));

  const Json response = co_await hub->hello(payload);
  ensureAlive(self);
  _lastCameraUrl = cameraUrl;
  _applyHelloResponse(response);
}

void HalcySocketClient::_applyHelloResponse(const Json& response) {
  const auto status = textOf(response, "status");
  if (status == QStringLiteral("SUCCESS")) {
    _authenticated = true;
    if (_hub) {
      QPointer<HalcySocketClient> self(this);
      _hub->setCommandHandler([self](const QString& event, const Json& payload) {
        return _commandIntake(self, event, payload);
      });
    }
    if (_callbacks.onCloudConnectionChanged) _callbacks.onCloudConnectionChanged(true);
    _onAuthenticated();
    return;
  }
  if (status == QStringLiteral("DELETED")) {
    runDetached(_reregisterAfterDeletion());
    return;
  }
  const QString reason = textOf(response, "message").value_or(status.value_or(QStringLiteral("unknown")));
  const QString text = QStringLiteral("Halcy hello failed: ") + reason;
  if (isKeyRejection(reason)) {
    if (_callbacks.onKeyRejected) _callbacks.onKeyRejected(text);
  } else if (_callbacks.onCloudError) {
    _callbacks.onCloudError(text);
  }
}

void HalcySocketClient::_onAuthenticated() {
  // Status reporting and the after-authentication announcements start here.
}

QCoro::Task<> HalcySocketClient::_reregisterAfterDeletion() {
  QPointer<HalcySocketClient> self(this);
  _clearRegistrationState();
  _registrationPending = true;
  if (!co_await _register()) co_return;
  ensureAlive(self);
  const auto serial = _serial();
  if (serial && !serial->isEmpty()) co_await _finishRegistration(*serial);
}

void HalcySocketClient::_clearRegistrationState() {
  _authenticated = false;
  _registrationPending = false;
  if (_hub) _hub->setCommandHandler(nullptr);
  _cloudSerial.reset();
  _config->registered = false;
  _config->cloudSerial.reset();
  startDetached(_callbacks.onReregistering);
  _keys->deleteKeys();
  _keys->ensureKeys();
}

QCoro::Task<> HalcySocketClient::unregister() {
  QPointer<HalcySocketClient> self(this);
  const auto serial = _serial();
  if (serial && !serial->isEmpty() && _hub) {
    // A socket.io server drops events that arrive together with the namespace
    // disconnect, so the socket stays open until the cloud has answered (or a while).
    auto answered = std::make_shared<async_detail::Completion>();
    _hub->on(QStringLiteral("unregisterResponse"), [answered](const Json&) {
      if (!answered->done) answered->finish();
    });
    _hub->emitEvent(QStringLiteral("unregister"), Json{{"serialNumber", json::str(*serial)}});
    if (_hub->isConnected() && !answered->done) {
      co_await qCoro(answered.get(), &async_detail::Completion::completed, _timings.unregisterAnswerWait);
      ensureAlive(self);
    }
  }
  co_await disconnect(true);
  ensureAlive(self);
  _keys->deleteKeys();
  _registrationPending = false;
  _authenticated = false;
  _cloudSerial.reset();
  _config->registered = false;
  _config->cloudSerial.reset();
}

QCoro::Task<> HalcySocketClient::disconnect(bool disposeHub) {
  QPointer<HalcySocketClient> self(this);
  QPointer<HalcyCloudHub> hub = _hub;
  if (hub) hub->setCommandHandler(nullptr);
  _authenticated = false;
  _registrationPending = false;
  _listenersWired = false;
  if (_callbacks.onCloudConnectionChanged) _callbacks.onCloudConnectionChanged(false);
  if (disposeHub && hub) co_await hub->disconnect();
  ensureAlive(self);
}

QCoro::Task<> HalcySocketClient::_commandIntake(QPointer<HalcySocketClient> self, QString event, Json payload) {
  ensureAlive(self);
  co_await self->_handleCommand(std::move(event), std::move(payload));
}

QCoro::Task<> HalcySocketClient::_handleCommand(QString event, Json payload) {
  QPointer<HalcySocketClient> self(this);
  if (event == u"delete") {
    startDetached(_callbacks.onDeleted);
    co_await disconnect(true);
    co_return;
  }
  if (const auto onCommand = _callbacks.onCommand) co_await onCommand(event, payload);
  ensureAlive(self);
}
