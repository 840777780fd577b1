#include "printers/elegoo/elegoo_sdcp_client.h"

#include <QUrl>
#include <QUuid>
#include <QWebSocket>

#include "core/log_format.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_http_io.h"
#include "printers/print_job_values.h"

using sdcp::member;

namespace {

QString logText(const Json* value) { return value ? logfmt::value(*value) : QStringLiteral("null"); }

QString numberOrNull(std::optional<qint64> value) { return value ? QString::number(*value) : QStringLiteral("null"); }

// Close codes of a link ended over what was sent on it (by either side): broken
// framing, a kind of data not taken, text that is no UTF-8, a frame over the limit.
bool isProtocolClose(QWebSocketProtocol::CloseCode code) {
  return code == QWebSocketProtocol::CloseCodeProtocolError || code == QWebSocketProtocol::CloseCodeDatatypeNotSupported ||
         code == QWebSocketProtocol::CloseCodeWrongDatatype || code == QWebSocketProtocol::CloseCodeTooMuchData;
}

}  // namespace

ElegooSdcpClient::ElegooSdcpClient(QString host, int port, Callbacks callbacks, Timings timings, const Clock& clock)
    : _host(std::move(host)),
      _port(port),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _clock(&clock),
      _reconnectDelay(timings.reconnectFirst),
      _failedOpenDelay(timings.reconnectFirst) {
  _reconnectTimer.setSingleShot(true);
  _connectTimer.setSingleShot(true);
  // A coarse timer may fire up to 5 % early; the back-off and the limit are exact.
  _reconnectTimer.setTimerType(Qt::PreciseTimer);
  _connectTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&_keepAliveTimer, &QTimer::timeout, this, [this] { _keepAlive(); });
  QObject::connect(&_idlePollTimer, &QTimer::timeout, this, [this] { _idlePoll(); });
  QObject::connect(&_livenessTimer, &QTimer::timeout, this, [this] { _checkLiveness(); });
  QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] { _openSocket(); });
  QObject::connect(&_connectTimer, &QTimer::timeout, this, [this] {
    if (_pending) _onOpenFailed(_pending, QStringLiteral("timed out after ") + elegoo_io::spanText(_timings.connect));
  });
}

ElegooSdcpClient::~ElegooSdcpClient() {
  _stopped = true;
  // A connect still waiting for its attempt resumes and finds the client gone.
  if (_attempt && !_attempt->done) _attempt->finish();
}

QString ElegooSdcpClient::_label() const {
  if (_callbacks.label) {
    const QString label = _callbacks.label();
    if (!label.isEmpty()) return label;
  }
  return QStringLiteral("pending");
}

QString ElegooSdcpClient::url() const {
  return QStringLiteral("ws://") + _host + QLatin1Char(':') + QString::number(_port) + QStringLiteral("/websocket");
}

void ElegooSdcpClient::_notify(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

// ---------------------------------------------------------------- connection

QCoro::Task<> ElegooSdcpClient::connect() {
  _stopped = false;
  _livenessTimer.start(_timings.liveness);
  if (!_socket && !_connecting) _openSocket();
  std::shared_ptr<async_detail::Completion> attempt = _attempt;
  if (_connecting && attempt && !attempt->done) {
    co_await async_detail::untilDone(attempt.get());
  }
}

QCoro::Task<> ElegooSdcpClient::disconnect() {
  _stopped = true;
  _reconnectTimer.stop();
  _livenessTimer.stop();
  if (_socket) sendCommand(64);
  _teardownSocket(true);
  co_return;
}

void ElegooSdcpClient::_openSocket() {
  if (_stopped || _socket || _connecting) return;
  _connecting = true;
  _attempt = std::make_shared<async_detail::Completion>();
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  // A printer's messages are small; Qt would otherwise buffer whatever length a frame
  // announces. A larger one closes the link, which then reconnects.
  socket->setMaxAllowedIncomingFrameSize(maxIncomingMessage);
  socket->setMaxAllowedIncomingMessageSize(maxIncomingMessage);
  socket->setReadBufferSize(socketReadBuffer);
  _pending = socket;
  QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { _onOpened(socket); });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket](QAbstractSocket::SocketError) { _onOpenFailed(socket, socket->errorString()); });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    _onOpenFailed(socket, QStringLiteral("closed before the handshake ended"));
  });
  _connectTimer.start(_timings.connect);
  socket->open(QUrl(url()));
}

