#include "printers/elegoo/elegoo_cc2_client.h"

#include <QRandomGenerator>
#include <QStringDecoder>

#include "core/log_format.h"
#include "core/logger.h"
#include "printers/print_job_values.h"
#include "printers/printer_errors.h"

namespace {

const QString connectionClosed = QStringLiteral("connection closed");

template <typename T>
void fail(const std::shared_ptr<async_detail::Outcome<T>>& outcome, const QString& message) {
  if (!outcome || outcome->completion.done) return;
  outcome->value = std::make_exception_ptr(StateError(message));
  outcome->completion.finish();
}

QString seconds(std::chrono::milliseconds d) { return QString::number(d.count() / 1000); }

}  // namespace

QString ElegooCc2Error::describe(const Json& code) {
  switch (jobvalue::intOf(code).value_or(-1)) {
    case 1000: return QStringLiteral("the printer rejected the access code (1000)");
    case 1003: return QStringLiteral("the printer rejected the request parameters (1003)");
    case 1009: return QStringLiteral("the printer is busy (1009)");
    case 1010: return QStringLiteral("the printer is not printing (1010)");
    case 1021: return QStringLiteral("the printer could not find the uploaded file (1021)");
    case 1026: return QStringLiteral("the printer has no bed-leveling data (1026)");
    default: return QStringLiteral("printer error ") + jobvalue::text(code);
  }
}

ElegooCc2Client::ElegooCc2Client(QString accessCode, QString host_, std::function<QString()> label, QString serial_,
                                 Callbacks callbacks, Timings timings, const Clock& clock, QObject* parent)
    : QObject(parent),
      host(std::move(host_)),
      serial(std::move(serial_)),
      _accessCode(std::move(accessCode)),
      _labelOf(std::move(label)),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _clock(clock),
      _reconnectDelay(timings.reconnectInitial),
      _failedOpenDelay(timings.reconnectInitial) {}

ElegooCc2Client::~ElegooCc2Client() {
  _stopped = true;
  _stopTimer(_pingTimer);
  _stopTimer(_pollTimer);
  _stopTimer(_reconnectTimer);
  _stopTimer(_reachableTimer);
  if (_mqtt) QObject::disconnect(_mqtt, nullptr, this, nullptr);
  fail(_registration, connectionClosed);
  for (const auto& reply : std::as_const(_pending)) fail(reply, connectionClosed);
}

QString ElegooCc2Client::_label() const { return _labelOf ? _labelOf() : QStringLiteral("pending"); }

QString ElegooCc2Client::requestTopic() const {
  return QStringLiteral("elegoo/") + serial + QLatin1Char('/') + _clientId + QStringLiteral("/api_request");
}
QString ElegooCc2Client::responseTopic() const {
  return QStringLiteral("elegoo/") + serial + QLatin1Char('/') + _clientId + QStringLiteral("/api_response");
}
QString ElegooCc2Client::statusTopic() const { return QStringLiteral("elegoo/") + serial + QStringLiteral("/api_status"); }
QString ElegooCc2Client::registerTopic() const {
  return QStringLiteral("elegoo/") + serial + QStringLiteral("/api_register");
}
QString ElegooCc2Client::registerResponseTopic() const {
  return QStringLiteral("elegoo/") + serial + QLatin1Char('/') + _requestId + QStringLiteral("/register_response");
}

QString ElegooCc2Client::_genId(const QString& prefix) const {
  const qint64 micros =
      std::chrono::duration_cast<std::chrono::microseconds>(_clock.now().time_since_epoch()).count();
  const quint32 random = QRandomGenerator::global()->bounded(0xFFFFFFu);
  return prefix + QString::number(micros, 16) + QString::number(random, 16);
}

void ElegooCc2Client::_stopTimer(std::unique_ptr<QTimer>& timer) {
  if (!timer) return;
  QTimer* t = timer.release();
  t->stop();
  QObject::disconnect(t, nullptr, nullptr, nullptr);
  // It may be the timer whose signal is running right now.
  t->deleteLater();
}

bool ElegooCc2Client::isConnected() const {
  return _mqtt && _mqtt->isConnected() && _registration && _registration->completion.done &&
         !std::holds_alternative<std::exception_ptr>(_registration->value);
}

