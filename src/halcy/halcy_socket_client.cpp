#include "halcy/halcy_socket_client.h"

#include <QDir>
#include <QFileInfo>
#include <QStringBuilder>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>

#include "core/async.h"
#include "core/cloud_status.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/fnv.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/printer_family.h"

namespace {

// A member as text: strings as they are, other values in their JSON form; none when
// absent, null or empty.
std::optional<QString> textOf(const Json& map, const char* key) {
  std::optional<QString> text = json::memberText(map, key);
  if (text && text->isEmpty()) return std::nullopt;
  return text;
}

// Keys are taken as views: members whose key differs in length cost no text compare.
const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

// A member as a log line writes it; "null" when absent.
QString logValue(const Json& map, std::string_view key) {
  const Json* value = member(map, key);
  return value ? logfmt::value(*value) : QStringLiteral("null");
}

// The first of the keys that is present and not null, as a log line writes it.
QString logValueOr(const Json& map, std::initializer_list<std::string_view> keys, const QString& fallback) {
  for (const std::string_view key : keys) {
    if (const Json* value = member(map, key)) return logfmt::value(*value);
  }
  return fallback;
}

// A cloud status code: an integer, or an integer read from the value's text.
std::optional<int> statusCodeOf(const Json& map) {
  const Json* value = member(map, "status");
  if (!value) return std::nullopt;
  if (value->is_number_integer() || value->is_number_unsigned()) {
    const auto code = value->get<qint64>();
    if (code < INT_MIN || code > INT_MAX) return std::nullopt;
    return static_cast<int>(code);
  }
  const QString text = value->is_string() ? json::qstr(value->get<std::string>()) : QString::fromUtf8(json::bytes(*value));
  bool ok = false;
  const int code = text.trimmed().toInt(&ok);
  return ok ? std::optional<int>(code) : std::nullopt;
}

// Nearest whole number, halves away from zero; none for what is no finite number.
std::optional<qint64> wholeNumber(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || std::fabs(*value) >= 1e15) return std::nullopt;
  return static_cast<qint64>(std::llround(*value));
}

std::optional<qint64> wholeNumber(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number()) return wholeNumber(value->get<double>());
  const QString text = value->is_string() ? json::qstr(value->get<std::string>()) : QString::fromUtf8(json::bytes(*value));
  bool ok = false;
  const double number = text.trimmed().toDouble(&ok);
  return ok ? wholeNumber(number) : std::nullopt;
}

// Two readings moved apart: exactly one of them is missing, or they differ by 3 or more.
bool moved(std::optional<qint64> now, std::optional<qint64> before) {
  if (now.has_value() != before.has_value()) return true;
  return now && std::llabs(*now - *before) >= 3;
}

// Floating-point temperatures go out with at most two decimals: the nearest double to
// the value's two-decimal text (which rounds halves away from zero).
void roundTemperatures(Json& map) {
  static constexpr std::string_view keys[] = {"tool0",       "targetTool0",     "bed",
                                              "targetBed",   "temperature",     "temperature_bed",
                                              "targetTemperature", "targetTemperature_bed"};
  if (!map.is_object()) return;
  // One walk over the members: the maps hold few reals and each key once.
  for (auto& [key, value] : map.get_ref<Json::object_t&>()) {
    if (!value.is_number_float() || std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) continue;
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) >= 1e21) continue;
    const QByteArray text = QByteArray::number(number, 'f', 2);
    double rounded = 0;
    const auto [end, error] = std::from_chars(text.cbegin(), text.cend(), rounded);
    if (error == std::errc() && end == text.cend()) value = rounded;
  }
}

QString wholeText(std::optional<qint64> value) {
  return value ? QString::number(*value) : QStringLiteral("null");
}

// Events the cloud sends that the bridge receives and does nothing with. A
// "capabilitiesResponse" only confirms the announcement; nothing follows from it.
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

// Calls a session callback through a copy: the session may drop this client from
// inside the call.
template <typename Fn, typename... Args>
void tell(const Fn& callback, Args&&... args) {
  if (!callback) return;
  const Fn copy = callback;
  copy(std::forward<Args>(args)...);
}

}  // namespace

HalcySocketClient::HalcySocketClient(HalcyCloudHub* hub, PrinterConfigPtr config,
                                     std::shared_ptr<RsaKeyPairStore> keys, bool cameraAvailable,
                                     Callbacks callbacks, Timings timings, Seams seams, QObject* parent)
    : QObject(parent),
      _hub(hub),
      _config(std::move(config)),
      _keys(std::move(keys)),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _seams(std::move(seams)),
      _initialCameraAvailable(cameraAvailable),
      _cameraAvailable(cameraAvailable) {
  if (!_seams.clock) _seams.clock = &Clock::system();
  _statusTimer = new QTimer(this);
  _statusTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(_statusTimer, &QTimer::timeout, this, [this] { _emitStatusSafely(); });
  _statusLogTimer = new QTimer(this);
  _statusLogTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(_statusLogTimer, &QTimer::timeout, this, [this] { _onStatusLogTimer(); });
  _changeSends = std::max(1, _timings.statusChangeBurst);
  _changeSendsAt = std::chrono::steady_clock::now();
  _changeSendTimer = new QTimer(this);
  _changeSendTimer->setSingleShot(true);
  _changeSendTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(_changeSendTimer, &QTimer::timeout, this, [this] {
    if (!_takeChangeSend()) _changeSends = 0;  // due to the timer's rounding only
    _emitStatusSafely();
  });
}