void ElegooSdcpClient::_finishAttempt() {
  _connecting = false;
  std::shared_ptr<async_detail::Completion> attempt = std::move(_attempt);
  _attempt.reset();
  if (attempt && !attempt->done) attempt->finish();
}

void ElegooSdcpClient::_onOpenFailed(QWebSocket* socket, const QString& error) {
  if (socket != _pending) return;
  _pending = nullptr;
  _connectTimer.stop();
  QObject::disconnect(socket, nullptr, this, nullptr);
  // A socket that would open after its time ran out is closed now.
  socket->abort();
  socket->deleteLater();
  if (!_stopped) appLog().warn(QStringLiteral("Elegoo SDCP connect failed ") + _label() + QStringLiteral(": ") + error);
  _scheduleReconnect();
  _finishAttempt();
}

void ElegooSdcpClient::_onOpened(QWebSocket* socket) {
  if (socket != _pending) return;
  _pending = nullptr;
  _connectTimer.stop();
  QObject::disconnect(socket, nullptr, this, nullptr);
  if (_stopped) {
    socket->abort();
    socket->deleteLater();
    _finishAttempt();
    return;
  }
  _socket = socket;
  _connectedAt = std::chrono::steady_clock::now();
  _failedOpenDelay = _reconnectDelay;
  _reconnectDelay = _timings.reconnectFirst;
  appLog().info(QStringLiteral("Elegoo SDCP connected ") + _label() + QStringLiteral(" (") + url() +
                QStringLiteral(")"));
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { _onText(text); });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray&) { _onFrameArrived(); });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    _onDisconnected(QStringLiteral("closed (") + QString::number(socket->closeCode()) + QStringLiteral(")"),
                    isProtocolClose(socket->closeCode()));
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket](QAbstractSocket::SocketError error) {
                     // The printer ending the connection is reported as an error before the
                     // end itself; it is an end all the same.
                     if (error == QAbstractSocket::RemoteHostClosedError) {
                       _onDisconnected(QStringLiteral("closed (") + QString::number(socket->closeCode()) +
                                           QStringLiteral(")"),
                                       isProtocolClose(socket->closeCode()));
                     } else {
                       _onDisconnected(QStringLiteral("error: ") + socket->errorString());
                     }
                   });
  _keepAliveTimer.start(_timings.keepAlive);
  _idlePollTimer.start(_timings.idlePoll);
  sendCommand(1);
  sendCommand(0);
  sendCommand(386, Json{{"Enable", 1}});
  _finishAttempt();
}

void ElegooSdcpClient::_onDisconnected(const QString& reason, bool protocolError) {
  if (_stopped) return;
  appLog().warn(QStringLiteral("Elegoo SDCP disconnected ") + _label() + QStringLiteral(" — ") + reason);
  _teardownSocket();
  if (protocolError) {
    _reconnectDelay = _failedOpenDelay;
    appLog().warn(QStringLiteral("Elegoo SDCP ") + _label() + QStringLiteral(" broke the protocol — reconnecting in ") +
                  elegoo_io::spanText(_reconnectDelay));
  }
  _scheduleReconnect();
}

void ElegooSdcpClient::_teardownSocket(bool graceful) {
  _keepAliveTimer.stop();
  _idlePollTimer.stop();
  QWebSocket* socket = _socket;
  _socket = nullptr;
  _connectedAt.reset();
  if (!socket) return;
  QObject::disconnect(socket, nullptr, this, nullptr);
  if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
    // The last texts and the close frame reach the printer before the socket goes.
    socket->flush();
    socket->close();
    socket->flush();
  }
  socket->abort();
  socket->deleteLater();
}