bool ElegooCc2Client::isLanConnected() const {
  if (isConnected()) return true;
  return _lastMessageAt && _clock.now() - *_lastMessageAt < _timings.reachableFor;
}

// ---- link ------------------------------------------------------------------------

QCoro::Task<> ElegooCc2Client::connect() {
  // These characters would turn the printer's topics into wildcard filters.
  if (serial.contains(QLatin1Char('+')) || serial.contains(QLatin1Char('#')) || serial.contains(QLatin1Char('/'))) {
    throw StateError(QStringLiteral("The printer serial \"%1\" cannot be used in MQTT topics").arg(serial));
  }
  _stopped = false;
  _stopTimer(_reconnectTimer);
  _reconnectDelay = _timings.reconnectInitial;
  _failedOpenDelay = _timings.reconnectInitial;
  QPointer<ElegooCc2Client> self(this);
  try {
    co_await _openSession(++_generation);
  } catch (...) {
    // A link that was up is gone now; whether the printer still counts as reachable
    // is its last message's to say.
    if (self && _lastMessageAt) _updateReachable();
    throw;
  }
}

QCoro::Task<> ElegooCc2Client::disconnect() {
  _stopped = true;
  _stopTimer(_reconnectTimer);
  _stopTimer(_reachableTimer);
  ++_generation;
  co_await _teardown();
}

void ElegooCc2Client::_checkCurrent(const QPointer<ElegooCc2Client>& self, quint64 generation) const {
  ensureAlive(self);
  // A newer connect, reconnect or disconnect owns the link now.
  if (generation != _generation) throw StateError(connectionClosed);
}

QCoro::Task<> ElegooCc2Client::_openSession(quint64 generation) {
  QPointer<ElegooCc2Client> self(this);
  co_await _teardown();
  _checkCurrent(self, generation);

  _clientId = _genId(QStringLiteral("halcy"));
  _requestId = _genId(QStringLiteral("req"));
  MqttClient::Options options;
  options.host = host;
  options.port = port;
  options.clientId = _clientId;
  options.userName = userName;
  options.password = _accessCode;
  options.cleanSession = true;
  options.timings = _timings.mqtt;
  QPointer<MqttClient> session = new MqttClient(options, this);
  _mqtt = session;

  std::exception_ptr failure;
  try {
    co_await session->connect();
  } catch (...) {
    failure = std::current_exception();
  }
  _checkCurrent(self, generation);
  if (failure || !session || !session->isConnected()) {
    const std::optional<int> code = session ? session->connectReturnCode() : std::nullopt;
    co_await _teardown();
    _checkCurrent(self, generation);
    if (code == mqtt_return_code::badUserNameOrPassword || code == mqtt_return_code::notAuthorized) {
      _setAccessCodeRejected(true);
      throw ElegooCc2AccessCodeRejected(*code);
    }
    if (failure) std::rethrow_exception(failure);
    throw StateError(QStringLiteral("MQTT not connected (") + mqttReturnCodeName(code) + QStringLiteral(")"));
  }
  _setAccessCodeRejected(false);

  MqttClient* raw = session.data();
  QObject::connect(raw, &MqttClient::messageReceived, this, &ElegooCc2Client::_onMessage);
  QObject::connect(raw, &MqttClient::disconnected, this, [this, raw] { _onConnectionLost(raw); });

  auto registration = std::make_shared<Registration>();
  _registration = registration;
  raw->subscribe(registerResponseTopic(), 0);
  raw->subscribe(statusTopic(), 0);
  raw->subscribe(responseTopic(), 0);
  Json hello = Json::object();
  hello["client_id"] = json::str(_clientId);
  hello["request_id"] = json::str(_requestId);
  _publish(hello, registerTopic());

  const bool answered = co_await async_detail::waitFor(registration, &registration->completion, _timings.registrationWait);
  _checkCurrent(self, generation);
  if (!answered) {
    co_await _teardown();
    _checkCurrent(self, generation);
    throw StateError(QStringLiteral("Printer accepted the login but never answered registration"));
  }
  if (std::holds_alternative<std::exception_ptr>(registration->value)) {
    co_await _teardown();
    _checkCurrent(self, generation);
    registration->take();
  }

  appLog().info(QStringLiteral("Elegoo CC2 connected %1 (%2:%3)").arg(_label(), host).arg(port));
  // Carry the machine state over until the printer reports it again.
  _carried = Json::object();
  for (const char* key : {"machine_status", "print_status", "sub_status"}) {
    if (_accumulated.contains(key)) _carried[key] = _accumulated[key];
  }
  _accumulated = Json::object();
  request(1001);
  request(1002);
  request(2005);
  enableCamera();

  _stopTimer(_pingTimer);
  _pingTimer = std::make_unique<QTimer>();
  QObject::connect(_pingTimer.get(), &QTimer::timeout, this, [this] { _publish(Json{{"type", "PING"}}); });
  _pingTimer->start(_timings.pingInterval);
  _stopTimer(_pollTimer);
  _pollTimer = std::make_unique<QTimer>();
  QObject::connect(_pollTimer.get(), &QTimer::timeout, this, [this] {
    request(1002);
    request(2005);
  });
  _pollTimer->start(_timings.pollInterval);
  _updateReachable();
}

