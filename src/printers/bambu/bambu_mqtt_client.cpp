#include "printers/bambu/bambu_mqtt_client.h"

#include <cmath>

#include "core/async.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/mqtt_client.h"

BambuMqttClient::BambuMqttClient(QString host_, QString serial_, QString accessCode_,
                                 std::optional<QString> model_, Callbacks callbacks, Timings timings,
                                 const Clock& clock, QObject* parent)
    : QObject(parent),
      host(std::move(host_)),
      serial(std::move(serial_)),
      accessCode(std::move(accessCode_)),
      model(std::move(model_)),
      devMode(timings.devMode),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _clock(clock),
      _mapper(clock),
      _reconnectDelay(timings.reconnectInitial),
      _lastMessageAt(Steady::now()),
      _sessionStartedAt(Steady::now()) {}

BambuMqttClient::~BambuMqttClient() {
  _closed = true;
  QObject::disconnect(_subscription);
  if (client) QObject::disconnect(client, nullptr, this, nullptr);
}

QString BambuMqttClient::_mqttLogLabel() const {
  if (_callbacks.logLabel) {
    if (std::optional<QString> label = _callbacks.logLabel()) return *label;
  }
  return serial;
}

QString BambuMqttClient::_nextSequenceId() { return QString::number(_sequence++); }

void BambuMqttClient::_stopTimer(std::unique_ptr<QTimer>& timer) {
  if (!timer) return;
  QTimer* t = timer.release();
  t->stop();
  QObject::disconnect(t, nullptr, nullptr, nullptr);
  // It may be the timer whose signal is running right now.
  t->deleteLater();
}

bool BambuMqttClient::isConnected() const { return client && client->isConnected(); }

// ---- link -----------------------------------------------------------------------

QCoro::Task<> BambuMqttClient::connect() {
  _closed = false;
  _stopTimer(_reconnectTimer);
  _reconnectDelay = _timings.reconnectInitial;
  co_await _openSession(false);
}

QCoro::Task<> BambuMqttClient::disconnect() {
  _closed = true;
  _stopTimer(_reconnectTimer);
  _stopTimer(_terminalRefreshTimer);
  co_await _teardownClient();
}

QCoro::Task<> BambuMqttClient::_openSession(bool reconnect) {
  QPointer<BambuMqttClient> self(this);
  co_await _teardownClient();
  ensureAlive(self);

  MqttClient::Options options;
  options.host = host;
  options.port = port;
  options.clientId = QStringLiteral("ventrix_") + serial + QStringLiteral("_") + QString::number(_clock.nowMs());
  options.userName = userName;
  options.password = accessCode;
  options.cleanSession = true;
  QPointer<MqttClient> session = new MqttClient(options, this);
  wireBambuMqttCallbacks(*session, _logger);
  session->options().timings = _timings.mqtt;
  client = session;

  messageCount = 0;
  _stopTimer(_probeTimer);
  if (reconnect) {
    devMode.recheck();
  } else {
    devMode.reset();
  }
  _sessionStartedAt = Steady::now();

  const std::exception_ptr failure = (co_await tryAwait(_connectGuarded(session))).failure;
  ensureAlive(self);
  if (failure || !session || !session->isConnected()) {
    const std::optional<int> code = session ? session->connectReturnCode() : std::nullopt;
    QString origin = QStringLiteral("none");
    if (session && session->disconnectOrigin() == MqttClient::DisconnectOrigin::solicited) {
      origin = QStringLiteral("solicited");
    } else if (session && session->disconnectOrigin() == MqttClient::DisconnectOrigin::unsolicited) {
      origin = QStringLiteral("unsolicited");
    }
    co_await _teardownClient();
    ensureAlive(self);
    if (code == mqtt_return_code::badUserNameOrPassword || code == mqtt_return_code::notAuthorized) {
      _setAccessCodeRejected(true);
      throw BambuAccessCodeRejected(*code);
    }
    if (failure) std::rethrow_exception(failure);
    throw StateError(QStringLiteral("MQTT not connected: ") + origin);
  }

  _setAccessCodeRejected(false);
  MqttClient* raw = session.data();
  _subscription = QObject::connect(raw, &MqttClient::messageReceived, this, [this](const MqttMessage& message) {
    ++messageCount;
    _lastMessageAt = Steady::now();
    handleReportPayload(message.payload);
  });
  QObject::connect(raw, &MqttClient::disconnected, this, [this, raw] { _onConnectionLost(raw); });

  co_await _setupSession(session);
  ensureAlive(self);
  if (client != session) {
    // Torn down while it was being set up: by disconnect, or by a reconnect whose
    // newer session now owns the timers.
    if (_closed) throw StateError(QStringLiteral("MQTT not connected: solicited"));
    co_return;
  }

  _stopTimer(_pushAllTimer);
  _pushAllTimer = std::make_unique<QTimer>();
  QObject::connect(_pushAllTimer.get(), &QTimer::timeout, this, [this] { _requestPushAll(); });
  _pushAllTimer->start(_timings.pushAllInterval);

  _lastMessageAt = Steady::now();

  _stopTimer(_staleTimer);
  _staleTimer = std::make_unique<QTimer>();
  QObject::connect(_staleTimer.get(), &QTimer::timeout, this, [this, raw] { _checkStale(raw); });
  _staleTimer->start(_timings.staleAfter / 3);
}

