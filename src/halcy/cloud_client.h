#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_source.h"

// What the cloud client asks of its printer's session. The client reaches the
// session through these alone; what it reports on the printer's status it reads from
// the printer itself (CloudStatusSource).
struct CloudClientCallbacks {
  // True after a successful hello, false at every disconnect of the client.
  std::function<void(bool)> onCloudConnectionChanged;
  // Carries out a cloud command (event name, payload object) on the printer.
  std::function<QCoro::Task<>(QString, Json)> onCommand;
  std::function<Json()> customCommandListBuilder;
  // A temporary JPEG file of one camera frame, or none.
  std::function<QCoro::Task<std::optional<QString>>()> captureFrame;
  // The finished job's timelapse video file, or none.
  std::function<QCoro::Task<std::optional<QString>>()> fetchTimelapse;
  // Stores and persists the new registration (the cloud serial).
  std::function<QCoro::Task<>(QString)> onRegistered;
  std::function<void(QString)> onCloudError;
  // The cloud deleted the printer.
  std::function<QCoro::Task<>()> onDeleted;
  // The cloud forgot the printer and the client registers it again.
  std::function<QCoro::Task<>()> onReregistering;
  // The cloud refused this computer's key.
  std::function<void(QString)> onKeyRejected;
  std::function<std::optional<QString>()> firmwareVersionProvider;
  // The LAN camera stream address to announce, or none.
  std::function<QCoro::Task<std::optional<QString>>()> cameraUrlProvider;
};

// One printer's cloud client together with its cloud socket: what a session calls.
// A client never reconnects by itself; the session drops it and builds a new one.
class CloudClient {
 public:
  virtual ~CloudClient() = default;

  // From no connection to authenticated (or a reported refusal).
  virtual QCoro::Task<> connect() = 0;
  // Stops everything of this client and closes its socket.
  virtual QCoro::Task<> disconnect() = 0;
  // Tells the cloud to forget the printer, disconnects, deletes the key pair.
  virtual QCoro::Task<> unregister() = 0;
  virtual bool isAuthenticated() const = 0;
  // The cloud job being sent or printed, or none.
  virtual std::optional<QString> jobId() const = 0;

  virtual void notifyPrinterState(const PrinterRuntimeState& state) = 0;
  virtual void updateCameraAvailable(bool available) = 0;
  virtual QCoro::Task<> resyncCamUrl() = 0;
  virtual void syncPrinterType() = 0;
  virtual void emitSetVersion() = 0;
  // Sends the "job" event ("completed" or "canceled"); with no job id given, the
  // client's current one.
  virtual QCoro::Task<> emitJob(QString state, std::optional<QString> jobId = std::nullopt,
                                std::optional<qint64> printSeconds = std::nullopt,
                                std::optional<qint64> filamentUsed = std::nullopt) = 0;
  virtual void reportIdleToHalcy(QString reason) = 0;
  // The operator cleared the plate; `finishedJobKey` is the printer's key of the job
  // that was on it (see CloudStatusSource::finishedJobKey), when it has one.
  virtual void acknowledgePlateCleared(std::optional<QString> finishedJobKey = std::nullopt) = 0;
  // The job the session knows the printer by, named in the status maps while the
  // client has no cloud job of its own.
  virtual void setPrinterJobId(std::optional<QString> jobId) { (void)jobId; }

  // The snapshot uploader's read-back values (none without an uploader).
  virtual std::optional<Clock::TimePoint> lastSnapshotUploadAt() const { return std::nullopt; }
  virtual std::optional<QString> lastSnapshotFailure() const { return std::nullopt; }
  virtual std::optional<Clock::TimePoint> lastSnapshotFailureAt() const { return std::nullopt; }
};

// Everything one cloud connection attempt is built from.
struct CloudLinkSetup {
  PrinterConfigPtr config;
  Credentials credentials;
  QString publicKeyFile;
  QString privateKeyFile;
  bool cameraAvailable = true;
  // The printer the client reports on (its adapter); the client does not own it.
  std::weak_ptr<CloudStatusSource> printer;
  // The finished job whose plate the operator cleared last (its key), if any.
  std::optional<QString> clearedPlateKey;
  CloudClientCallbacks callbacks;
  // The socket dropped while it was not being closed (reason, when one is known).
  std::function<void(std::optional<QString>)> onSocketDropped;
};

// Builds the cloud socket, key store and client of one connection attempt.
using CloudClientFactory = std::function<std::shared_ptr<CloudClient>(CloudLinkSetup)>;
