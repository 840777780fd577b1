#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/log_throttle.h"
#include "core/models.h"
#include "halcy/cloud_camera_uploader.h"
#include "halcy/cloud_client.h"
#include "halcy/halcy_cloud_hub.h"
#include "halcy/halcy_status_maps.h"
#include "halcy/rsa_key_pair_store.h"

class QTimer;

// What the printer's session gives the cloud client; the client reaches the session
// through these only.
using HalcySocketClientCallbacks = CloudClientCallbacks;

struct HalcySocketClientTimings {
  // How long "unregister" waits for the cloud's answer before the socket is closed.
  std::chrono::milliseconds unregisterAnswerWait{5000};
  // The status pair goes out this often during an active print, and otherwise.
  std::chrono::milliseconds statusActiveInterval{10000};
  std::chrono::milliseconds statusIdleInterval{30000};
  // The statusUpdate log line: checked this often; an unchanged one is written again
  // once this long has passed since the last line.
  std::chrono::milliseconds statusLogInterval{30000};
  std::chrono::milliseconds statusLogRepeatAfter{25000};
  // Sends on change: this many may go out back to back, then one per spacing; a change
  // that finds none free waits, and the send then carries the newest state.
  int statusChangeBurst = 10;
  std::chrono::milliseconds statusChangeSpacing{250};
  // Printing mode ends this long after the printer left its active print.
  std::chrono::milliseconds printingModeExpiry{300000};
  // After authentication the announcements wait (serial hash modulo this span) plus
  // their own delay, so that many printers do not announce at once.
  std::chrono::milliseconds announceJitterSpan{8000};
  std::chrono::milliseconds capabilitiesDelay{750};
  std::chrono::milliseconds customCommandListDelay{1500};
  std::chrono::milliseconds setVersionDelay{2000};
  std::chrono::milliseconds uploaderStartDelay{2500};
};

// What a client is built from besides its printer: the clock, the uploader factory
// (none: no snapshot uploads) and the writers of the status maps (tests give maps of
// any shape to see what the cloud rules make of them).
struct HalcySocketClientSeams {
  using StatusMapWriter = std::function<Json(const QString& serial, const CloudStatusFigures& figures)>;

  const Clock* clock = &Clock::system();
  CloudCameraUploaderFactory uploaderFactory;
  StatusMapWriter statusMap = &HalcyStatusMaps::status;
  StatusMapWriter statusUpdateMap = &HalcyStatusMaps::statusUpdate;
};

// The verdict on an incoming cloud print job.
enum class PrintDecision { accept, ignoreRepeat, refuseBusy };

// The cloud protocol of one printer, on that printer's hub and key pair: registering
// when the printer has no usable cloud serial, answering the welcome challenge with a
// signed hello, acting on the cloud's verdict, reporting status on a timer and on
// change, keeping the books of cloud print jobs, unregistering and disconnecting. The
// client never reconnects by itself; the session builds a new one to recover.
class HalcySocketClient : public QObject, public CloudClient {
  Q_OBJECT
 public:
  using Callbacks = HalcySocketClientCallbacks;
  using Timings = HalcySocketClientTimings;
  using Seams = HalcySocketClientSeams;

  HalcySocketClient(HalcyCloudHub* hub, PrinterConfigPtr config, std::shared_ptr<RsaKeyPairStore> keys,
                    bool cameraAvailable, Callbacks callbacks, Timings timings = {}, Seams seams = {},
                    QObject* parent = nullptr);
  // The printer the client reports on and whose family rules it follows (none: empty
  // status maps and the neutral rules), and the key of the plate last cleared on it.
  void setPrinter(std::weak_ptr<CloudStatusSource> printer, std::optional<QString> clearedPlateKey = std::nullopt) {
    _printer = std::move(printer);
    _clearedPlateKey = std::move(clearedPlateKey);
  }
  ~HalcySocketClient() override;