QCoro::Task<> BambuMqttClient::_connectGuarded(QPointer<MqttClient> session) {
  // Our client reports a socket failure after the link closed through its
  // `disconnected` notification, never into a finished connect, so the connect's own
  // outcome is the whole story here.
  if (!session) throw StateError(QStringLiteral("MQTT not connected: none"));
  co_await session->connect();
}

QCoro::Task<> BambuMqttClient::_setupSession(QPointer<MqttClient> session) {
  if (!session || !session->isConnected()) co_return;
  QPointer<BambuMqttClient> self(this);
  session->subscribe(reportTopic(), 0);
  co_await sleepFor(_timings.subscribeSettle);
  ensureAlive(self);
  _requestPushAll();
}

QCoro::Task<> BambuMqttClient::_teardownClient() {
  _stopTimer(_pushAllTimer);
  _stopTimer(_staleTimer);
  _stopTimer(_probeTimer);
  QObject::disconnect(_subscription);
  _subscription = {};
  QPointer<MqttClient> session = client;
  client = nullptr;
  if (!session) co_return;
  QObject::disconnect(session, &MqttClient::disconnected, this, nullptr);
  try {
    co_await session->disconnect();
  } catch (...) {
    // A session that cannot say goodbye is closed anyway.
  }
  if (session) session->deleteLater();
}

void BambuMqttClient::_requestPushAll() {
  Json pushing = Json::object();
  pushing["sequence_id"] = json::str(_nextSequenceId());
  pushing["command"] = "pushall";
  pushing["version"] = 1;
  pushing["push_target"] = 1;
  Json first = Json::object();
  first["pushing"] = std::move(pushing);
  publish(first);

  Json print = Json::object();
  print["command"] = "push_status";
  print["sequence_id"] = json::str(_nextSequenceId());
  Json second = Json::object();
  second["print"] = std::move(print);
  publish(second);

  Json info = Json::object();
  info["command"] = "get_version";
  info["sequence_id"] = json::str(_nextSequenceId());
  Json third = Json::object();
  third["info"] = std::move(info);
  publish(third);
}

void BambuMqttClient::publish(const Json& command) {
  if (!client || !client->isConnected()) return;
  // UTF-8, so file and job names outside Latin-1 reach the printer intact.
  client->publish(commandTopic(), json::bytes(command), 1, false);
}

void BambuMqttClient::_checkStale(MqttClient* session) {
  if (_closed || session != client.data() || messageCount == 0) return;
  const auto silence = Steady::now() - _lastMessageAt;
  if (silence < _timings.staleAfter) return;
  appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT connected but no report from ") + host +
                QStringLiteral(" for ") +
                QString::number(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) +
                QStringLiteral("s — forcing reconnect"));
  runDetached(_teardownClient());
  _scheduleReconnect();
}

void BambuMqttClient::_onConnectionLost(MqttClient* session) {
  if (_closed || session != client.data()) return;
  appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT connection to ") + host +
                QStringLiteral(" lost — reconnecting"));
  _scheduleReconnect();
}