HalcySocketClient::~HalcySocketClient() {
  if (_uploader) _uploader->stop();
}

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

bool HalcySocketClient::_connected() const { return _hub && _hub->isConnected(); }

bool HalcySocketClient::needsRegistration(const PrinterConfig& config) {
  return !config.registered || !config.cloudSerial || config.cloudSerial->isEmpty() ||
         config.cloudSerial->contains(QStringLiteral("-DELETED-"));
}

bool HalcySocketClient::makesKeyPair(const PrinterConfig& config, RsaKeyPairStore::Presence presence) {
  // A half pair of a registered printer is refused, not replaced (see _ensureKeys).
  return presence == RsaKeyPairStore::Presence::none ||
         (presence == RsaKeyPairStore::Presence::partial && needsRegistration(config));
}

bool HalcySocketClient::_shouldRegister() const { return needsRegistration(*_config); }

QCoro::Task<> HalcySocketClient::_ensureKeys() {
  // The printer is known to the cloud by this pair: a half of it is never replaced
  // behind the user's back, since the new key would be refused for good.
  if (!_shouldRegister() && _keys->presence() == RsaKeyPairStore::Presence::partial) {
    const QString missing =
        QFileInfo::exists(_keys->privateKeyFile()) ? _keys->publicKeyFile() : _keys->privateKeyFile();
    throw StateError(QStringLiteral("Halcy key pair incomplete: ") + QDir::toNativeSeparators(missing) +
                     QStringLiteral(" is missing — use Re-register to create a new key pair"));
  }
  // Held for the wait: a new pair is made off the event loop.
  const std::shared_ptr<RsaKeyPairStore> keys = _keys;
  co_await keys->ensureKeysAsync();
}

// ---------------------------------------------------------------------------------
// Connect, register, hello

QCoro::Task<> HalcySocketClient::connect() {
  QPointer<HalcySocketClient> self(this);
  co_await disconnect(false);
  ensureAlive(self);
  // A disconnect from here on ends this connect quietly: whatever it learns later
  // is not applied, so no second logged-in link is left behind.
  const quint64 generation = _generation;
  co_await _ensureKeys();
  ensureAlive(self);
  if (_stale(generation)) co_return;
  _registrationPending = _shouldRegister();
  _authenticated = false;
  _cameraAvailable = _initialCameraAvailable;
  _listenersWired = false;

  QPointer<HalcyCloudHub> hub = _hub;
  ensureAlive(hub);
  co_await hub->ensureConnected();
  ensureAlive(self);
  if (_stale(generation)) co_return;
  _wireListeners();
  if (_uploader) _uploader->stop();
  _uploader = _seams.uploaderFactory ? _seams.uploaderFactory(*this) : nullptr;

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
  payload["myInfo"] = Json{{"MAC", json::str(registrationMac(*_config))}};

  const Json response = co_await hub->registerPrinter(payload);
  ensureAlive(self);
  _registrationPending = false;
  if (textOf(response, "status") == QStringLiteral("SUCCESS")) {
    // Kept even when this connect was given up meanwhile: the cloud now knows the
    // printer under this serial and this key.
    _cloudSerial = textOf(response, "serialNumber");
    _config->cloudSerial = _cloudSerial;
    _config->registered = true;
    co_return true;
  }
  const QString reason = textOf(response, "reason")
                             .value_or(textOf(response, "message").value_or(QStringLiteral("unknown server error")));
  tell(_callbacks.onCloudError, QStringLiteral("Halcy register failed: ") + reason);
  co_return false;
}

QCoro::Task<> HalcySocketClient::_finishRegistration(QString serial) {
  QPointer<HalcySocketClient> self(this);
  const quint64 generation = _generation;
  try {
    // A copy, alive in this frame for as long as the callback may run.
    if (const auto onRegistered = _callbacks.onRegistered) co_await onRegistered(serial);
    ensureAlive(self);
    if (_stale(generation)) co_return;
    co_await _hello();
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    const auto error = std::current_exception();
    if (self) tell(_callbacks.onCloudError, QStringLiteral("Halcy hello after register failed: ") + describeException(error));
    throw;
  }
}

