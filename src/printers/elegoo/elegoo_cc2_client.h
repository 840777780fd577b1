#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log_throttle.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/filament_slot_mapping.h"
#include "printers/mqtt_client.h"

// One reading of the Centauri Carbon 2's filament box (the "Canvas").
class ElegooCanvas {
 public:
  bool connected = false;
  // The trays of the first connected box, by tray id ascending (ids 0 to 3).
  QList<FilamentSlot> trays;

  // The reading of a printer without a box.
  static const ElegooCanvas& empty();

  // A reading from a reply's "result" object; none when the object is no box reading.
  static std::optional<ElegooCanvas> fromResult(const Json& result);
  // A value's text form, trimmed; none for null and for empty text.
  static std::optional<QString> _text(const Json& value);
  // "#RRGGBB" in upper case from "#rrggbb", "rrggbb" or "0xrrggbbaa"; none otherwise.
  static std::optional<QString> _color(const Json& value);

  bool operator==(const ElegooCanvas&) const = default;
};

// User texts of the printer's "error_code" values.
class ElegooCc2Error {
 public:
  static QString describe(const Json& code);
};

// Every duration of the Centauri Carbon 2 link; defaults are the link's real values.
struct ElegooCc2Timings {
  MqttClient::Timings mqtt;  // keep-alive 30 s, unanswered ping 90 s, CONNACK 5 s
  std::chrono::milliseconds registrationWait{10000};
  std::chrono::milliseconds pingInterval{10000};
  std::chrono::milliseconds pollInterval{20000};
  std::chrono::milliseconds reconnectInitial{2000};
  std::chrono::milliseconds reconnectMax{60000};
  // A printer counts as reachable this long after its last message.
  std::chrono::milliseconds reachableFor{180000};
  std::chrono::milliseconds startPrintWait{10000};
  std::chrono::milliseconds canvasWait{5000};
};

// The local MQTT link to one Centauri Carbon 2: login on the printer's own broker, API
// client registration, requests and replies, the pushed status merged into one tree,
// the filament box, model and firmware, completion tracking, keep-alive and polling,
// and reconnection with back-off.
class ElegooCc2Client : public QObject {
  Q_OBJECT
 public:
  using Timings = ElegooCc2Timings;

  struct Callbacks {
    // After every status update and every new filament-box reading.
    std::function<void(const ElegooCc2Snapshot&)> onSnapshot;
    std::function<void(const QString&)> onModelDetected;
    std::function<void(const QString&)> onFirmwareDetected;
    // With the new value of `isLanConnected` whenever it changes after the first
    // connect (whose owner reads the state itself).
    std::function<void(bool)> onReachableChanged;
  };

  static constexpr quint16 port = 1883;
  static inline const QString userName = QStringLiteral("elegoo");

  ElegooCc2Client(QString accessCode, QString host, std::function<QString()> label, QString serial,
                  Callbacks callbacks = {}, Timings timings = {}, const Clock& clock = Clock::system(),
                  QObject* parent = nullptr);
  ~ElegooCc2Client() override;

  // Opens a registered session. Also ends a pending or running reconnect. A refused
  // login fails with ElegooCc2AccessCodeRejected; a failed connect is retried by the
  // owner, never by the client.
  QCoro::Task<> connect();
  // Ends the link for good (until the next connect).
  QCoro::Task<> disconnect();

  bool isConnected() const;
  bool isLanConnected() const;
  std::optional<ElegooCc2Snapshot> effectiveSnapshot() const;

  // Publishes one request without waiting; false when nothing could be sent.
  bool request(int method, Json params = Json::object());
  // Publishes a request and gives the reply's "result" object.
  QCoro::Task<Json> requestAndWait(int method, Json params, std::chrono::milliseconds timeout);

  void requestStateRefresh() { request(1002); }
  void enableCamera() { request(1042, Json{{"enable", true}}); }
  // Job commands must reach the printer: they fail with "The printer is not connected"
  // unless the session is registered and the request went out.
  void pause() { _command(1021); }
  void stop() { _command(1022); }
  void resume() { _command(1023); }

  // The filament box, or none when the reply carries no reading.
  QCoro::Task<std::optional<ElegooCanvas>> readCanvas();
  // Asks the printer to print an uploaded file with the tool-to-tray map.
  QCoro::Task<> startPrint(QString fileName, QMap<int, int> slotMap);
  static Json startPrintParams(const QString& fileName, const QMap<int, int>& slotMap);