  // From no connection to authenticated, or to a reported refusal.
  QCoro::Task<> connect() override;
  // Stops everything of this client and closes the hub.
  QCoro::Task<> disconnect() override { return disconnect(true); }
  // Stops everything of this client; with `disposeHub` also closes the hub.
  QCoro::Task<> disconnect(bool disposeHub);
  // Tells the cloud to forget the printer, disconnects, deletes the key pair and
  // clears the registration.
  QCoro::Task<> unregister() override;

  bool isAuthenticated() const override { return _authenticated; }
  std::optional<QString> cloudSerial() const { return _cloudSerial; }
  QString logLabel() const;
  std::optional<QString> jobId() const override { return _jobId; }
  // The serial the printer is known by: this registration's, else the configuration's.
  std::optional<QString> serialNumber() const { return _serial(); }
  const PrinterConfigPtr& config() const { return _config; }

  // Status reporting.
  void notifyPrinterState(const PrinterRuntimeState& state) override;
  void reportIdleToHalcy(QString reason) override;
  void acknowledgePlateCleared(std::optional<QString> finishedJobKey = std::nullopt) override;
  void setPrinterJobId(std::optional<QString> jobId) override { _printerJobId = std::move(jobId); }
  void updateCameraAvailable(bool available) override;
  QCoro::Task<> resyncCamUrl() override;
  void syncPrinterType() override;
  void emitSetVersion() override;

  // Jobs.
  QCoro::Task<> emitJob(QString state, std::optional<QString> jobId = std::nullopt,
                        std::optional<qint64> printSeconds = std::nullopt,
                        std::optional<qint64> filamentUsed = std::nullopt) override;
  // The cloud's signed upload address for (job, type), or none.
  QCoro::Task<std::optional<Json>> requestUploadUrl(std::optional<QString> jobId, QString type);
  // A camera frame for the uploader (a temporary JPEG file), or none.
  QCoro::Task<std::optional<QString>> captureFrame();

  std::optional<Clock::TimePoint> lastSnapshotUploadAt() const override;
  std::optional<QString> lastSnapshotFailure() const override;
  std::optional<Clock::TimePoint> lastSnapshotFailureAt() const override;

  // Read back by tests and the session.
  bool isPrinting() const { return _printing; }
  bool isSending() const { return _sending; }
  bool isBusy() const { return _busy; }
  bool plateClearedAcknowledged() const { return _plateCleared; }
  std::chrono::milliseconds statusInterval() const;
  // The delay of the after-authentication announcements for this serial.
  std::chrono::milliseconds announceJitter(const QString& serial) const;

  // Whether a refusal text names a signature problem.
  static bool isKeyRejection(const QString& text);
  // Whether a connect registers the printer anew rather than saying hello.
  static bool needsRegistration(const PrinterConfig& config);
  // Whether a connect makes a new key pair for the printer, given what its folder holds.
  static bool makesKeyPair(const PrinterConfig& config, RsaKeyPairStore::Presence presence);
  static PrintDecision printDecision(const std::optional<QString>& currentJobId, bool sending,
                                     const std::optional<QString>& incomingJobId, bool busy, bool printing);
  // Shows a job being handed over as preparing, unless the map already reports an
  // active print.
  static void reportPreparing(Json& status, const QString& jobId, bool legacy = false, bool uploading = false);

 private:
  // The client's serial: its own registration's, else the configuration's.
  std::optional<QString> _serial() const;
  bool _shouldRegister() const;
  QCoro::Task<> _ensureKeys();
  void _wireListeners();
  QCoro::Task<bool> _register();
  QCoro::Task<> _finishRegistration(QString serial);
  QCoro::Task<> _hello();
  void _applyHelloResponse(const Json& response);
  QCoro::Task<> _reregisterAfterDeletion();
  void _clearRegistrationState();
  void _onAuthenticated();
  static QCoro::Task<> _commandIntake(QPointer<HalcySocketClient> self, QString event, Json payload);
  QCoro::Task<> _handleCommand(QString event, Json payload);
  QCoro::Task<> _handlePrint(Json payload);
  QCoro::Task<bool> _refusePrint(PrintDecision decision, std::optional<QString> incoming);
  QCoro::Task<> _passOn(QString event, Json payload);

