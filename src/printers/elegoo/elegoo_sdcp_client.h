#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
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
#include "printers/elegoo/elegoo_status_mapper.h"

class QWebSocket;

// Durations of the SDCP control connection.
struct ElegooSdcpTimings {
  // Opening the WebSocket (it has no limit of its own).
  std::chrono::milliseconds connect{10000};
  // The "ping" text.
  std::chrono::milliseconds keepAlive{5000};
  // Status requests while no print runs.
  std::chrono::milliseconds idlePoll{10000};
  // Silence and reachability are checked this often; a silent socket is dropped.
  std::chrono::milliseconds liveness{5000};
  std::chrono::milliseconds silence{30000};
  // Reconnect delays: the first, doubled after each attempt up to the cap.
  std::chrono::milliseconds reconnectFirst{2000};
  std::chrono::milliseconds reconnectCap{30000};
  // The printer counts as reachable this long after its last message.
  std::chrono::milliseconds reachable{std::chrono::minutes(8)};
};

// What the client reports to its owner. Every callback is optional.
struct ElegooSdcpCallbacks {
  // Names the printer in log lines; asked again for every line.
  std::function<QString()> label;
  // After every status frame and every completion-probe result.
  std::function<void(const ElegooPrinterSnapshot&)> onSnapshot;
  // When the machine name or the firmware version first arrives or changes.
  std::function<void(const QString&)> onMachineName;
  std::function<void(const QString&)> onFirmware;
  // When isLanConnected changes.
  std::function<void(bool)> onReachable;
};

// The SDCP control connection to one Centauri Carbon: JSON texts over a plain
// WebSocket on port 3030. It holds the connection (keep-alive, idle status polls,
// silence detection, reconnects with back-off), turns status frames into snapshots,
// keeps the printer's attributes and decides whether a finished print still waits for
// the operator to clear the plate. Nothing leaves it as an error.
class ElegooSdcpClient : public QObject {
  Q_OBJECT
 public:
  // The largest WebSocket message and frame taken from the printer (its largest
  // messages, task histories, are tens of kilobytes).
  static constexpr qint64 maxIncomingMessage = 1024 * 1024;
  // What the socket may hold ahead of the client: one frame of the largest size with
  // its head. A printer sending faster than its frames are handled is slowed by TCP
  // instead of filling memory.
  static constexpr qint64 socketReadBuffer = maxIncomingMessage + 14;
  using Timings = ElegooSdcpTimings;
  using Callbacks = ElegooSdcpCallbacks;

  // A completion this old or younger, in seconds, still waits for the operator.
  static constexpr qint64 recentCompletionSeconds = 43200;

  ElegooSdcpClient(QString host, int port, Callbacks callbacks, Timings timings = {},
                   const Clock& clock = Clock::system());
  ~ElegooSdcpClient() override;

  // Starts the liveness checks and, unless a socket is open or opening, an open
  // attempt; completes when that attempt ended, whatever its outcome. Never fails.
  QCoro::Task<> connect();
  // Leaves the session (Cmd 64) and closes the socket; nothing reconnects until the
  // next connect.
  QCoro::Task<> disconnect();

  // Sends one request. Without an open socket the request is dropped with a warning.
  // Returns whether it was sent; never fails.
  bool sendCommand(int cmd, Json data = Json::object());
  // The printer-side path of a stored file, as "/local/<name>".
  bool startPrint(const QString& path);
  bool pause() { return sendCommand(129); }
  bool stop() { return sendCommand(130); }
  bool resume() { return sendCommand(131); }
  bool requestStateRefresh() { return sendCommand(0); }
  bool setTimelapse(bool enable);

  // The operator cleared the plate after the last finished print.
  void markCompletionAcknowledged() { _acknowledged = true; }