QCoro::Task<> ElegooCc2Client::_teardown() {
  _stopTimer(_pingTimer);
  _stopTimer(_pollTimer);
  fail(std::exchange(_registration, nullptr), connectionClosed);
  const auto pending = std::exchange(_pending, {});
  for (const auto& reply : pending) fail(reply, connectionClosed);
  QPointer<MqttClient> session = _mqtt;
  _mqtt = nullptr;
  if (!session) co_return;
  // Our own close is no lost connection.
  QObject::disconnect(session, nullptr, this, nullptr);
  try {
    co_await session->disconnect();
  } catch (...) {
    // A session that cannot say goodbye is closed anyway.
  }
  if (session) session->deleteLater();
}

void ElegooCc2Client::_setAccessCodeRejected(bool rejected) {
  if (rejected == accessCodeRejected) return;
  accessCodeRejected = rejected;
  if (rejected) {
    appLog().error(QStringLiteral("Elegoo CC2 %1 rejected the access code at %2. Read the current code on the "
                                  "printer (Settings → LAN Only Mode).")
                       .arg(_label(), host));
  }
}

void ElegooCc2Client::_onConnectionLost(MqttClient* session) {
  if (_stopped || session != _mqtt.data()) return;
  appLog().warn(QStringLiteral("Elegoo CC2 connection to %1 lost — reconnecting").arg(host));
  if (session->endedByProtocolError() && !_reconnectTimer) {
    _reconnectDelay = _failedOpenDelay;
    appLog().warn(QStringLiteral("Elegoo CC2 %1 broke the protocol (%2) — reconnecting in %3s")
                      .arg(_label(), session->disconnectReason(), seconds(_reconnectDelay)));
  }
  runDetached(_teardown());
  _scheduleReconnect();
  _updateReachable();
}

void ElegooCc2Client::_updateReachable() {
  _stopTimer(_reachableTimer);
  const bool reachable = isLanConnected();
  if (reachable && !isConnected() && !_stopped) {
    // Reachable only on the strength of its last message: look again once that is too old.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*_lastMessageAt + _timings.reachableFor -
                                                                            _clock.now());
    _reachableTimer = std::make_unique<QTimer>();
    _reachableTimer->setSingleShot(true);
    _reachableTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(_reachableTimer.get(), &QTimer::timeout, this, [this] { _updateReachable(); });
    _reachableTimer->start(std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1));
  }
  if (reachable == _lastReachable) return;
  _lastReachable = reachable;
  if (!reachable) {
    appLog().warn(QStringLiteral("Elegoo CC2 %1 offline — no message for %2s").arg(_label(), seconds(_timings.reachableFor)));
  }
  if (_callbacks.onReachableChanged) _callbacks.onReachableChanged(reachable);
}

