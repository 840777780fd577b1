#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/job_download.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_slice_info.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "printers/printer_adapter.h"

// Durations of the Bambu adapter and of the workers it owns.
struct BambuAdapterTimings {
  // The camera warm-up waits for the first report, checking this often, this long.
  std::chrono::milliseconds warmUpPoll{250};
  std::chrono::milliseconds warmUpLimit{10000};
  BambuMqttTimings mqtt;
  BambuCameraTimings camera;
  BambuFtpClientTimings ftp;
  JobDownloadTimings download;
};

// The printer adapter of the Bambu Lab family: wires the MQTT link, the camera and the
// file transfer together, turns their reports into runtime states, maps the cloud's
// commands onto printer commands and runs the cloud print.
class BambuPrinterAdapter : public QObject, public PrinterAdapter {
  Q_OBJECT
 public:
  using Timings = BambuAdapterTimings;

  BambuPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                      std::function<void(const QString&)> onModel,
                      std::function<void(const PrinterRuntimeState&)> onRuntimeState, Timings timings = {},
                      BambuCameraEnvironment cameraEnvironment = {});
  ~BambuPrinterAdapter() override;

  // PrinterAdapter
  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  PrinterRuntimeState runtimeState() const override;
  std::optional<QString> firmwareVersion() const override;
  std::optional<CameraHealth> cameraHealth() const override;
  QCoro::Task<> sendGcode(QString gcode) override;
  QCoro::Task<std::optional<QString>> captureCameraFrame() override;
  std::shared_ptr<JpegFrameStream> liveCameraStream() override;
  QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) override;
  QCoro::Task<> pause(std::optional<QString> reason) override;
  QCoro::Task<> resume() override;
  QCoro::Task<> cancel() override;
  QCoro::Task<> confirmPrintRemoval() override;
  QCoro::Task<> handleCustomCommand(QString name) override;
  Json customCommandList() const override;
  QCoro::Task<> jogPrinter(Json request) override;
  QCoro::Task<> enableTimelapse(bool enabled) override;
  QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString directory) override;
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override;

  // The family's answers
  bool servesLanCameraFeed() const override { return true; }
  ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const override;
  bool masksClearedPlateUpdateCode(CloudStatus code) const override {
    return code == CloudStatus::clearPlate || code == CloudStatus::error;
  }
  bool enablesTimelapseForCloudPrint() const override { return true; }
  std::optional<QString> finishedJobKey() const override;
  bool reprobesCamera() const override { return true; }
  QCoro::Task<bool> reprobeCamera() override;
  QCoro::Task<> cleanupFinishedJobFile() override;

  // The AMS tray index an "AMS_LOAD_…" command names, or none.
  static std::optional<int> _parseAmsLoadCommand(const QString& name);
  static QString _extruderLabel(std::optional<int> extruder);

  // Log label: the cloud serial, "pending" until the printer is registered.
  QString logLabel() const;
  BambuMqttClient& mqtt() { return *_mqtt; }
  BambuCameraCapture& camera() { return *_camera; }
  BambuFtpClient& ftp() { return *_ftp; }
  const std::optional<QString>& lastUploadName() const { return _lastUploadName; }
  int uploadGeneration() const { return _uploadGeneration; }
  bool sendingCloudPrint() const { return _sendingCloudPrint; }

 private:
  PrinterRuntimeState _withCameraHealth(PrinterRuntimeState state) const;
  void _emitRuntimeWithCameraHealth();
  void _report(const PrinterRuntimeState& state);
  QCoro::Task<> _onModelDetected(QString model);
  QCoro::Task<> _prepareCameraAfterMqtt();
  std::optional<QString> _currentModel() const;
  QCoro::Task<> _sendCloudPrint(Json payload, QString url, QString jobDirectory, std::optional<QString> jobId,
                                std::optional<QString> jobName);
  std::optional<QList<int>> _rackNozzleMapping(const std::optional<BambuSlotExtruders>& assignment,
                                               const std::optional<QString>& model);

  PrinterConfigPtr _config;
  std::function<void(const QString&)> _onFirmware;
  std::function<void(const QString&)> _onModel;
  std::function<void(const PrinterRuntimeState&)> _onRuntimeState;
  Timings _timings;
  BambuStatusMapper _mapper;
  std::unique_ptr<BambuCameraCapture> _camera;
  std::unique_ptr<BambuMqttClient> _mqtt;
  std::unique_ptr<BambuFtpClient> _ftp;

  std::optional<QString> _lastUploadName;
  int _uploadGeneration = 0;
  bool _sendingCloudPrint = false;
};