  // The last snapshot with completion handling applied: a completion shows as
  // finished only while it waits for the operator, else as idle.
  std::optional<ElegooPrinterSnapshot> effectiveSnapshot() const;
  const std::optional<ElegooPrinterSnapshot>& lastSnapshot() const { return _lastSnapshot; }
  // A message arrived from the printer within the reachability window.
  bool isLanConnected() const;
  bool isConnected() const { return _socket != nullptr; }
  // A print seen running ended short of the completed status (stopped, cancelled,
  // lost): kept until the next print runs or completes.
  bool stoppedBeforeCompletion() const { return _stoppedBeforeCompletion; }
  std::optional<QDateTime> lastFrameAt() const { return _lastFrameAt; }
  std::optional<QString> firmwareVersion() const { return _firmwareVersion; }
  std::optional<QString> machineName() const { return _machineName; }
  std::optional<qint64> cameraStatus() const { return _cameraStatus; }
  QString url() const;

  // Whether a finished task is young enough to wait for the operator: task status 1,
  // an end time, and at most 12 hours between it and the printer's clock (this
  // computer's clock when the printer gave none). A negative age counts as recent.
  static bool isCompletionRecent(std::optional<qint64> taskStatus, std::optional<qint64> endTime,
                                 std::optional<qint64> printerNow, const Clock& clock = Clock::system());

 private:
  // Feeds text frames as the socket would (fuzz targets and benchmarks).
  friend struct SdcpClientFeed;
  QString _label() const;
  void _openSocket();
  void _onOpened(QWebSocket* socket);
  void _onOpenFailed(QWebSocket* socket, const QString& error);
  void _finishAttempt();
  void _onText(const QString& text);
  void _onFrameArrived();
  void _handleStatus(const Json& status);
  void _handleAttributes(const Json& attributes);
  void _handleHistoryResponse(std::optional<qint64> cmd, const Json& payload);
  void _finishHistoryProbe(bool recent, const QString& reason);
  void _keepAlive();
  void _idlePoll();
  void _checkLiveness();
  void _updateReachable();
  void _onDisconnected(const QString& reason, bool protocolError = false);
  void _teardownSocket(bool graceful = false);
  void _scheduleReconnect();
  // Runs an owner's callback; its failure is reported, never thrown into Qt.
  void _notify(const std::function<void()>& call);

  QString _host;
  int _port;
  Callbacks _callbacks;
  Timings _timings;
  const Clock* _clock;

  QWebSocket* _socket = nullptr;
  QWebSocket* _pending = nullptr;
  std::shared_ptr<async_detail::Completion> _attempt;
  QTimer _keepAliveTimer;
  QTimer _idlePollTimer;
  QTimer _livenessTimer;
  QTimer _reconnectTimer;
  QTimer _connectTimer;
  std::chrono::milliseconds _reconnectDelay;
  // The delay a failure of the attempt that opened the current socket would have
  // brought: a link the printer breaks by protocol goes on from there, as after a
  // failed connect, instead of starting the back-off over.
  std::chrono::milliseconds _failedOpenDelay;
  bool _stopped = false;
  bool _connecting = false;
  std::optional<std::chrono::steady_clock::time_point> _connectedAt;
  std::optional<std::chrono::steady_clock::time_point> _lastFrame;
  std::optional<QDateTime> _lastFrameAt;
  bool _lastReportedReachable = false;

  std::optional<ElegooPrinterSnapshot> _lastSnapshot;
  std::optional<QString> _firmwareVersion;
  std::optional<QString> _machineName;
  std::optional<qint64> _cameraStatus;
  std::optional<qint64> _printerClock;

  bool _witnessed = false;
  bool _acknowledged = false;
  std::optional<bool> _probeResult;
  bool _probeInFlight = false;
  bool _printRunning = false;
  bool _stoppedBeforeCompletion = false;

  // Lines a printer can repeat at will pass at a bounded rate, with a count of the rest.
  LogThrottle _errorLog{10, std::chrono::minutes(1), *_clock};
  LogThrottle _noticeLog{10, std::chrono::minutes(1), *_clock};
  LogThrottle _ackLog{30, std::chrono::minutes(1), *_clock};
  LogThrottle _refusalLog{10, std::chrono::minutes(1), *_clock};
};