void ElegooCc2Client::_scheduleReconnect() {
  if (_stopped || _reconnectTimer) return;
  const std::chrono::milliseconds delay = _reconnectDelay;
  _reconnectTimer = std::make_unique<QTimer>();
  _reconnectTimer->setSingleShot(true);
  _reconnectTimer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
  QObject::connect(_reconnectTimer.get(), &QTimer::timeout, this, [this, delay] {
    _stopTimer(_reconnectTimer);
    if (_stopped) return;
    runDetached(_reconnect(delay));
  });
  _reconnectTimer->start(delay);
}

QCoro::Task<> ElegooCc2Client::_reconnect(std::chrono::milliseconds usedDelay) {
  QPointer<ElegooCc2Client> self(this);
  const quint64 generation = ++_generation;
  // Set before the session opens: the printer may break it while it registers.
  _failedOpenDelay = std::min(usedDelay * 2, _timings.reconnectMax);
  try {
    co_await _openSession(generation);
    if (self) _reconnectDelay = _timings.reconnectInitial;
  } catch (...) {
    // Superseded by the owner's connect or disconnect: that one decides now.
    if (!self || self->_stopped || generation != self->_generation) co_return;
    _reconnectDelay = std::min(usedDelay * 2, _timings.reconnectMax);
    appLog().warn(QStringLiteral("Elegoo CC2 reconnect to %1 failed (%2) — retrying in %3s")
                      .arg(host, describeException(std::current_exception()), seconds(_reconnectDelay)));
    _scheduleReconnect();
  }
}

// ---- sending ---------------------------------------------------------------------

bool ElegooCc2Client::_publish(const Json& message, const QString& topic) {
  if (_mqtt && _mqtt->isConnected()) {
    // UTF-8, so file names outside ASCII reach the printer intact.
    if (_mqtt->publish(topic.isEmpty() ? requestTopic() : topic, json::bytes(message), 0, false)) return true;
    appLog().warn(QStringLiteral("Elegoo CC2 %1 publish failed: %2").arg(_label(), _mqtt->disconnectReason()));
    _onConnectionLost(_mqtt.data());
    return false;
  }
  const Json* what = jobvalue::firstPresent(message, {"method", "type"});
  appLog().warn(QStringLiteral("Elegoo CC2 %1 %2 dropped — not connected")
                    .arg(_label(), what ? jobvalue::text(*what) : QStringLiteral("message")));
  return false;
}

bool ElegooCc2Client::request(int method, Json params) {
  Json message = Json::object();
  message["id"] = _nextId++;
  message["method"] = method;
  message["params"] = params.is_object() ? std::move(params) : Json::object();
  return _publish(message);
}

void ElegooCc2Client::_command(int method) {
  if (!isConnected()) {
    appLog().warn(QStringLiteral("Elegoo CC2 %1 %2 dropped — not connected").arg(_label()).arg(method));
    throw StateError(QStringLiteral("The printer is not connected"));
  }
  if (!request(method)) throw StateError(QStringLiteral("The printer is not connected"));
}

QCoro::Task<Json> ElegooCc2Client::requestAndWait(int method, Json params, std::chrono::milliseconds timeout) {
  if (!isConnected()) throw StateError(QStringLiteral("The printer is not connected"));
  QPointer<ElegooCc2Client> self(this);
  const qint64 id = _nextId++;
  auto reply = std::make_shared<Reply>();
  _pending.insert(id, reply);
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_object() ? std::move(params) : Json::object();
  _publish(message);
  const bool answered = reply->completion.done || co_await async_detail::waitFor(reply, &reply->completion, timeout);
  if (self && _pending.value(id) == reply) _pending.remove(id);
  if (!answered) {
    if (self && method == 1020) _lateStarts.insert(id);
    throw StateError(QStringLiteral("The printer did not answer method %1").arg(method));
  }
  co_return reply->take();
}

QCoro::Task<std::optional<ElegooCanvas>> ElegooCc2Client::readCanvas() {
  QPointer<ElegooCc2Client> self(this);
  const Json result = co_await requestAndWait(2005, Json::object(), _timings.canvasWait);
  ensureAlive(self);
  std::optional<ElegooCanvas> reading = ElegooCanvas::fromResult(result);
  if (reading) canvas = reading;
  co_return reading;
}

