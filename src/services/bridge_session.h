#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "core/async_lock.h"
#include "halcy/cloud_client.h"
#include "halcy/halcy_socket_client.h"
#include "halcy/lan_feed_registry.h"
#include "printers/printer_adapter.h"

class CredentialStore;

// Every duration a session uses.
struct BridgeSessionTimings {
  // LAN retries wait 15 s, then twice as long each time, at most 120 s.
  std::chrono::milliseconds lanRetryInitial{std::chrono::seconds(15)};
  std::chrono::milliseconds lanRetryMax{std::chrono::seconds(120)};
  // A cloud print accepted by the printer that has not started printing after this is
  // reported canceled.
  std::chrono::milliseconds cloudPrintStartGrace{std::chrono::minutes(5)};
  // Cloud recovery after a dropped socket: 2 s, doubling, at most 60 s.
  std::chrono::milliseconds cloudRecoveryInitial{std::chrono::seconds(2)};
  std::chrono::milliseconds cloudRecoveryMax{std::chrono::seconds(60)};
  // After a cloud "cancel", the printer's terminal state is cleared this much later.
  std::chrono::milliseconds cancelDismissDelay{std::chrono::seconds(2)};
};

// What a session is built from besides its printer: the adapter and cloud-client
// factories, the clock and the timings. Tests swap these.
struct BridgeSessionSeams {
  AdapterFactory adapterFactory = createAdapter;
  // None: no cloud link, and every cloud connect fails.
  CloudClientFactory cloudClientFactory = halcyCloudClientFactory();
  const Clock* clock = &Clock::system();
  BridgeSessionTimings timings;
  // Named in the message that asks the user for the cloud account.
  QString cloudWebDomain;
};

// The bridge of one configured printer: creates its adapter, keeps the LAN link up
// (retrying with back-off), turns every state the printer reports into what the
// manager and the cloud see, follows cloud prints from "sent" to their end, keeps the
// printer's LAN camera feed registered, and builds the cloud link once the LAN is up.
//
// The manager owns the session and may delete it once `stop` completed, also while
// adapter or cloud work is still pending: such work never resumes on a freed session.
class BridgeSession : public QObject {
  Q_OBJECT
 public:
  using Timings = BridgeSessionTimings;
  using Seams = BridgeSessionSeams;
  using StateCallback = std::function<void(const PrinterRuntimeState&)>;
  using CloudLinkCallback = std::function<void(bool)>;
  using ConfigCallback = std::function<QCoro::Task<>()>;

  BridgeSession(PrinterConfigPtr config, Credentials credentials, LanFeedRegistry* lanServer,
                CloudLinkCallback onCloudLinkChanged, ConfigCallback onConfigChanged,
                StateCallback onStateChanged, CredentialStore& store, Seams seams = {},
                QObject* parent = nullptr);
  ~BridgeSession() override;

  // Completes after the first LAN attempt (and, when it succeeded, the cloud connect
  // attempt). Fails only when the job directory cannot be prepared or the adapter
  // cannot be created.
  QCoro::Task<> start();
  // Final: disconnects adapter and cloud, removes the camera feed, publishes a fresh
  // offline state.
  QCoro::Task<> stop();
  // When a LAN retry is waiting: retry at once with the back-off reset.
  void retryLanNow();
  // The user set the printer's model.
  QCoro::Task<> applySavedModel(QString model);

  // New cloud credentials: rebuild the cloud link.
  QCoro::Task<> reconnectCloud(Credentials credentials);
  // Forgets the registration and the key pair, then registers again.
  QCoro::Task<> reregisterCloud();
  // Unregister from the cloud, then stop.
  QCoro::Task<> unbind();
  QCoro::Task<> disconnectCloud();
  QCoro::Task<> markCloudDisconnected();
  bool isCloudConnected() const;

  // The snapshot uploader's last success, last failure text and its time; none
  // without a cloud client or uploader.
  std::optional<Clock::TimePoint> lastSnapshotUploadAt() const;
  std::optional<QString> lastSnapshotFailure() const;
  std::optional<Clock::TimePoint> lastSnapshotFailureAt() const;
  const std::optional<QString>& plateClearedKey() const { return _plateClearedKey; }