  void markCompletionAcknowledged();

  void handleMessage(const QString& topic, const Json& message);
  static std::optional<Json> extractStatus(const Json& message);
  static void mergeStatus(Json& target, const Json& part);
  // Far above what a printer reports; the merged status never holds more.
  static constexpr qint64 maxStatusValues = 10000;

  // Read by the adapter.
  std::optional<QString> firmwareVersion;
  bool accessCodeRejected = false;
  std::optional<ElegooCanvas> canvas;

  // Seen by tests.
  const QString host;
  const QString serial;
  QString clientId() const { return _clientId; }
  QString requestId() const { return _requestId; }
  qint64 nextId() const { return _nextId; }
  bool reconnectPending() const { return _reconnectTimer != nullptr; }
  std::chrono::milliseconds reconnectDelay() const { return _reconnectDelay; }
  const std::optional<ElegooCc2Snapshot>& lastSnapshot() const { return _lastSnapshot; }
  const Json& accumulated() const { return _accumulated; }
  MqttClient* mqtt() const { return _mqtt.data(); }
  QString requestTopic() const;
  QString responseTopic() const;
  QString statusTopic() const;
  QString registerTopic() const;
  QString registerResponseTopic() const;

 private:
  using Registration = async_detail::Outcome<void>;
  using Reply = async_detail::Outcome<Json>;

  QString _label() const;
  QString _genId(const QString& prefix) const;
  QCoro::Task<> _openSession(quint64 generation);
  QCoro::Task<> _teardown();
  void _checkCurrent(const QPointer<ElegooCc2Client>& self, quint64 generation) const;
  void _setAccessCodeRejected(bool rejected);
  bool _publish(const Json& message, const QString& topic = {});
  void _command(int method);
  void _onMessage(const MqttMessage& message);
  void _onConnectionLost(MqttClient* session);
  void _updateReachable();
  void _scheduleReconnect();
  QCoro::Task<> _reconnect(std::chrono::milliseconds usedDelay);
  void _handleReply(const Json& message, const Json& result);
  void _readAttributes(const Json& result);
  void _intake(const Json& message);
  Json _statusTree() const;
  void _logRawState();
  static void _stopTimer(std::unique_ptr<QTimer>& timer);

  const QString _accessCode;
  std::function<QString()> _labelOf;
  Callbacks _callbacks;
  Timings _timings;
  const Clock& _clock;

  QPointer<MqttClient> _mqtt;
  QString _clientId;
  QString _requestId;
  std::shared_ptr<Registration> _registration;
  qint64 _nextId = 1;
  QHash<qint64, std::shared_ptr<Reply>> _pending;
  // Start requests whose answer came too late: a late answer is worth a warning.
  QSet<qint64> _lateStarts;
  std::unique_ptr<QTimer> _pingTimer;
  std::unique_ptr<QTimer> _pollTimer;
  std::unique_ptr<QTimer> _reconnectTimer;
  // Off the link: fires when the last message gets too old to count as reachable.
  std::unique_ptr<QTimer> _reachableTimer;
  bool _lastReachable = true;
  std::chrono::milliseconds _reconnectDelay;
  // The delay a failure of the opening of the current session would have brought: a
  // session the printer breaks by protocol goes on from there, as after a failed
  // connect, instead of starting the back-off over.
  std::chrono::milliseconds _failedOpenDelay;
  bool _stopped = false;
  // Every session opening takes a new number; an older opening that resumes after a
  // newer one began gives up without touching the link.
  quint64 _generation = 0;

  Json _accumulated = Json::object();
  // The machine and print state of the previous session, shown until the printer
  // reports its machine state again: a partial push right after a reconnect must not
  // read as an idle printer.
  Json _carried = Json::object();
  std::optional<ElegooCc2Snapshot> _lastSnapshot;
  std::optional<Clock::TimePoint> _lastMessageAt;
  std::optional<QString> _model;
  bool _sawPrinting = false;
  bool _completionAcknowledged = false;
  bool _completionPending = false;
  std::optional<QString> _lastRawKey;
  // Lines a printer can repeat at will pass at a bounded rate, with a count of the rest.
  LogThrottle _rawLog{30, std::chrono::minutes(1), _clock};
  LogThrottle _replyErrorLog{10, std::chrono::minutes(1), _clock};
};