QCoro::Task<> HalcySocketClient::_hello() {
  QPointer<HalcySocketClient> self(this);
  QPointer<HalcyCloudHub> hub = _hub;
  ensureAlive(hub);
  const quint64 generation = _generation;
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
    if (_stale(generation)) co_return;
  }
  const bool hasCameraUrl = cameraUrl && !cameraUrl->isEmpty();
  const bool camOff = !_cameraAvailable;

  Json payload = Json::object();
  payload["serialNumber"] = json::str(*serial);
  payload["signature"] = json::str(signature);
  payload["MAC"] = json::str(registrationMac(*_config));
  payload["protocol"] = "2.0";
  payload["version"] = json::str(firmware ? *firmware : AppConfig::version);
  payload["bridgeVersion"] = json::str(AppConfig::version);
  payload["mfgSn"] = json::str(_config->lanSerial);
  payload["localIP"] = json::str(_config->ipAddress);
  payload["rotateImg"] = 0;
  payload["transformImg"] = 0;
  payload["camOff"] = camOff;
  payload["printerMake"] = json::str(halcyPrinterMake(*_config));
  if (hasCameraUrl) payload["camUrl"] = json::str(*cameraUrl);

  appLog().event(logLabel() + QStringLiteral(": Halcy hello camOff=") + logfmt::flag(camOff) +
                 (hasCameraUrl ? QStringLiteral(" camUrl=") + *cameraUrl : QString()));

  const Json response = co_await hub->hello(payload);
  ensureAlive(self);
  if (_stale(generation)) co_return;
  _lastCameraUrl = cameraUrl;
  _applyHelloResponse(response);
}

void HalcySocketClient::_applyHelloResponse(const Json& response) {
  const auto status = textOf(response, "status");
  if (status == QStringLiteral("SUCCESS")) {
    QPointer<HalcySocketClient> self(this);
    _authenticated = true;
    if (_hub) {
      _hub->setCommandHandler([self](const QString& event, const Json& payload) {
        return _commandIntake(self, event, payload);
      });
    }
    tell(_callbacks.onCloudConnectionChanged, true);
    if (self && _authenticated) _onAuthenticated();
    return;
  }
  if (status == QStringLiteral("DELETED")) {
    runDetached(_reregisterAfterDeletion());
    return;
  }
  const QString reason = textOf(response, "message").value_or(status.value_or(QStringLiteral("unknown")));
  const QString text = QStringLiteral("Halcy hello failed: ") + reason;
  if (isKeyRejection(reason)) {
    tell(_callbacks.onKeyRejected, text);
  } else {
    tell(_callbacks.onCloudError, text);
  }
}

void HalcySocketClient::_onAuthenticated() {
  _restorePlateCleared();
  _emitStatusSafely();
  _syncPrinterType();
  // A fresh client starts at the idle rate; a repeated hello during a print keeps the
  // active rate, since the next state would not restart the loop.
  _startStatusLoop(_busy);
  _startAfterAuthentication();
}

QCoro::Task<> HalcySocketClient::_reregisterAfterDeletion() {
  QPointer<HalcySocketClient> self(this);
  _clearRegistrationState();
  _registrationPending = true;
  // The new pair is made off the event loop.
  const std::shared_ptr<RsaKeyPairStore> keys = _keys;
  co_await keys->ensureKeysAsync();
  ensureAlive(self);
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
      co_await async_detail::waitFor(answered, answered.get(), _timings.unregisterAnswerWait);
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
  ++_generation;
  _stopStatusLoop();
  _changeSendTimer->stop();
  _lastStatusUpdate.reset();
  _fingerprint.reset();
  _logTime.reset();
  if (_uploader) _uploader->stop();
  if (hub) hub->setCommandHandler(nullptr);
  _authenticated = false;
  _registrationPending = false;
  _listenersWired = false;
  tell(_callbacks.onCloudConnectionChanged, false);
  if (disposeHub && hub) co_await hub->disconnect();
  ensureAlive(self);
}

// ---------------------------------------------------------------------------------
// Status reporting

std::optional<QString> HalcySocketClient::_sendingJobId() const {
  if (!_jobId || _jobId->isEmpty()) return std::nullopt;
  if (_sending || (_printing && !_seenPrinting)) return _jobId;
  return std::nullopt;
}

void HalcySocketClient::reportPreparing(Json& status, const QString& jobId, bool legacy, bool uploading) {
  if (!status.is_object()) status = Json::object();
  const auto code = statusCodeOf(status);
  if (code && isActive(cloudStatusOf(*code))) return;
  status["status"] = 2;
  status["jobId"] = json::str(jobId);
  if (legacy) {
    status["jobID"] = json::str(jobId);
  } else {
    status["progress"] = "Preparing";
    status["progressDetail"] = uploading ? "Sending file to printer" : "Preparing";
  }
}

void HalcySocketClient::_emitStatusSafely() {
  try {
    _emitStatusNow();
  } catch (...) {
    const auto error = std::current_exception();
    appLog().error(logLabel() + QStringLiteral(": status send failed: ") + describeException(error));
  }
}