void BambuMqttClient::_scheduleReconnect() {
  if (_closed || _reconnectTimer) return;
  const std::chrono::milliseconds delay = _reconnectDelay;
  _reconnectTimer = std::make_unique<QTimer>();
  _reconnectTimer->setSingleShot(true);
  _reconnectTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(_reconnectTimer.get(), &QTimer::timeout, this, [this, delay] {
    _stopTimer(_reconnectTimer);
    if (_closed) return;
    runDetached(_reconnect(delay));
  });
  _reconnectTimer->start(delay);
}

QCoro::Task<> BambuMqttClient::_reconnect(std::chrono::milliseconds usedDelay) {
  QPointer<BambuMqttClient> self(this);
  std::exception_ptr failure;
  try {
    co_await _openSession(true);
  } catch (const OwnerGone&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    _reconnectDelay = _timings.reconnectInitial;
    appLog().info(_mqttLogLabel() + QStringLiteral(" MQTT reconnected to ") + host);
    co_return;
  }
  _reconnectDelay = std::min(usedDelay * 2, _timings.reconnectMax);
  if (_closed) co_return;
  appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT reconnect to ") + host + QStringLiteral(" failed (") +
                describeException(failure) + QStringLiteral(") — retrying in ") +
                QString::number(std::chrono::duration_cast<std::chrono::seconds>(_reconnectDelay).count()) +
                QStringLiteral("s"));
  _scheduleReconnect();
}

void BambuMqttClient::_syncTerminalStateRefresh(const QString& state) {
  if (state == QStringLiteral("FINISH") || state == QStringLiteral("FAILED")) {
    if (_terminalRefreshTimer) return;
    _requestPushAll();
    _terminalRefreshTimer = std::make_unique<QTimer>();
    QObject::connect(_terminalRefreshTimer.get(), &QTimer::timeout, this, [this] { _requestPushAll(); });
    _terminalRefreshTimer->start(_timings.terminalRefreshInterval);
  } else {
    _stopTimer(_terminalRefreshTimer);
  }
}

void BambuMqttClient::_setAccessCodeRejected(bool rejected) {
  if (rejected == accessCodeRejected) return;
  accessCodeRejected = rejected;
  if (rejected) {
    appLog().error(_mqttLogLabel() + QStringLiteral(" printer rejected the access code at ") + host +
                   QStringLiteral(" — it changes when Developer Mode or LAN Only Mode is toggled. Read the "
                                  "current code on the printer and use Update Access Code in Bridge."));
  }
  if (_callbacks.onAccessCodeRejectedChanged) _callbacks.onAccessCodeRejectedChanged(rejected);
}

// ---- receiving ----------------------------------------------------------------------

void BambuMqttClient::handleReportPayload(const QByteArray& payload) {
  try {
    const std::optional<Json> report = bambuParseReport(payload);
    if (!report || !report->is_object()) return;
    _handleReport(*report);
  } catch (...) {
    // A report that cannot be handled is dropped; the link stays up.
  }
}

void BambuMqttClient::_handleReport(const Json& report) {
  QPointer<BambuMqttClient> self(this);
  _parseInfoModel(report);
  if (!self) return;
  _trackDeveloperMode(report);
  if (!self) return;
  if (rack.update(report)) {
    appLog().debug(_mqttLogLabel() + QStringLiteral(" nozzle rack src_id=") + logfmt::optional(rack.srcId) +
                   QStringLiteral(" tar_id=") + logfmt::optional(rack.tarId));
  }
  std::optional<BambuPrinterSnapshot> parsed = _parseSnapshot(report, _clock);
  if (!parsed) return;
  if (lastSnapshot) {
    lastSnapshot = std::move(*lastSnapshot).merge(std::move(*parsed));
  } else {
    lastSnapshot = std::move(parsed);
  }

  const QString state = lastSnapshot->gcodeState.toUpper();
  _trackLocalPrintStart(state);
  if (state != _lastLoggedState) {
    _lastLoggedState = state;
    const BambuPrinterSnapshot& s = *lastSnapshot;
    auto temp = [](const std::optional<double>& t) {
      return t ? QString::number(*t, 'f', 2) : QStringLiteral("?");
    };
    const std::optional<qint64> elapsed = BambuStatusMapper::elapsedSeconds(s, printStartedAt, _clock);
    appLog().mqtt(_mqttLogLabel() + QStringLiteral(" gcode_state=") + state + QStringLiteral(" nozzle=") +
                  temp(s.nozzleTemp) + QStringLiteral(" bed=") + temp(s.bedTemp) + QStringLiteral(" progress=") +
                  QString::number(s.percent ? std::llround(*s.percent) : 0) + QStringLiteral("% remain=") +
                  (s.remainingMinutes ? QString::number(*s.remainingMinutes) : QStringLiteral("?")) +
                  QStringLiteral("m elapsed=") + (elapsed ? QString::number(*elapsed) : QStringLiteral("?")) +
                  QStringLiteral("s"));
    _syncTerminalStateRefresh(state);
  }
  if (_callbacks.onSnapshot) _callbacks.onSnapshot(*lastSnapshot);
}

