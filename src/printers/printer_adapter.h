#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "printers/jpeg_frame_stream.h"

// How an adapter reports back to its session. An adapter keeps the callbacks it uses
// for its whole life and never calls the session or the manager directly.
struct AdapterCallbacks {
  // A new runtime state of the printer.
  std::function<void(const PrinterRuntimeState&)> onRuntimeState;
  // The printer's firmware version text.
  std::function<void(const QString&)> onFirmware;
  // The model code or name the printer reported.
  std::function<void(const QString&)> onModel;
  // The PrusaLink authentication mode found working (already stored in the
  // configuration); the session persists the configuration.
  std::function<QCoro::Task<>(PrusaAuthMode)> onConfigChanged;
};

// The one interface through which the bridge drives a printer of any family. The
// operations that every family implements are pure; the others have defaults.
//
// Operations fail with an exception whose text is fit to show or log.
class PrinterAdapter {
 public:
  virtual ~PrinterAdapter() = default;

  // Completes when the LAN link is up; fails otherwise.
  virtual QCoro::Task<> connect() = 0;
  // Completes when the LAN link is closed for good.
  virtual QCoro::Task<> disconnect() = 0;
  virtual PrinterRuntimeState runtimeState() const = 0;
  virtual std::optional<QString> firmwareVersion() const = 0;
  // One or more G-code lines.
  virtual QCoro::Task<> sendGcode(QString gcode) = 0;
  // Path of a temporary JPEG file holding one camera frame, or none. The caller
  // deletes the file.
  virtual QCoro::Task<std::optional<QString>> captureCameraFrame() = 0;
  // Completes when the printer accepted the job; fails with a user-facing message.
  virtual QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) = 0;
  virtual QCoro::Task<> pause(std::optional<QString> type) = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<> cancel() = 0;
  // Completes when the finished or failed state was acknowledged (the plate is clear).
  virtual QCoro::Task<> confirmPrintRemoval() = 0;
  virtual QCoro::Task<> handleCustomCommand(QString command) = 0;
  virtual QCoro::Task<> jogPrinter(Json request) = 0;
  // The cloud "status" and "statusUpdate" maps, for the serial the printer is known by
  // (cloud serial, else LAN serial) and the current job id.
  virtual Json buildHalcyStatus(const QString& serial, const std::optional<QString>& jobId) = 0;
  virtual Json buildHalcyStatusUpdate(const QString& serial, const std::optional<QString>& jobId) = 0;

  // Whether the printer has a camera to announce to the cloud. True by default: the
  // Bambu family relies on it to announce its camera and upload snapshots.
  virtual bool cameraAvailable() const { return true; }
  virtual std::optional<CameraHealth> cameraHealth() const { return std::nullopt; }
  // JPEG frames for the LAN camera server, or none (the server then serves nothing).
  virtual std::shared_ptr<JpegFrameStream> liveCameraStream() { return nullptr; }
  // Clears a finished, failed or canceled state on the printer.
  virtual QCoro::Task<> dismissTerminalState() { co_return; }
  // Custom commands to offer in the cloud: objects with "label", "command", "helpText".
  virtual Json customCommandList() const { return Json::array(); }
  virtual QCoro::Task<> enableTimelapse(bool enable) {
    (void)enable;
    co_return;
  }
  // The timelapse video of the job just finished, downloaded into `directory`, or none.
  virtual QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString directory) {
    (void)directory;
    co_return std::nullopt;
  }
};

// The operations only Bambu printers have; the session uses them after checking that
// its adapter offers them.
class BambuAdapterOperations {
 public:
  virtual ~BambuAdapterOperations() = default;
  // Identifies the finished job on the plate, or none.
  virtual std::optional<QString> finishedJobKey() const = 0;
  // Probes the camera again for the configuration's current model; whether the camera
  // may be used.
  virtual QCoro::Task<bool> reprobeCamera() = 0;
  // Removes the finished job's file from the printer.
  virtual QCoro::Task<> cleanupFinishedJobFile() = 0;
};

// Creates the adapter of the printer's family (by type and Elegoo protocol). The
// adapter shares the configuration object and reads address, credential, serial and
// model from it at construction and later. A family this build has no adapter for
// gets one whose connect fails with PrinterFamilyUnavailable naming the family.
std::shared_ptr<PrinterAdapter> createAdapter(PrinterConfigPtr config, AdapterCallbacks callbacks);

using AdapterFactory = std::function<std::shared_ptr<PrinterAdapter>(PrinterConfigPtr, AdapterCallbacks)>;