void HalcySocketClient::_emitStatusNow() {
  if (!_authenticated || !_connected()) return;
  const std::shared_ptr<CloudStatusSource> printer = _printer.lock();
  if (printer && printer->cloudStatusWaitsForLan() && !printer->runtimeState().lanConnected) return;
  const QString label = logLabel();

  const CloudStatusFigures figures = printer ? printer->cloudStatusFigures(_statusJobId()) : CloudStatusFigures{};
  Json status = printer ? _seams.statusMap(_config->cloudOrLanSerial(), figures) : Json::object();
  if (!status.is_object()) status = Json::object();
  const auto statusCode = statusCodeOf(status);
  if (_plateCleared && (statusCode == 15 || statusCode == 12)) {
    status["status"] = 0;
    status["progress"] = "idle";
    status["progressDetail"] = "idle";
    status["jobId"] = "0";
  }
  const auto sendingJob = _sendingJobId();
  if (sendingJob) reportPreparing(status, *sendingJob, false, _sending);

  QString gcode = _lastGcodeState.value_or(QStringLiteral("?"));
  if (_plateCleared && _lastGcodeState) {
    const QString upper = _lastGcodeState->toUpper();
    if (upper == u"FINISH" || upper == u"FAILED") gcode = QStringLiteral("IDLE (ack)");
  }
  _sendLog.write(label,
                 label % QStringLiteral(": code=") % logValue(status, "status") % QStringLiteral(" gcode_state=") %
                     gcode % QStringLiteral(" nozzle=") % logValueOr(status, {"tool0"}, QStringLiteral("?")) %
                     QStringLiteral("°"),
                 [](const QString& text) { appLog().debug(text); });
  const auto nozzle = wholeNumber(member(status, "tool0"));
  roundTemperatures(status);
  _hub->emitEvent(QStringLiteral("status"), status);

  Json update = printer ? _seams.statusUpdateMap(_config->cloudOrLanSerial(), figures) : Json::object();
  if (!update.is_object()) update = Json::object();
  if (_plateCleared) {
    const auto updateCode = statusCodeOf(update);
    const bool masked = updateCode && printer && printer->masksClearedPlateUpdateCode(cloudStatusOf(*updateCode));
    if (masked) {
      update["status"] = 0;
      update["progressDetail"] = "idle";
      update["jobId"] = "";
      update["jobID"] = "";
    }
  }
  if (sendingJob) reportPreparing(update, *sendingJob, true);
  roundTemperatures(update);
  // The hub may be gone if the "status" send dropped the link.
  if (!_hub) return;
  _hub->emitEvent(QStringLiteral("statusUpdate"), update);
  _trackStatusUpdate(std::move(update));

  _lastStatusCode = statusCodeOf(status);
  _lastNozzle = nozzle;
  _lastBed = wholeNumber(member(status, "bed"));
}

void HalcySocketClient::_trackStatusUpdate(Json sent) {
  _lastStatusUpdate = std::move(sent);
  const Json& update = *_lastStatusUpdate;
  const QStringList parts = {
      logValue(update, "status"),
      member(update, "progressDetail") ? logValue(update, "progressDetail") : logValue(update, "progress"),
      wholeText(wholeNumber(member(update, "temperature") ? member(update, "temperature") : member(update, "tool0"))),
      wholeText(wholeNumber(member(update, "temperature_bed") ? member(update, "temperature_bed")
                                                              : member(update, "bed"))),
      wholeText(wholeNumber(member(update, "targetTemperature"))),
      wholeText(wholeNumber(member(update, "targetTemperature_bed"))),
      logValue(update, "estimatedTime"),
      logValue(update, "printSeconds"),
      member(update, "jobId") ? logValue(update, "jobId") : logValue(update, "jobID"),
      logValue(update, "file"),
  };
  const QString fingerprint = parts.join(QLatin1Char('|'));
  const auto now = _seams.clock->now();
  const bool changed = fingerprint != _fingerprint;
  if (changed || !_logTime || now - *_logTime >= _timings.statusLogRepeatAfter) {
    _fingerprint = fingerprint;
    _logTime = now;
    _logStatusUpdate(update, !changed);
  }
}

void HalcySocketClient::_logStatusUpdate(const Json& update, bool repeat) {
  const QString line =
      logLabel() % QStringLiteral(" ") %
      (repeat ? QStringLiteral("statusUpdate (30s)") : QStringLiteral("statusUpdate")) % QStringLiteral(" status=") %
      logValue(update, "status") % QStringLiteral(" detail=") %
      logValueOr(update, {"progressDetail", "progress"}, QStringLiteral("?")) % QStringLiteral(" nozzle=") %
      logValueOr(update, {"temperature", "tool0"}, QStringLiteral("?")) % QStringLiteral("° bed=") %
      logValueOr(update, {"temperature_bed", "bed"}, QStringLiteral("?")) % QStringLiteral("° targetN=") %
      logValueOr(update, {"targetTemperature"}, QStringLiteral("?")) % QStringLiteral("° targetB=") %
      logValueOr(update, {"targetTemperature_bed"}, QStringLiteral("?")) % QStringLiteral("° remain=") %
      logValueOr(update, {"estimatedTime"}, QStringLiteral("?")) % QStringLiteral("s elapsed=") %
      logValueOr(update, {"printSeconds"}, QStringLiteral("?")) % QStringLiteral("s jobId=") %
      logValueOr(update, {"jobId", "jobID"}, QString()) % QStringLiteral(" file=") %
      logValueOr(update, {"file"}, QString());
  _updateLog.write(logLabel(), line, [](const QString& text) { appLog().event(text); });
}