void ElegooSdcpClient::_scheduleReconnect() {
  if (_stopped) return;
  _reconnectTimer.start(_reconnectDelay);
  _reconnectDelay = std::min(_reconnectDelay * 2, _timings.reconnectCap);
}

void ElegooSdcpClient::_keepAlive() {
  if (!_socket) return;
  const QString ping = QStringLiteral("ping");
  if (_socket->sendTextMessage(ping) <= 0) {
    _onDisconnected(QStringLiteral("keepalive failed: ") + _socket->errorString());
  }
}

void ElegooSdcpClient::_idlePoll() {
  if (!_socket) return;
  if (_lastSnapshot && _lastSnapshot->printStatus == 13) return;
  sendCommand(0);
}

void ElegooSdcpClient::_checkLiveness() {
  if (_stopped) return;
  if (_socket && _connectedAt) {
    const auto reference = _lastFrame ? std::max(*_lastFrame, *_connectedAt) : *_connectedAt;
    const auto silent = std::chrono::steady_clock::now() - reference;
    if (silent >= _timings.silence) {
      _onDisconnected(QStringLiteral("no reply for ") +
                      QString::number(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) +
                      QStringLiteral("s"));
    }
  }
  _updateReachable();
}

bool ElegooSdcpClient::isLanConnected() const {
  return _lastFrame && std::chrono::steady_clock::now() - *_lastFrame < _timings.reachable;
}

void ElegooSdcpClient::_updateReachable() {
  if (_stopped) return;
  const bool reachable = isLanConnected();
  if (reachable == _lastReportedReachable) return;
  _lastReportedReachable = reachable;
  if (!reachable) {
    appLog().warn(QStringLiteral("Elegoo ") + _label() + QStringLiteral(" offline — no frame for ") +
                  QString::number(std::chrono::duration_cast<std::chrono::minutes>(_timings.reachable).count()) +
                  QStringLiteral("m"));
  }
  _notify([this, reachable] {
    if (_callbacks.onReachable) _callbacks.onReachable(reachable);
  });
}

// ---------------------------------------------------------------- sending

bool ElegooSdcpClient::sendCommand(int cmd, Json data) {
  if (!_socket) {
    appLog().warn(QStringLiteral("Elegoo ") + _label() + QStringLiteral(" Cmd ") + QString::number(cmd) +
                  QStringLiteral(" dropped — not connected"));
    return false;
  }
  Json inner = Json::object();
  inner["Cmd"] = cmd;
  inner["Data"] = data.is_null() ? Json::object() : std::move(data);
  inner["RequestID"] = json::str(QUuid::createUuid().toString(QUuid::Id128));
  inner["MainboardID"] = "";
  inner["TimeStamp"] = _clock->nowMs();
  inner["From"] = 0;
  Json envelope = Json::object();
  envelope["Id"] = "";
  envelope["Data"] = std::move(inner);
  if (_socket->sendTextMessage(QString::fromUtf8(json::bytes(envelope))) <= 0) {
    _onDisconnected(QStringLiteral("send failed: ") + _socket->errorString());
    return false;
  }
  return true;
}

bool ElegooSdcpClient::startPrint(const QString& path) {
  Json data = Json::object();
  data["Filename"] = json::str(path);
  data["StartLayer"] = 0;
  data["Calibration_switch"] = 0;
  data["PrintPlatformType"] = 0;
  data["Tlp_Switch"] = 0;
  return sendCommand(128, std::move(data));
}

bool ElegooSdcpClient::setTimelapse(bool enable) { return sendCommand(387, Json{{"Enable", enable ? 1 : 0}}); }

// ---------------------------------------------------------------- frames

void ElegooSdcpClient::_onFrameArrived() {
  _lastFrame = std::chrono::steady_clock::now();
  _lastFrameAt = _clock->nowDateTime();
  _updateReachable();
}