void BambuMqttClient::_parseInfoModel(const Json& report) {
  auto info = report.find("info");
  if (info == report.end() || !info->is_object()) return;
  QPointer<BambuMqttClient> self(this);
  auto module = info->find("module");
  if (module != info->end() && module->is_array()) {
    for (const Json& entry : *module) {
      if (!entry.is_object() || bambuValueText(entry.value("name", Json())) != QStringLiteral("ota")) continue;
      const std::optional<QString> version = bambuValueText(entry.value("sw_ver", Json()));
      if (version && !version->isEmpty() && version != _firmwareVersion) {
        _firmwareVersion = version;
        appLog().mqtt(_mqttLogLabel() + QStringLiteral(" firmware_version=") + *version);
        if (_callbacks.onFirmwareDetected) _callbacks.onFirmwareDetected(*version);
        if (!self) return;
      }
      break;
    }
  }
  for (const char* key : {"model", "machine_type", "project_name", "dev_name"}) {
    const std::optional<QString> text = bambuValueText(info->value(key, Json()));
    if (!text) continue;
    const QString trimmed = text->trimmed();
    if (!trimmed.isEmpty() && _callbacks.onModelDetected) _callbacks.onModelDetected(trimmed);
    return;
  }
}

void BambuMqttClient::_trackDeveloperMode(const Json& report) {
  devMode.checkProbeTimeout(Steady::now());
  if (devMode.onReport(report)) {
    if (devMode.developerMode == false) {
      appLog().warn(_mqttLogLabel() + QStringLiteral(" Developer Mode is OFF (") + devMode.reason +
                    QStringLiteral(") — the printer refuses control commands, so cloud prints will not start. "
                                   "On the printer: Settings → Network → LAN Only Mode → Developer Mode, "
                                   "restart it, then re-enter the new access code in Bridge."));
    } else {
      appLog().mqtt(_mqttLogLabel() + QStringLiteral(" developer_mode=") +
                    (devMode.developerMode ? QStringLiteral("on") : QStringLiteral("unknown")) + QStringLiteral(" (") +
                    devMode.reason + QStringLiteral(")"));
    }
    QPointer<BambuMqttClient> self(this);
    if (_callbacks.onDeveloperModeChanged) _callbacks.onDeveloperModeChanged(devMode.developerMode);
    if (!self) return;
  }
  if (devMode.shouldProbe(report) && !_probeTimer) {
    _probeSpool = report["print"]["vt_tray"];
    const auto due = _sessionStartedAt + _timings.devMode.probeDelay;
    const auto wait = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(due - Steady::now()));
    _probeTimer = std::make_unique<QTimer>();
    _probeTimer->setSingleShot(true);
    QObject::connect(_probeTimer.get(), &QTimer::timeout, this, [this] { _firePendingProbe(); });
    _probeTimer->start(wait);
  }
}

void BambuMqttClient::_firePendingProbe() {
  _stopTimer(_probeTimer);
  if (devMode.probeSent()) return;
  if (devMode.developerMode.has_value() && !devMode.rechecking()) return;
  if (!isConnected()) return;
  const QString id = _nextSequenceId();
  appLog().mqtt(_mqttLogLabel() + QStringLiteral(" probing Developer Mode via ams_filament_setting (seq=") + id +
                QStringLiteral(")"));
  publish(devMode.buildProbe(id, _probeSpool, Steady::now()));
}

