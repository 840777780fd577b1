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
      _devMode(timings.devMode),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _clock(clock),
      _mapper(clock),
      _reconnectDelay(timings.reconnectInitial),
      _failedOpenDelay(timings.reconnectInitial),
      _lastMessageAt(Steady::now()),
      _sessionStartedAt(Steady::now()) {}

BambuMqttClient::~BambuMqttClient() {
  _closed = true;
  QObject::disconnect(_subscription);
  if (_link) QObject::disconnect(_link, nullptr, this, nullptr);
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

bool BambuMqttClient::isConnected() const { return _link && _link->isConnected(); }

// ---- link -----------------------------------------------------------------------

QCoro::Task<> BambuMqttClient::connect() {
  _closed = false;
  _stopTimer(_reconnectTimer);
  _reconnectDelay = _timings.reconnectInitial;
  _failedOpenDelay = _timings.reconnectInitial;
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
  _link = session;

  _messageCount = 0;
  _stopTimer(_probeTimer);
  if (reconnect) {
    _devMode.recheck();
  } else {
    _devMode.reset();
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
    ++_messageCount;
    _lastMessageAt = Steady::now();
    handleReportPayload(message.payload);
  });
  QObject::connect(raw, &MqttClient::disconnected, this, [this, raw] { _onConnectionLost(raw); });

  co_await _setupSession(session);
  ensureAlive(self);
  if (_link != session) {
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
  QPointer<MqttClient> session = _link;
  _link = nullptr;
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
  if (!_link || !_link->isConnected()) return;
  // UTF-8, so file and job names outside Latin-1 reach the printer intact.
  _link->publish(commandTopic(), json::bytes(command), 1, false);
}

void BambuMqttClient::_checkStale(MqttClient* session) {
  if (_closed || session != _link.data() || _messageCount == 0) return;
  const auto silence = Steady::now() - _lastMessageAt;
  if (silence < _timings.staleAfter) return;
  appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT connected but no report from ") + host +
                QStringLiteral(" for ") +
                QString::number(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) +
                QStringLiteral("s — forcing reconnect"));
  runDetached(_teardownClient());
  _scheduleReconnect();
  _linkChanged(false);
}

void BambuMqttClient::_onConnectionLost(MqttClient* session) {
  if (_closed || session != _link.data()) return;
  appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT connection to ") + host +
                QStringLiteral(" lost — reconnecting"));
  if (session->endedByProtocolError() && !_reconnectTimer) {
    _reconnectDelay = _failedOpenDelay;
    appLog().warn(_mqttLogLabel() + QStringLiteral(" MQTT broke the protocol (") + session->disconnectReason() +
                  QStringLiteral(") — reconnecting in ") +
                  QString::number(std::chrono::duration_cast<std::chrono::seconds>(_reconnectDelay).count()) +
                  QStringLiteral("s"));
  }
  _scheduleReconnect();
  _linkChanged(false);
}

void BambuMqttClient::_linkChanged(bool up) {
  if (_callbacks.onLinkChanged) _callbacks.onLinkChanged(up);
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
  // Set before the session opens: the printer may break it while it is being set up.
  _failedOpenDelay = std::min(usedDelay * 2, _timings.reconnectMax);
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
    _linkChanged(true);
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
  if (rejected == _accessCodeRejected) return;
  _accessCodeRejected = rejected;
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
    const std::optional<Json> report =
        bambuParseReport(payload, [this] { return _mqttLogLabel() + QStringLiteral(" MQTT"); });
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
  if (_rack.update(report)) {
    const QString label = _mqttLogLabel();
    _rackLog.write(label,
                   label + QStringLiteral(" nozzle rack src_id=") + logfmt::optional(_rack.srcId) +
                       QStringLiteral(" tar_id=") + logfmt::optional(_rack.tarId),
                   [](const QString& line) { appLog().debug(line); });
  }
  std::optional<BambuPrinterSnapshot> parsed = BambuPrinterSnapshot::fromReport(report, _clock);
  if (!parsed) return;
  if (_lastSnapshot) {
    _lastSnapshot = std::move(*_lastSnapshot).merge(std::move(*parsed));
  } else {
    _lastSnapshot = std::move(parsed);
  }

  const QString state = _lastSnapshot->gcodeState.toUpper();
  _trackLocalPrintStart(state);
  if (state != _lastLoggedState) {
    _lastLoggedState = state;
    const BambuPrinterSnapshot& s = *_lastSnapshot;
    auto temp = [](const std::optional<double>& t) {
      return t ? QString::number(*t, 'f', 2) : QStringLiteral("?");
    };
    const std::optional<qint64> elapsed = BambuStatusMapper::elapsedSeconds(s, _printStartedAt, _clock);
    const QString label = _mqttLogLabel();
    _stateLog.write(label,
                    label + QStringLiteral(" gcode_state=") + state + QStringLiteral(" nozzle=") + temp(s.nozzleTemp) +
                        QStringLiteral(" bed=") + temp(s.bedTemp) + QStringLiteral(" progress=") +
                        QString::number(s.percent ? std::llround(*s.percent) : 0) + QStringLiteral("% remain=") +
                        (s.remainingMinutes ? QString::number(*s.remainingMinutes) : QStringLiteral("?")) +
                        QStringLiteral("m elapsed=") + (elapsed ? QString::number(*elapsed) : QStringLiteral("?")) +
                        QStringLiteral("s"),
                    [](const QString& line) { appLog().mqtt(line); });
    _syncTerminalStateRefresh(state);
  }
  if (_callbacks.onSnapshot) _callbacks.onSnapshot(*_lastSnapshot);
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
  _devMode.checkProbeTimeout(Steady::now());
  if (_devMode.onReport(report)) {
    if (_devMode.developerMode == false) {
      appLog().warn(_mqttLogLabel() + QStringLiteral(" Developer Mode is OFF (") + _devMode.reason +
                    QStringLiteral(") — the printer refuses control commands, so cloud prints will not start. "
                                   "On the printer: Settings → Network → LAN Only Mode → Developer Mode, "
                                   "restart it, then re-enter the new access code in Bridge."));
    } else {
      appLog().mqtt(_mqttLogLabel() + QStringLiteral(" developer_mode=") +
                    (_devMode.developerMode ? QStringLiteral("on") : QStringLiteral("unknown")) + QStringLiteral(" (") +
                    _devMode.reason + QStringLiteral(")"));
    }
    QPointer<BambuMqttClient> self(this);
    if (_callbacks.onDeveloperModeChanged) _callbacks.onDeveloperModeChanged(_devMode.developerMode);
    if (!self) return;
  }
  if (_devMode.shouldProbe(report) && !_probeTimer) {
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
  if (_devMode.probeSent()) return;
  if (_devMode.developerMode.has_value() && !_devMode.rechecking()) return;
  if (!isConnected()) return;
  const QString id = _nextSequenceId();
  appLog().mqtt(_mqttLogLabel() + QStringLiteral(" probing Developer Mode via ams_filament_setting (seq=") + id +
                QStringLiteral(")"));
  publish(_devMode.buildProbe(id, _probeSpool, Steady::now()));
}

void BambuMqttClient::_trackLocalPrintStart(const QString& state) {
  if (state == QStringLiteral("RUNNING") || state == QStringLiteral("PAUSE") || state == QStringLiteral("PREPARE") ||
      state == QStringLiteral("SLICING")) {
    if (!_printStartedAt) _printStartedAt = _clock.now();
  } else if (state == QStringLiteral("IDLE")) {
    _printStartedAt.reset();
  }
}