void HalcySocketClient::_onStatusLogTimer() {
  try {
    if (!_authenticated || !_connected()) return;
    const auto now = _seams.clock->now();
    if (_logTime && now - *_logTime < _timings.statusLogRepeatAfter) return;
    if (_lastStatusUpdate) {
      _logTime = now;
      _logStatusUpdate(*_lastStatusUpdate, true);
    } else {
      _emitStatusNow();
    }
  } catch (...) {
    appLog().error(logLabel() + QStringLiteral(": status send failed: ") + describeException(std::current_exception()));
  }
}

std::chrono::milliseconds HalcySocketClient::statusInterval() const {
  return _busy ? _timings.statusActiveInterval : _timings.statusIdleInterval;
}

void HalcySocketClient::_startStatusLoop(bool busy) {
  _statusTimer->start(busy ? _timings.statusActiveInterval : _timings.statusIdleInterval);
  _statusLogTimer->start(_timings.statusLogInterval);
}

void HalcySocketClient::_stopStatusLoop() {
  _statusTimer->stop();
  _statusLogTimer->stop();
}

void HalcySocketClient::_restorePlateCleared() {
  if (_plateCleared || !_clearedPlateKey) return;
  const std::shared_ptr<CloudStatusSource> printer = _printer.lock();
  if (printer && printer->finishedJobKey() == _clearedPlateKey) _plateCleared = true;
}

void HalcySocketClient::notifyPrinterState(const PrinterRuntimeState& state) {
  if (!_authenticated) return;
  _restorePlateCleared();
  int code = wireCode(state.halcyStatusCode);
  if (_plateCleared && (code == 15 || code == 12)) code = 0;
  const bool active = isActive(cloudStatusOf(code));
  if (active != _busy) {
    _busy = active;
    _startStatusLoop(_busy);
  }
  _updatePrintingMode(code);
  if (_sendingJobId() && !active) code = 2;

  const bool temperatureMoved =
      moved(wholeNumber(state.nozzleTemp), _lastNozzle) || moved(wholeNumber(state.bedTemp), _lastBed);

  const auto oldGcode = _lastGcodeState;
  _lastGcodeState = state.gcodeState;
  if (state.gcodeState) {
    const QString upper = state.gcodeState->toUpper();
    if (upper == u"IDLE" || upper == u"READY") _plateCleared = false;
  }
  const bool gcodeChanged = _plateCleared ? false : oldGcode != state.gcodeState;

  if (code != _lastStatusCode || temperatureMoved || gcodeChanged) _sendOnChange();
}

bool HalcySocketClient::_takeChangeSend() {
  const auto now = std::chrono::steady_clock::now();
  const double spacing = std::max<double>(1, static_cast<double>(_timings.statusChangeSpacing.count()));
  const double elapsed = std::chrono::duration<double, std::milli>(now - _changeSendsAt).count();
  _changeSendsAt = now;
  _changeSends = std::min<double>(std::max(1, _timings.statusChangeBurst), _changeSends + elapsed / spacing);
  if (_changeSends < 1) return false;
  _changeSends -= 1;
  return true;
}

void HalcySocketClient::_sendOnChange() {
  // A send already waits: it builds its maps when it goes, so it carries this change too.
  if (_changeSendTimer->isActive()) return;
  if (_takeChangeSend()) {
    _emitStatusSafely();
    return;
  }
  const double spacing = static_cast<double>(_timings.statusChangeSpacing.count());
  _changeSendTimer->start(std::chrono::milliseconds(static_cast<qint64>(std::ceil((1 - _changeSends) * spacing))));
}

void HalcySocketClient::_updatePrintingMode(int code) {
  const CloudStatus status = cloudStatusOf(code);
  const bool active = isActive(status);
  if (active) {
    _seenActive = true;
    _inactiveSince.reset();
  }
  if (jobStarted(status)) _seenPrinting = true;

  if (!active && _printing) {
    // A job that was accepted keeps printing mode until the printer shows it.
    if (!_seenActive) return;
    const auto now = _seams.clock->now();
    if (!_inactiveSince) _inactiveSince = now;
    if (now - *_inactiveSince < _timings.printingModeExpiry) return;
    _leavePrintingMode();
    return;
  }
  if (active && !_printing) {
    _printing = true;
    if (_uploader) _uploader->setPrinting(true, _jobId);
  }
}

void HalcySocketClient::_leavePrintingMode() {
  _printing = false;
  _jobId.reset();
  _inactiveSince.reset();
  if (_uploader) _uploader->setPrinting(false, std::nullopt);
}