void ElegooSdcpClient::_onText(const QString& text) {
  try {
    _onFrameArrived();
    if (text == QStringLiteral("pong")) return;
    const std::optional<Json> frame = json::tryParse(text.toUtf8(), QStringLiteral("Elegoo ") + _label());
    if (!frame || !frame->is_object()) return;
    if (const std::optional<qint64> stamp = sdcp::intOf(member(*frame, "TimeStamp")); stamp && *stamp > 0) {
      _printerClock = stamp;
    }
    if (const Json* status = member(*frame, "Status"); status && status->is_object()) {
      _handleStatus(*status);
      return;
    }
    if (const Json* attributes = member(*frame, "Attributes"); attributes && attributes->is_object()) {
      _handleAttributes(*attributes);
      return;
    }
    const Json* data = member(*frame, "Data");
    if (!data || !data->is_object()) return;
    const Json* payload = member(*data, "Data");
    const Json* topicValue = member(*frame, "Topic");
    const QString topic =
        topicValue && topicValue->is_string() ? json::qstr(topicValue->get<std::string>()) : QString();
    const QString prefix = QStringLiteral("Elegoo ") + _label();
    if (topic.startsWith(QStringLiteral("sdcp/error/"))) {
      _errorLog.write(prefix,
                      prefix + QStringLiteral(" error frame ErrorCode=") +
                          logText(payload ? member(*payload, "ErrorCode") : nullptr),
                      [](const QString& line) { appLog().error(line); });
    } else if (topic.startsWith(QStringLiteral("sdcp/notice/"))) {
      _noticeLog.write(prefix,
                       prefix + QStringLiteral(" notice: ") + logText(payload ? member(*payload, "Message") : nullptr),
                       [](const QString& line) { appLog().info(line); });
    } else if (topic.startsWith(QStringLiteral("sdcp/response/"))) {
      const Json* cmd = member(*data, "Cmd");
      const Json* ack = payload ? member(*payload, "Ack") : nullptr;
      if (!ack || ack->is_null() || sdcp::intOf(ack) == 0) {
        _ackLog.write(prefix, prefix + QStringLiteral(" Cmd ") + logText(cmd) + QStringLiteral(" ack"),
                      [](const QString& line) { appLog().debug(line); });
      } else {
        _refusalLog.write(prefix,
                        prefix + QStringLiteral(" Cmd ") + logText(cmd) + QStringLiteral(" returned Ack=") +
                            logText(ack),
                        [](const QString& line) { appLog().warn(line); });
      }
      if (payload && payload->is_object()) _handleHistoryResponse(sdcp::intOf(cmd), *payload);
    }
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

void ElegooSdcpClient::_handleStatus(const Json& status) {
  const ElegooPrinterSnapshot snapshot = ElegooPrinterSnapshot::fromStatus(status);
  const std::optional<qint64> print = snapshot.printStatus;
  if (print == 9 && !_witnessed && !_probeResult && !_probeInFlight) {
    _probeInFlight = true;
    sendCommand(320);
  }
  if (print == 13) {
    _witnessed = true;
    _acknowledged = false;
    _probeResult.reset();
    _probeInFlight = false;
  }
  // A print seen running that idles without reaching "completed" was stopped.
  if (print == 13) {
    _printRunning = true;
    _stoppedBeforeCompletion = false;
  } else if (print == 9) {
    _printRunning = false;
    _stoppedBeforeCompletion = false;
  } else if (_printRunning && ElegooStatusMapper::statusCode(snapshot) == CloudStatus::idle) {
    _printRunning = false;
    _stoppedBeforeCompletion = true;
  }
  _lastSnapshot = snapshot;
  _notify([this, snapshot] {
    if (_callbacks.onSnapshot) _callbacks.onSnapshot(snapshot);
  });
}

void ElegooSdcpClient::_handleAttributes(const Json& attributes) {
  if (const std::optional<QString> name = sdcp::textOf(member(attributes, "MachineName")); name && name != _machineName) {
    _machineName = name;
    _notify([this, name] {
      if (_callbacks.onMachineName) _callbacks.onMachineName(*name);
    });
  }
  if (const std::optional<qint64> camera = sdcp::intOf(member(attributes, "CameraStatus"))) _cameraStatus = camera;
  if (const std::optional<QString> version = sdcp::textOf(member(attributes, "FirmwareVersion"));
      version && version != _firmwareVersion) {
    _firmwareVersion = version;
    _notify([this, version] {
      if (_callbacks.onFirmware) _callbacks.onFirmware(*version);
    });
  }
}

// ---------------------------------------------------------------- completion

void ElegooSdcpClient::_handleHistoryResponse(std::optional<qint64> cmd, const Json& payload) {
  if (!_probeInFlight) return;
  if (cmd == 320) {
    const Json* history = member(payload, "HistoryData");
    if (history && history->is_array() && !history->empty()) {
      const Json& first = history->front();
      const QString id = first.is_string() ? json::qstr(first.get<std::string>()) : jobvalue::text(first);
      sendCommand(321, Json{{"Id", Json::array({json::str(id)})}});
    } else {
      _finishHistoryProbe(false, QStringLiteral("no history records"));
    }
  } else if (cmd == 321) {
    const Json* details = member(payload, "HistoryDetailList");
    if (details && details->is_array() && !details->empty()) {
      const Json& first = details->front();
      if (!first.is_object()) {
        _finishHistoryProbe(false, QStringLiteral("unreadable task detail"));
        return;
      }
      const std::optional<qint64> taskStatus = sdcp::intOf(member(first, "TaskStatus"));
      const std::optional<qint64> endTime = sdcp::intOf(member(first, "EndTime"));
      _finishHistoryProbe(isCompletionRecent(taskStatus, endTime, _printerClock, *_clock),
                          QStringLiteral("TaskStatus=") + numberOrNull(taskStatus) + QStringLiteral(" EndTime=") +
                              numberOrNull(endTime) + QStringLiteral(" printerNow=") +
                              (_printerClock ? QString::number(*_printerClock) : QStringLiteral("?")));
    } else {
      _finishHistoryProbe(false, QStringLiteral("no task detail"));
    }
  }
}

void ElegooSdcpClient::_finishHistoryProbe(bool recent, const QString& reason) {
  _probeInFlight = false;
  _probeResult = recent;
  appLog().info(QStringLiteral("Elegoo ") + _label() + QStringLiteral(" unwitnessed completion treated as ") +
                (recent ? QStringLiteral("awaiting operator") : QStringLiteral("stale")) + QStringLiteral(" — ") +
                reason);
  if (_lastSnapshot) {
    const ElegooPrinterSnapshot snapshot = *_lastSnapshot;
    _notify([this, snapshot] {
      if (_callbacks.onSnapshot) _callbacks.onSnapshot(snapshot);
    });
  }
}

bool ElegooSdcpClient::isCompletionRecent(std::optional<qint64> taskStatus, std::optional<qint64> endTime,
                                          std::optional<qint64> printerNow, const Clock& clock) {
  if (taskStatus != 1 || !endTime || *endTime <= 0) return false;
  qint64 now = 0;
  if (printerNow && *printerNow > 0) {
    now = *printerNow;
  } else {
    now = clock.nowMs() / 1000;
  }
  const qint64 age = now - *endTime;
  return age < 0 || age <= recentCompletionSeconds;
}

std::optional<ElegooPrinterSnapshot> ElegooSdcpClient::effectiveSnapshot() const {
  if (!_lastSnapshot) return std::nullopt;
  if (_lastSnapshot->printStatus == 9 && (_acknowledged || (!_witnessed && _probeResult != true))) {
    return _lastSnapshot->withPrintStatus(0);
  }
  return _lastSnapshot;
}
