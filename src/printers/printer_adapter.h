#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_source.h"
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

// What a model name the printer reported does to the saved one.
enum class ReportedModelRule {
  // A different reported model replaces the saved one.
  adopt,
  // The saved model stays (it names the same make); the camera is checked as after a
  // model change.
  keepSaved,
  // The saved model stays and nothing follows but announcing the make to the cloud.
  ignore,
};

// The one interface through which the bridge drives a printer of any family. The
// operations that every family implements are pure; the others have defaults.
//
// Besides the operations, an adapter answers the questions the session and the cloud
// link would otherwise settle by testing the family (here and in CloudStatusSource).
// Each has a neutral default; the comment of each lists what every family answers.
//
// Operations fail with an exception whose text is fit to show or log.
class PrinterAdapter : public CloudStatusSource {
 public:

  // Completes when the LAN link is up; fails otherwise. A printer that refused the
  // access code fails with an AccessCodeRejected.
  virtual QCoro::Task<> connect() = 0;
  // Completes when the LAN link is closed for good.
  virtual QCoro::Task<> disconnect() = 0;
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
  // runtimeState() and cloudStatusFigures() are pure too: see CloudStatusSource.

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

  // ---- The family's answers ----

  // Whether the LAN camera server carries a feed (snapshot and live stream) for this
  // printer once it has a cloud serial.
  //   bambu: yes; elegoo cc2: yes; elegoo cc1 and moonraker, qidi, snapmaker, prusa: no.
  virtual bool servesLanCameraFeed() const { return false; }

  // What the model `reported` by the printer does to the saved model `saved`.
  //   bambu: keepSaved when `saved` is a Bambu make name (BambuHalcyMake; the user's
  //     choice stays), else adopt.
  //   elegoo (every protocol): keepSaved when `saved` is an Elegoo make name naming the
  //     same make as `reported` (ElegooHalcyMake), else adopt.
  //   prusa: ignore when `saved` is a Prusa make name (PrusaHalcyMake), else adopt.
  //   qidi, snapmaker: adopt.
  virtual ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const {
    (void)saved;
    (void)reported;
    return ReportedModelRule::adopt;
  }

  // Whether the camera is probed again when the model changes. When it is, the session
  // awaits reprobeCamera() and refreshes the LAN feed; otherwise it tells the cloud
  // whether cameraAvailable().
  //   bambu: yes; others: no.
  virtual bool reprobesCamera() const { return false; }
  // Probes the camera again for the configuration's current model; whether the camera
  // may be used.
  virtual QCoro::Task<bool> reprobeCamera() { co_return cameraAvailable(); }

  // Removes the finished job's file from the printer (done when a job ends).
  //   bambu: deletes it from the SD card; others: nothing.
  virtual QCoro::Task<> cleanupFinishedJobFile() { co_return; }
};

// Creates the adapter of the printer's family (by type and Elegoo protocol). The
// adapter shares the configuration object and reads address, credential, serial and
// model from it at construction and later.
std::shared_ptr<PrinterAdapter> createAdapter(PrinterConfigPtr config, AdapterCallbacks callbacks);

using AdapterFactory = std::function<std::shared_ptr<PrinterAdapter>(PrinterConfigPtr, AdapterCallbacks)>;
