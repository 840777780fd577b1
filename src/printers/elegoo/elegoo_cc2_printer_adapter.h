#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/gcode_info.h"
#include "printers/job_download.h"
#include "printers/printer_adapter.h"

// Durations of the Centauri Carbon 2 adapter and of the workers it owns.
struct ElegooCc2AdapterTimings {
  ElegooCc2Timings client;
  ElegooCc2HttpTransferTimings transfer;
  JobDownloadTimings download;
  ElegooCameraTimings camera;
  // After switching the camera on again, wait this long before the second capture.
  std::chrono::milliseconds cameraRestartWait{3000};
};

// The printer adapter of the Elegoo Centauri Carbon 2: the MQTT client, the status
// mapper, the HTTP upload and the MJPEG camera of one printer, and the cloud print from
// download to start with the filament box mapping.
class ElegooCc2PrinterAdapter : public QObject, public PrinterAdapter {
  Q_OBJECT
 public:
  using Timings = ElegooCc2AdapterTimings;
  static constexpr int cameraPort = 8080;
  static inline const QString cameraPath = QStringLiteral("/?action=stream");

  ElegooCc2PrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                          std::function<void(const QString&)> onModel,
                          std::function<void(const PrinterRuntimeState&)> onRuntimeState, Timings timings = {});
  ~ElegooCc2PrinterAdapter() override;

  // PrinterAdapter
  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  PrinterRuntimeState runtimeState() const override;
  std::optional<QString> firmwareVersion() const override;
  bool cameraAvailable() const override;
  QCoro::Task<> sendGcode(QString gcode) override;
  QCoro::Task<> jogPrinter(Json request) override;
  QCoro::Task<> pause(std::optional<QString> type) override;
  QCoro::Task<> resume() override;
  QCoro::Task<> cancel() override;
  QCoro::Task<> confirmPrintRemoval() override;
  QCoro::Task<> dismissTerminalState() override;
  QCoro::Task<> handleCustomCommand(QString name) override;
  QCoro::Task<std::optional<QString>> captureCameraFrame() override;
  std::shared_ptr<JpegFrameStream> liveCameraStream() override;
  QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) override;
  Json buildHalcyStatus(const QString& cloudSerial, const std::optional<QString>& jobId) override;
  Json buildHalcyStatusUpdate(const QString& cloudSerial, const std::optional<QString>& jobId) override;

  // The family's answers.
  bool servesLanCameraFeed() const override { return true; }
  bool cloudStatusWaitsForLan() const override { return true; }
  ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const override;

  // The printer's name in log lines: its cloud serial, "pending" until it has one.
  QString logLabel() const;
  ElegooCc2Client& client() { return *_client; }
  bool sending() const { return _sending; }
  const GcodeInfo& gcodeInfo() const { return _gcodeInfo; }

 private:
  ElegooCc2Snapshot _snapshot() const;
  Json _withCanvas(Json map) const;
  void _report();
  QCoro::Task<> _sendCandidate(CloudPrintFile file, Json payload, QString jobDirectory);
  QCoro::Task<QMap<int, int>> _canvasSlotMap(QString path, Json payload);

  PrinterConfigPtr _config;
  std::function<void(const QString&)> _onFirmware;
  std::function<void(const QString&)> _onModel;
  std::function<void(const PrinterRuntimeState&)> _onRuntimeState;
  Timings _timings;
  ElegooCc2StatusMapper _mapper;
  GcodeInfo _gcodeInfo;
  bool _sending = false;
  std::unique_ptr<ElegooCamera> _camera;
  std::unique_ptr<ElegooCc2HttpTransfer> _transfer;
  std::unique_ptr<ElegooCc2Client> _client;
};