void BambuMqttClient::_trackLocalPrintStart(const QString& state) {
  if (state == QStringLiteral("RUNNING") || state == QStringLiteral("PAUSE") || state == QStringLiteral("PREPARE") ||
      state == QStringLiteral("SLICING")) {
    if (!printStartedAt) printStartedAt = _clock.now();
  } else if (state == QStringLiteral("IDLE")) {
    printStartedAt.reset();
  }
}

// ---- report reading ---------------------------------------------------------------

std::optional<double> BambuMqttClient::_toDouble(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  const std::optional<QString> text = bambuValueText(value);
  if (!text) return std::nullopt;
  bool ok = false;
  const double d = text->trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

std::optional<qint64> roundedInt(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::llround(d));  // halves away from zero
}

}  // namespace

std::optional<qint64> BambuMqttClient::_toIntStatic(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<quint64>() > static_cast<quint64>(INT64_MAX)) return std::nullopt;
    return value.get<qint64>();
  }
  if (value.is_number_float()) return roundedInt(value.get<double>());
  const std::optional<QString> text = bambuValueText(value);
  if (!text) return std::nullopt;
  const QString t = text->trimmed();
  bool ok = false;
  qint64 parsed = 0;
  if (t.startsWith(QStringLiteral("0x")) || t.startsWith(QStringLiteral("0X"))) {
    parsed = t.mid(2).toLongLong(&ok, 16);
  } else {
    parsed = t.toLongLong(&ok, 10);
  }
  if (ok) return parsed;
  const double d = t.toDouble(&ok);
  if (ok) return roundedInt(d);
  return std::nullopt;
}

namespace {

// Snake-case key first, camel-case key when the first is absent or null.
const Json* field(const Json& section, const char* snake, const char* camel) {
  auto it = section.find(snake);
  if (it != section.end() && !it->is_null()) return &*it;
  it = section.find(camel);
  if (it != section.end() && !it->is_null()) return &*it;
  return nullptr;
}

std::optional<double> realField(const Json& section, const char* snake, const char* camel) {
  const Json* v = field(section, snake, camel);
  return v ? BambuMqttClient::_toDouble(*v) : std::nullopt;
}

std::optional<qint64> intField(const Json& section, const char* snake, const char* camel) {
  const Json* v = field(section, snake, camel);
  return v ? BambuMqttClient::_toIntStatic(*v) : std::nullopt;
}

std::optional<QString> textField(const Json& section, const char* snake, const char* camel) {
  const Json* v = field(section, snake, camel);
  return v ? bambuValueText(*v) : std::nullopt;
}

}  // namespace

std::optional<qint64> BambuMqttClient::_elapsedFromMqtt(const Json& section, const Clock& clock) {
  for (const char* key : {"print_time", "printTime", "mc_print_time"}) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) continue;
    const std::optional<qint64> seconds = _toIntStatic(*it);
    if (seconds && *seconds > 0) return seconds;
    break;
  }
  const std::optional<qint64> start = intField(section, "gcode_start_time", "gcodeStartTime");
  if (start && *start > 0) {
    const qint64 now = clock.nowMs() / 1000;
    if (now - *start > 0) return now - *start;
  }
  return std::nullopt;
}

bool BambuMqttClient::_hasTelemetryKeys(const Json& map) {
  if (!map.is_object()) return false;
  for (const char* key : {"nozzle_temper", "nozzleTemper", "bed_temper", "bedTemper", "gcode_state", "gcodeState",
                          "mc_percent", "mcPercent", "chamber_temper", "chamberTemper"}) {
    if (map.contains(key)) return true;
  }
  return false;
}

std::vector<Json> BambuMqttClient::_parseAmsTrays(const Json& value) {
  std::vector<Json> trays;
  if (!value.is_object()) return trays;
  auto units = value.find("ams");
  if (units != value.end() && units->is_array()) {
    for (const Json& unit : *units) {
      if (!unit.is_object()) continue;
      auto list = unit.find("tray");
      if (list == unit.end() || !list->is_array()) continue;
      for (const Json& tray : *list) {
        if (tray.is_object()) trays.push_back(tray);
      }
    }
  }
  auto own = value.find("tray");
  if (own != value.end() && own->is_array()) {
    for (const Json& tray : *own) {
      if (tray.is_object()) trays.push_back(tray);
    }
  }
  return trays;
}

