#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log_throttle.h"
#include "printers/bambu/bambu_dev_mode.h"
#include "printers/bambu/bambu_mqtt_log.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "printers/mqtt_client.h"
#include "printers/printer_errors.h"

// What `startPrint` sends: the job file already on the printer's storage and its
// AMS / nozzle mapping.
struct BambuStartPrintArgs {
  QList<qint64> amsMapping;
  QList<Json> amsMapping2;  // {"ams_id", "slot_id", ...} per filament slot
  QString fileName;
  std::optional<QList<int>> nozzleMapping;
  int plateId = 1;
  QString subtaskName;
  bool useAms = false;
};

// Every duration of the Bambu link; defaults are the link's real values.
struct BambuMqttTimings {
  MqttClient::Timings mqtt;  // keep-alive 30 s, unanswered ping 90 s, CONNACK 5 s
  std::chrono::milliseconds reconnectInitial{2000};
  std::chrono::milliseconds reconnectMax{60000};
  std::chrono::milliseconds pushAllInterval{30000};
  std::chrono::milliseconds staleAfter{90000};  // checked every staleAfter / 3
  std::chrono::milliseconds terminalRefreshInterval{15000};
  std::chrono::milliseconds subscribeSettle{150};
  BambuDevModeDetector::Timings devMode;
  std::chrono::milliseconds startWatchInterval{500};
  int startWatchChecks = 240;
};

// The MQTT-over-TLS link to one Bambu Lab printer: login, report subscription, full
// status pushes, silence watch, reconnect with back-off, report merging, Developer
// Mode tracking and the printer commands.
class BambuMqttClient : public QObject {
  Q_OBJECT
 public:
  using Timings = BambuMqttTimings;

  struct Callbacks {
    std::function<std::optional<QString>()> logLabel;
    std::function<void(const BambuPrinterSnapshot&)> onSnapshot;
    std::function<void(const QString&)> onModelDetected;
    std::function<void(const QString&)> onFirmwareDetected;
    std::function<void(std::optional<bool>)> onDeveloperModeChanged;
    std::function<void(bool)> onAccessCodeRejectedChanged;
    // The link went down (lost, or dropped as silent) or came back by a reconnect. Not
    // called for the owner's own connect and disconnect.
    std::function<void(bool)> onLinkChanged;
  };

  static constexpr quint16 port = 8883;
  static inline const QString userName = QStringLiteral("bblp");

  BambuMqttClient(QString host, QString serial, QString accessCode, std::optional<QString> model,
                  Callbacks callbacks = {}, Timings timings = {}, const Clock& clock = Clock::system(),
                  QObject* parent = nullptr);
  ~BambuMqttClient() override;

  // Opens a session; a refused login fails with BambuAccessCodeRejected. A failed
  // connect is retried by the owner, never by the client.
  QCoro::Task<> connect();
  // Ends the link for good (until the next connect).
  QCoro::Task<> disconnect();
  bool isConnected() const;

  // Sends one command with QoS 1; dropped without a word while no session is up.
  void publish(const Json& command);

  // Handles one received payload as if it came from the report topic.
  void handleReportPayload(const QByteArray& payload);

  std::optional<qint64> liveRackNozzleId() const { return _rack.liveNozzleId(); }

  // Commands.
  QCoro::Task<> gcodeLine(const QString& gcode);
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  QCoro::Task<> stop();
  QCoro::Task<> amsUnloadFilament();
  QCoro::Task<> amsLoadFilament(int trayIndex);
  QCoro::Task<> amsControl(const QString& param);
  QCoro::Task<> setChamberLight(bool on);
  QCoro::Task<> enableTimelapse(bool on);
  QCoro::Task<> dismissTerminalState();
  QCoro::Task<> startPrint(BambuStartPrintArgs args);

  // The two cloud status maps from the last snapshot.
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const;

  const QString host;
  const QString serial;
  const QString accessCode;
  const std::optional<QString> model;