void HalcySocketClient::reportIdleToHalcy(QString reason) { _reportIdle(reason, true); }

void HalcySocketClient::_reportIdle(const QString& reason, bool endJob) {
  if (!_authenticated) return;
  _plateCleared = true;
  if (endJob) _leavePrintingMode();
  if (_busy) {
    _busy = false;
    _startStatusLoop(false);
  }
  appLog().cloudPrint(reason + QStringLiteral(": reporting idle to Halcy Cloud"));
  _emitStatusSafely();
}

void HalcySocketClient::acknowledgePlateCleared(std::optional<QString> finishedJobKey) {
  if (finishedJobKey) _clearedPlateKey = std::move(finishedJobKey);
  const bool jobTakenMeanwhile = _bedcleansRunning > 0 && _printsAccepted != _printsAtBedclean;
  _reportIdle(QStringLiteral("bedclean"), !jobTakenMeanwhile);
}

std::chrono::milliseconds HalcySocketClient::announceJitter(const QString& serial) const {
  const auto span = _timings.announceJitterSpan.count();
  if (span <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<qint64>(fnv1a32(serial) % static_cast<quint64>(span)));
}

void HalcySocketClient::_startAfterAuthentication() {
  const auto serial = _serial();
  if (!serial) return;
  const auto jitter = announceJitter(*serial);
  // Precise timers: Qt makes delays of 2 s and more coarse (up to 5 % off), and with
  // the jitter that would shift the steps against each other by hundreds of ms.
  const auto later = [this](std::chrono::milliseconds delay, std::function<void()> step) {
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, step = std::move(step)] {
      try {
        step();
      } catch (...) {
        appLog().error(logLabel() + QStringLiteral(": announcement failed: ") +
                       describeException(std::current_exception()));
      }
    });
  };
  later(jitter + _timings.capabilitiesDelay, [this] {
    const auto serial = _serial();
    if (!_authenticated || !serial || !_hub) return;
    _hub->emitEvent(QStringLiteral("capabilities"), Json{{"serialNumber", json::str(*serial)}});
  });
  later(jitter + _timings.customCommandListDelay, [this] {
    if (!_authenticated || !_hub) return;
    _hub->emitEvent(QStringLiteral("customCommandList"),
                    _callbacks.customCommandListBuilder ? _callbacks.customCommandListBuilder() : Json::object());
  });
  later(jitter + _timings.setVersionDelay, [this] { emitSetVersion(); });
  later(jitter + _timings.uploaderStartDelay, [this] {
    if (_authenticated && _uploader) _uploader->start(_cameraAvailable, _jobId, _printing);
  });
}

void HalcySocketClient::emitSetVersion() {
  const auto serial = _serial();
  if (!_authenticated || !serial || !_hub) return;
  const auto firmware = _callbacks.firmwareVersionProvider ? _callbacks.firmwareVersionProvider() : std::nullopt;
  Json payload = Json::object();
  payload["serialNumber"] = json::str(*serial);
  payload["runningVersion"] = json::str(firmware ? *firmware : AppConfig::version);
  if (firmware) payload["bridgeVersion"] = json::str(AppConfig::version);
  _hub->emitEvent(QStringLiteral("setVersion"), payload);
}

void HalcySocketClient::_syncPrinterType() {
  const auto serial = _serial();
  if (!serial || !_hub) return;
  _hub->emitEvent(QStringLiteral("halcyBoxPrinterType"),
                  Json{{"serialNumber", json::str(*serial)}, {"printerType", json::str(halcyPrinterMake(*_config))}});
}

void HalcySocketClient::syncPrinterType() {
  if (_authenticated) _syncPrinterType();
}

void HalcySocketClient::_resyncHello(const QString& what) {
  runDetached([](QPointer<HalcySocketClient> self, QString what) -> QCoro::Task<> {
    const QString label = self->logLabel();
    try {
      co_await self->_hello();
    } catch (const OwnerGone&) {
    } catch (...) {
      appLog().upload(label + QStringLiteral(": resync hello ") + what + QStringLiteral(" failed: ") +
                      describeException(std::current_exception()));
    }
  }(QPointer<HalcySocketClient>(this), what));
}

void HalcySocketClient::updateCameraAvailable(bool available) {
  if (available == _cameraAvailable) return;
  _cameraAvailable = available;
  if (!_authenticated) return;
  _resyncHello(QStringLiteral("camOff"));
  if (!_uploader) return;
  if (available) {
    _uploader->start(true, _jobId, _printing);
  } else {
    _uploader->stop();
  }
}