  // Status reporting.
  void _emitStatusNow();
  void _emitStatusSafely();
  // A change that matters: sent now, or with the next free send when changes flood in.
  void _sendOnChange();
  bool _takeChangeSend();
  std::optional<QString> _sendingJobId() const;
  void _startStatusLoop(bool busy);
  void _stopStatusLoop();
  void _onStatusLogTimer();
  void _trackStatusUpdate(Json sent);
  void _logStatusUpdate(const Json& update, bool repeat);
  void _updatePrintingMode(int code);
  void _leavePrintingMode();
  void _reportIdle(const QString& reason, bool endJob);
  void _restorePlateCleared();
  // The job the status maps name: the client's cloud job, else the session's.
  std::optional<QString> _statusJobId() const { return _jobId ? _jobId : _printerJobId; }
  void _syncPrinterType();
  void _startAfterAuthentication();
  void _resyncHello(const QString& what);
  bool _connected() const;
  bool _stale(quint64 generation) const { return generation != _generation; }

  QPointer<HalcyCloudHub> _hub;
  PrinterConfigPtr _config;
  std::shared_ptr<RsaKeyPairStore> _keys;
  Callbacks _callbacks;
  std::weak_ptr<CloudStatusSource> _printer;
  std::optional<QString> _clearedPlateKey;
  std::optional<QString> _printerJobId;
  Timings _timings;
  Seams _seams;
  const bool _initialCameraAvailable;
  // Counts disconnects: a connect, hello or registration begun before the last
  // disconnect applies nothing it learns afterwards.
  quint64 _generation = 0;

  std::optional<QString> _cloudSerial;
  bool _authenticated = false;
  bool _registrationPending = false;
  bool _listenersWired = false;
  bool _cameraAvailable;
  std::optional<QString> _lastCameraUrl;

  // Jobs and printer activity.
  std::optional<QString> _jobId;
  bool _printing = false;
  bool _sending = false;
  bool _busy = false;
  bool _seenActive = false;
  bool _seenPrinting = false;
  std::optional<Clock::TimePoint> _inactiveSince;
  bool _plateCleared = false;
  // Prints taken from the cloud, and how many had been taken when the oldest running
  // bedclean arrived: a job taken during a bedclean outlives that bedclean's idle report.
  quint64 _printsAccepted = 0;
  quint64 _printsAtBedclean = 0;
  int _bedcleansRunning = 0;

  // What the last status send reported.
  std::optional<int> _lastStatusCode;
  std::optional<qint64> _lastNozzle;
  std::optional<qint64> _lastBed;
  std::optional<QString> _lastGcodeState;
  std::optional<Json> _lastStatusUpdate;
  std::optional<QString> _fingerprint;
  std::optional<Clock::TimePoint> _logTime;
  QTimer* _statusTimer = nullptr;
  QTimer* _statusLogTimer = nullptr;
  // Free sends on change (up to the burst) as of `_changeSendsAt`, and the send that
  // waits for the next one.
  double _changeSends = 0;
  std::chrono::steady_clock::time_point _changeSendsAt;
  QTimer* _changeSendTimer = nullptr;
  // A printer flooding changes must not flood the log: the per-send lines pass at about
  // one a second.
  LogThrottle _sendLog{60, std::chrono::minutes(1), _seams.clock ? *_seams.clock : Clock::system()};
  LogThrottle _updateLog{60, std::chrono::minutes(1), _seams.clock ? *_seams.clock : Clock::system()};

  std::shared_ptr<CloudCameraUploader> _uploader;
};

// Builds the real cloud objects of one connection attempt: the printer's hub (owned by
// the client), its key store over the two key files and the client.
struct HalcyCloudLinkOptions {
  HalcyCloudHub::Timings hubTimings;
  HalcySocketClient::Timings clientTimings;
  HalcySocketClient::Seams clientSeams;
};
std::shared_ptr<CloudClient> createHalcyCloudClient(CloudLinkSetup setup, const HalcyCloudLinkOptions& options = {});
CloudClientFactory halcyCloudClientFactory(HalcyCloudLinkOptions options = {});