  // Reports received in this session.
  int messageCount() const { return _messageCount; }
  bool accessCodeRejected() const { return _accessCodeRejected; }
  // Every report so far merged into one state; none before the first.
  const std::optional<BambuPrinterSnapshot>& lastSnapshot() const { return _lastSnapshot; }
  // When the printer was first seen on the current job; none while it is idle.
  std::optional<Clock::TimePoint> printStartedAt() const { return _printStartedAt; }
  // The task id of the last print this client started.
  const std::optional<QString>& lastTaskId() const { return _lastTaskId; }
  const BambuDevModeDetector& devMode() const { return _devMode; }

  QString reportTopic() const { return QStringLiteral("device/") + serial + QStringLiteral("/report"); }
  QString commandTopic() const { return QStringLiteral("device/") + serial + QStringLiteral("/request"); }
  std::optional<QString> firmwareVersion() const { return _firmwareVersion; }
  bool closed() const { return _closed; }
  bool reconnectPending() const { return _reconnectTimer != nullptr; }
  std::chrono::milliseconds reconnectDelay() const { return _reconnectDelay; }
  const Timings& timings() const { return _timings; }

 private:
  using Steady = std::chrono::steady_clock;

  QString _mqttLogLabel() const;
  QString _nextSequenceId();
  QCoro::Task<> _openSession(bool reconnect = false);
  QCoro::Task<> _connectGuarded(QPointer<MqttClient> session);
  QCoro::Task<> _setupSession(QPointer<MqttClient> session);
  QCoro::Task<> _teardownClient();
  void _requestPushAll();
  void _checkStale(MqttClient* session);
  void _onConnectionLost(MqttClient* session);
  void _scheduleReconnect();
  QCoro::Task<> _reconnect(std::chrono::milliseconds usedDelay);
  void _syncTerminalStateRefresh(const QString& state);
  void _setAccessCodeRejected(bool rejected);
  void _linkChanged(bool up);
  void _handleReport(const Json& report);
  void _parseInfoModel(const Json& report);
  void _trackDeveloperMode(const Json& report);
  void _trackLocalPrintStart(const QString& state);
  void _firePendingProbe();
  QCoro::Task<> _watchPrintStart(QString fileName);
  static void _stopTimer(std::unique_ptr<QTimer>& timer);

  BambuDevModeDetector _devMode;
  Callbacks _callbacks;
  Timings _timings;
  const Clock& _clock;
  BambuMqttLogger _logger;
  BambuStatusMapper _mapper;
  bool _closed = false;
  QPointer<MqttClient> _link;
  int _messageCount = 0;
  bool _accessCodeRejected = false;
  std::optional<BambuPrinterSnapshot> _lastSnapshot;
  std::optional<Clock::TimePoint> _printStartedAt;
  std::optional<QString> _lastTaskId;
  BambuRackState _rack;
  std::unique_ptr<QTimer> _reconnectTimer;
  std::chrono::milliseconds _reconnectDelay;
  // The delay a failure of the opening of the current session would have brought: a
  // session the printer breaks by protocol goes on from there, as after a failed
  // connect, instead of starting the back-off over.
  std::chrono::milliseconds _failedOpenDelay;
  std::unique_ptr<QTimer> _pushAllTimer;
  std::unique_ptr<QTimer> _staleTimer;
  std::unique_ptr<QTimer> _terminalRefreshTimer;
  std::unique_ptr<QTimer> _probeTimer;
  Json _probeSpool;
  QMetaObject::Connection _subscription;
  Steady::time_point _lastMessageAt;
  Steady::time_point _sessionStartedAt;
  qint64 _sequence = 1000;
  std::optional<QString> _lastLoggedState;
  std::optional<QString> _firmwareVersion;
  // Lines a printer can repeat at will pass at a bounded rate, with a count of the rest.
  LogThrottle _stateLog{30, std::chrono::minutes(1), _clock};
  LogThrottle _rackLog{30, std::chrono::minutes(1), _clock};
};