Json ElegooCc2Client::startPrintParams(const QString& fileName, const QMap<int, int>& slotMap) {
  Json slotList = Json::array();
  for (auto it = slotMap.begin(); it != slotMap.end(); ++it) {
    Json entry = Json::object();
    entry["t"] = it.key();
    entry["canvas_id"] = 0;
    entry["tray_id"] = it.value();
    slotList.push_back(std::move(entry));
  }
  Json config = Json::object();
  config["delay_video"] = false;
  config["printer_check"] = true;
  config["print_layout"] = "A";
  config["bedlevel_force"] = false;
  config["slot_map"] = std::move(slotList);
  Json params = Json::object();
  params["storage_media"] = "local";
  params["filename"] = json::str(fileName);
  params["config"] = std::move(config);
  return params;
}

QCoro::Task<> ElegooCc2Client::startPrint(QString fileName, QMap<int, int> slotMap) {
  const Json result = co_await requestAndWait(1020, startPrintParams(fileName, slotMap), _timings.startPrintWait);
  const Json code = result.is_object() && result.contains("error_code") ? result["error_code"] : Json();
  if (jobvalue::intOf(code) == 0) co_return;
  throw StateError(QStringLiteral("The Centauri Carbon 2 did not start the print: ") + ElegooCc2Error::describe(code));
}

// ---- receiving -------------------------------------------------------------------

void ElegooCc2Client::_onMessage(const MqttMessage& message) {
  try {
    _lastMessageAt = _clock.now();
    // The decoder reads only when its result is taken.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder(message.payload);
    if (decoder.hasError()) return;
    const std::optional<Json> parsed = json::tryParse(message.payload, QStringLiteral("Elegoo CC2 ") + _label());
    if (!parsed || !parsed->is_object()) return;
    handleMessage(message.topic, *parsed);
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

void ElegooCc2Client::handleMessage(const QString& topic, const Json& message) {
  if (topic.endsWith(QStringLiteral("/register_response"))) {
    const std::shared_ptr<Registration> registration = _registration;
    if (!registration || registration->completion.done) return;
    const QString error = json::memberText(message, "error").value_or(QString());
    if (error == QStringLiteral("ok")) {
      registration->value.emplace<1>();
      registration->completion.finish();
    } else if (error.contains(QStringLiteral("too many clients"))) {
      fail(registration, QStringLiteral("The printer already has too many connections. Close Elegoo Slicer or the "
                                        "Elegoo app on other devices, then retry."));
    } else {
      fail(registration, QStringLiteral("Printer refused registration: ") + error);
    }
    return;
  }
  if (topic.endsWith(QStringLiteral("/api_response"))) {
    auto result = message.find("result");
    if (result != message.end() && result->is_object()) {
      _handleReply(message, *result);
      return;
    }
  }
  _intake(message);
}

void ElegooCc2Client::_handleReply(const Json& message, const Json& result) {
  QPointer<ElegooCc2Client> self(this);
  const Json method = message.value("method", Json());
  const Json* code = jobvalue::present(result, "error_code");
  if (code && jobvalue::intOf(*code) != 0) {
    const QString who = QStringLiteral("Elegoo CC2 ") + _label();
    _replyErrorLog.write(who,
                         who + QStringLiteral(" method %1 returned error_code=%2")
                                   .arg(jobvalue::text(method), jobvalue::text(*code)),
                         [](const QString& line) { appLog().warn(line); });
  }
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    const qint64 key = id->get<qint64>();
    if (const auto reply = _pending.take(key)) {
      reply->value.emplace<1>(result);
      reply->completion.finish();
    } else if (_lateStarts.remove(key)) {
      appLog().warn(QStringLiteral("Elegoo CC2 %1 answered the print start after the time limit (error_code=%2) — "
                                   "the job was already reported canceled")
                        .arg(_label(), code ? jobvalue::text(*code) : QStringLiteral("null")));
    }
  }
  if (jobvalue::intOf(method) == 1001) {
    _readAttributes(result);
    return;
  }
  if (std::optional<ElegooCanvas> reading = ElegooCanvas::fromResult(result)) {
    canvas = std::move(reading);
    if (_lastSnapshot && _callbacks.onSnapshot) _callbacks.onSnapshot(*_lastSnapshot);
    return;
  }
  if (!self) return;
  _intake(message);
}