std::optional<Json> BambuMqttClient::_parseExternalTray(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<QString> type =
      value.contains("tray_type") ? bambuValueText(value["tray_type"]) : bambuValueText(value.value("type", Json()));
  if (!type || type->isEmpty() || type->compare(QStringLiteral("empty"), Qt::CaseInsensitive) == 0) {
    return std::nullopt;
  }
  Json copy = value;
  copy["__external"] = true;
  return copy;
}

std::optional<Json> BambuMqttClient::_cloneAmsRoot(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return Json(value);  // a deep copy
}

std::optional<BambuPrinterSnapshot> BambuMqttClient::_parseSnapshot(const Json& report, const Clock& clock) {
  auto printIt = report.find("print");
  const bool hasPrint = printIt != report.end();
  if (hasPrint && !printIt->is_object()) throw StateError(QStringLiteral("\"print\" is not an object"));
  if (!hasPrint && !report.contains("ams") && !_hasTelemetryKeys(report)) return std::nullopt;
  const Json& section = hasPrint ? *printIt : report;

  BambuPrinterSnapshot s;
  s.hasChamber = section.contains("chamber_temper") || section.contains("chamberTemper") ||
                 section.contains("chamber_target_temper") || section.contains("chamberTargetTemper");
  if (const Json* state = field(section, "gcode_state", "gcodeState")) {
    s.gcodeState = bambuValueText(*state).value_or(QString());
  } else if (section.contains("gcode_state") || section.contains("gcodeState")) {
    s.gcodeState = QStringLiteral("IDLE");
  }
  s.nozzleTemp = realField(section, "nozzle_temper", "nozzleTemper");
  s.nozzleTargetTemp = realField(section, "nozzle_target_temper", "nozzleTargetTemper");
  s.bedTemp = realField(section, "bed_temper", "bedTemper");
  s.bedTargetTemp = realField(section, "bed_target_temper", "bedTargetTemper");
  if (s.hasChamber) {
    s.chamberTemp = realField(section, "chamber_temper", "chamberTemper");
    s.chamberTargetTemp = realField(section, "chamber_target_temper", "chamberTargetTemper");
  }
  s.percent = realField(section, "mc_percent", "mcPercent");
  s.remainingMinutes = intField(section, "mc_remaining_time", "mcRemainingTime");
  s.printTime = _elapsedFromMqtt(section, clock);
  s.gcodeStartTime = intField(section, "gcode_start_time", "gcodeStartTime");
  s.filamentUsed = intField(section, "filament_used", "filamentUsed");
  s.subtaskName = textField(section, "subtask_name", "subtaskName");
  s.subtaskId = textField(section, "subtask_id", "subtaskId");
  s.taskId = textField(section, "task_id", "taskId");
  s.printError = intField(section, "print_error", "printError");
  auto hms = section.find("hms");
  if (hms != section.end() && hms->is_array()) s.hmsCount = static_cast<qint64>(hms->size());

  auto homeFlag = section.find("home_flag");
  if (homeFlag != section.end()) {
    s.doorReported = true;
    const qint64 flags = _toIntStatic(*homeFlag).value_or(0);
    s.doorOpen = (flags & 0x800000) != 0;
  }

  const Json* ams = nullptr;
  if (auto top = report.find("ams"); top != report.end()) {
    ams = &*top;
  } else if (auto inner = section.find("ams"); inner != section.end()) {
    ams = &*inner;
  }
  if (ams) s.trays = _parseAmsTrays(*ams);
  const Json* spool = nullptr;
  if (auto inner = section.find("vt_tray"); inner != section.end()) {
    spool = &*inner;
  } else if (auto top = report.find("vt_tray"); top != report.end()) {
    spool = &*top;
  }
  if (spool) {
    if (std::optional<Json> external = _parseExternalTray(*spool)) s.trays.push_back(std::move(*external));
  }
  if (ams) s.amsRoot = _cloneAmsRoot(*ams);
  return s;
}