  const PrinterConfigPtr& config() const { return _config; }
  const Credentials& credentials() const { return _credentials; }
  const PrinterRuntimeState& state() const { return _state; }
  const std::shared_ptr<PrinterAdapter>& adapter() const { return _adapter; }
  const std::shared_ptr<CloudClient>& client() const { return _client; }
  const QString& jobDirectory() const { return _jobDirectory; }
  const std::optional<QString>& feedSerial() const { return _feedSerial; }
  bool isStopped() const { return _stopped; }
  bool hasPendingLanRetry() const { return _lanRetryTimer != nullptr; }
  std::chrono::milliseconds lanRetryDelay() const { return _lanRetryDelay; }

 private:
  QString _logLabel() const;
  bool _isAuthenticated() const { return _client && _client->isAuthenticated(); }
  void _publish();
  void _clearLanRetryTimer();
  AdapterCallbacks _adapterCallbacks();
  CloudClientCallbacks _cloudCallbacks();

  QCoro::Task<> _connectLanThenCloud();
  void _onLanFailure(const std::exception_ptr& failure);
  QCoro::Task<> _connectCloudAfterLan();
  QCoro::Task<> _connectHalcy();
  QCoro::Task<> _connectHalcyShowingFailure(QString attempt);
  void _onSocketDropped(const std::optional<QString>& reason);
  QCoro::Task<> _recoverCloud();
  // Lets go of the cloud client and publishes the link as down, with `cloudError` when given.
  QCoro::Task<> _dropCloudLink(std::optional<QString> cloudError);

  void _onRuntimeState(PrinterRuntimeState next);
  void _handlePrinterState(PrinterRuntimeState& next);
  bool _startGraceOver() const;
  void _abandonCloudPrint(const QString& reason);
  void _cleanupFinishedJobFile();
  void _emitJobDetached(const QString& jobState, std::optional<qint64> printSeconds,
                        std::optional<qint64> filamentUsed);
  QCoro::Task<> _applyReportedModel(QString reported);

  QCoro::Task<> _handleHalcyCommand(QString name, Json payload);
  QCoro::Task<> _startCloudPrint(Json payload);
  QCoro::Task<> _cancelFromCloud();
  QCoro::Task<> _bedCleanFromCloud();
  QCoro::Task<> _connectPrinterFromCloud();
  void _rememberPlateCleared(const std::optional<QString>& key);
  // The job the printer is known by; the cloud client names it in the status maps.
  void _setJobId(std::optional<QString> jobId);
  void _syncClientJobId();

  QCoro::Task<> _syncLanMjpegFeed(bool resync = false);
  void _clearLanMjpegFeed();

  PrinterConfigPtr _config;
  Credentials _credentials;
  CredentialStore& _store;
  LanFeedRegistry* _lanServer;
  StateCallback _onStateChanged;
  CloudLinkCallback _onCloudLinkChanged;
  ConfigCallback _onConfigChanged;
  Seams _seams;
  std::optional<QString> _feedSerial;
  std::shared_ptr<PrinterAdapter> _adapter;
  std::shared_ptr<CloudClient> _client;
  PrinterRuntimeState _state;
  QString _jobDirectory;
  bool _wasActive = false;
  // The active job went into canceling (6); its end is reported canceled.
  bool _cancelingJob = false;
  bool _completionSent = false;
  bool _cloudJobPending = false;
  bool _sawPrinting = false;
  bool _recovering = false;
  bool _recoverAgain = false;
  bool _stopped = false;
  std::optional<QString> _plateClearedKey;
  bool _cloudKeyRejected = false;
  std::chrono::milliseconds _lanRetryDelay;
  QTimer* _lanRetryTimer = nullptr;
  std::optional<Clock::TimePoint> _cloudJobSentAt;
  // One cloud connect at a time; shared with the connects that wait for it, so it
  // outlives a session freed meanwhile.
  std::shared_ptr<AsyncLock> _cloudConnectLock = std::make_shared<AsyncLock>();
};