QCoro::Task<> HalcySocketClient::resyncCamUrl() {
  QPointer<HalcySocketClient> self(this);
  if (!_authenticated) co_return;
  const QString label = logLabel();
  try {
    std::optional<QString> url;
    if (const auto provider = _callbacks.cameraUrlProvider) {
      url = co_await provider();
      ensureAlive(self);
    }
    if (url == _lastCameraUrl) co_return;
    co_await _hello();
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    appLog().upload(label + QStringLiteral(": resync hello camUrl failed: ") +
                    describeException(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------------
// Commands and jobs

QCoro::Task<> HalcySocketClient::_commandIntake(QPointer<HalcySocketClient> self, QString event, Json payload) {
  ensureAlive(self);
  co_await self->_handleCommand(std::move(event), std::move(payload));
}

QCoro::Task<> HalcySocketClient::_passOn(QString event, Json payload) {
  // A copy, alive in this frame even if the client goes away meanwhile.
  if (const auto onCommand = _callbacks.onCommand) co_await onCommand(std::move(event), std::move(payload));
}

QCoro::Task<> HalcySocketClient::_handleCommand(QString event, Json payload) {
  QPointer<HalcySocketClient> self(this);
  if (event == u"delete") {
    startDetached(_callbacks.onDeleted);
    ensureAlive(self);
    co_await disconnect(true);
    co_return;
  }
  if (event == u"print") {
    co_await _handlePrint(std::move(payload));
    co_return;
  }
  if (event == u"cancel") {
    const auto remembered = _jobId;
    _printing = false;
    if (_uploader) _uploader->setPrinting(false, std::nullopt);
    if (remembered && !remembered->isEmpty()) {
      co_await emitJob(QStringLiteral("canceled"), remembered);
      ensureAlive(self);
    }
    _jobId.reset();
  }
  if (event == u"bedclean") {
    if (_bedcleansRunning++ == 0) _printsAtBedclean = _printsAccepted;
    std::exception_ptr failure;
    try {
      co_await _passOn(std::move(event), std::move(payload));
    } catch (...) {
      failure = std::current_exception();
    }
    if (self) --_bedcleansRunning;
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  co_await _passOn(std::move(event), std::move(payload));
}

PrintDecision HalcySocketClient::printDecision(const std::optional<QString>& currentJobId, bool sending,
                                               const std::optional<QString>& incomingJobId, bool busy,
                                               bool printing) {
  if (incomingJobId && !incomingJobId->isEmpty() && incomingJobId == currentJobId && (printing || sending)) {
    return PrintDecision::ignoreRepeat;
  }
  if (sending || busy) return PrintDecision::refuseBusy;
  return PrintDecision::accept;
}

QCoro::Task<> HalcySocketClient::_handlePrint(Json payload) {
  QPointer<HalcySocketClient> self(this);
  appLog().event(logLabel() + QStringLiteral(": print command from cloud jobId=") + logValue(payload, "jobId") +
                 QStringLiteral(" name=") +
                 (member(payload, "jobName") ? logValue(payload, "jobName") : logValue(payload, "job_id")));
  const auto incoming = json::memberText(payload, "jobId");
  const PrintDecision decision = printDecision(_jobId, _sending, incoming, _busy, _printing);
  if (decision != PrintDecision::accept) {
    co_await _refusePrint(decision, incoming);
    co_return;
  }

  _printing = true;
  _jobId = incoming;
  ++_printsAccepted;
  _seenActive = false;
  _seenPrinting = false;
  _inactiveSince.reset();
  if (_uploader) _uploader->setPrinting(true, incoming);
  // From here on the job counts as being sent, also while the printer switches its
  // timelapse on: a second job arriving meanwhile is refused, never taken.
  _sending = true;
  _emitStatusSafely();

  const bool timelapseFirst = [this] {
    const std::shared_ptr<CloudStatusSource> printer = _printer.lock();
    return printer && printer->enablesTimelapseForCloudPrint();
  }();
  std::exception_ptr failure;
  try {
    if (timelapseFirst) {
      Json enable = Json::object();
      enable["enable"] = true;
      co_await _passOn(QStringLiteral("enableTimelapse"), std::move(enable));
      ensureAlive(self);
    }
    co_await _passOn(QStringLiteral("print"), std::move(payload));
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    _sending = false;
    _emitStatusSafely();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> HalcySocketClient::_refusePrint(PrintDecision decision, std::optional<QString> incoming) {
  const QString label = logLabel();
  if (decision == PrintDecision::ignoreRepeat) {
    appLog().warn(label + QStringLiteral(": ignoring repeated print for jobId=") + incoming.value_or(QString()) +
                  QStringLiteral(" — it is already ") +
                  (_sending ? QStringLiteral("being sent to") : QStringLiteral("on")) + QStringLiteral(" the printer"));
    co_return false;
  }
  if (decision == PrintDecision::refuseBusy) {
    const bool hasIncoming = incoming && !incoming->isEmpty();
    const QString reason =
        _sending ? QStringLiteral("still sending jobId=") + _jobId.value_or(QString()) + QStringLiteral(" to the printer")
                 : QStringLiteral("printer is busy (jobId=") +
                       (_jobId && !_jobId->isEmpty() ? *_jobId : QStringLiteral("started locally")) +
                       QStringLiteral(")");
    appLog().warn(label + QStringLiteral(": refusing print jobId=") + (hasIncoming ? *incoming : QStringLiteral("?")) +
                  QStringLiteral(" — ") + reason);
    if (hasIncoming) co_await emitJob(QStringLiteral("canceled"), incoming);
    co_return false;
  }
  co_return true;
}

QCoro::Task<> HalcySocketClient::emitJob(QString state, std::optional<QString> jobId,
                                         std::optional<qint64> printSeconds, std::optional<qint64> filamentUsed) {
  QPointer<HalcySocketClient> self(this);
  const auto serial = _serial();
  if (!serial || serial->isEmpty()) co_return;
  const QString label = logLabel();
  const std::optional<QString> id = jobId ? jobId : _jobId;
  if (!id || id->isEmpty()) {
    appLog().warn(label + QStringLiteral(": job ") + state + QStringLiteral(" NOT sent — no jobId"));
    co_return;
  }
  appLog().event(label + QStringLiteral(": job ") + state + QStringLiteral(" jobId=") + *id +
                 QStringLiteral(" printSeconds=") + QString::number(printSeconds.value_or(0)) +
                 QStringLiteral(" filamentUsed=") + QString::number(filamentUsed.value_or(0)));
  Json payload = Json::object();
  payload["serialNumber"] = json::str(*serial);
  payload["jobId"] = json::str(*id);
  payload["state"] = json::str(state);
  if (printSeconds) payload["printSeconds"] = *printSeconds;
  if (filamentUsed) payload["filamentUsed"] = *filamentUsed;
  if (_hub) _hub->emitEvent(QStringLiteral("job"), payload);

  if (state == u"completed") {
    std::optional<QString> file;
    if (const auto fetch = _callbacks.fetchTimelapse) {
      file = co_await fetch();
      ensureAlive(self);
    }
    if (file) {
      if (std::shared_ptr<CloudCameraUploader> uploader = _uploader) {
        co_await uploader->uploadTimelapse(*file, id);
        ensureAlive(self);
      }
    }
  }
  // A late event for another job leaves the current one alone.
  if (_jobId && *_jobId != *id) co_return;
  _seenActive = false;
  _seenPrinting = false;
  _leavePrintingMode();
}

QCoro::Task<std::optional<Json>> HalcySocketClient::requestUploadUrl(std::optional<QString> jobId, QString type) {
  const auto serial = _serial();
  QPointer<HalcyCloudHub> hub = _hub;
  if (!serial || serial->isEmpty() || !hub || !hub->isConnected()) co_return std::nullopt;
  co_return co_await hub->requestUploadUrl(*serial, std::move(type), std::move(jobId));
}

QCoro::Task<std::optional<QString>> HalcySocketClient::captureFrame() {
  if (const auto capture = _callbacks.captureFrame) co_return co_await capture();
  co_return std::nullopt;
}

std::optional<Clock::TimePoint> HalcySocketClient::lastSnapshotUploadAt() const {
  return _uploader ? _uploader->lastUploadAt() : std::nullopt;
}

std::optional<QString> HalcySocketClient::lastSnapshotFailure() const {
  return _uploader ? _uploader->lastFailure() : std::nullopt;
}

std::optional<Clock::TimePoint> HalcySocketClient::lastSnapshotFailureAt() const {
  return _uploader ? _uploader->lastFailureAt() : std::nullopt;
}

// ---------------------------------------------------------------------------------
// The real cloud objects of one connection attempt

std::shared_ptr<CloudClient> createHalcyCloudClient(CloudLinkSetup setup, const HalcyCloudLinkOptions& options) {
  auto keys = std::make_shared<RsaKeyPairStore>(QFileInfo(setup.privateKeyFile).absolutePath());
  if (QFileInfo(keys->publicKeyFile()).absoluteFilePath() != QFileInfo(setup.publicKeyFile).absoluteFilePath() ||
      QFileInfo(keys->privateKeyFile()).absoluteFilePath() != QFileInfo(setup.privateKeyFile).absoluteFilePath()) {
    throw BridgeException(QStringLiteral("Halcy key files must share one key folder: ") + setup.publicKeyFile +
                          QStringLiteral(", ") + setup.privateKeyFile);
  }
  auto* hub = new HalcyCloudHub(setup.credentials, std::move(setup.onSocketDropped), options.hubTimings);
  auto client = std::make_shared<HalcySocketClient>(hub, std::move(setup.config), std::move(keys),
                                                    setup.cameraAvailable, std::move(setup.callbacks),
                                                    options.clientTimings, options.clientSeams);
  client->setPrinter(std::move(setup.printer), std::move(setup.clearedPlateKey));
  // The client owns its hub: both go together.
  hub->setParent(client.get());
  return client;
}

CloudClientFactory halcyCloudClientFactory(HalcyCloudLinkOptions options) {
  return [options = std::move(options)](CloudLinkSetup setup) { return createHalcyCloudClient(std::move(setup), options); };
}
