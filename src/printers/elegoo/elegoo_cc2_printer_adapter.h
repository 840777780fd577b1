#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/elegoo/elegoo_adapter_base.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/job_download.h"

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
class ElegooCc2PrinterAdapter : public ElegooAdapterBase {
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
  std::shared_ptr<JpegFrameStream> liveCameraStream() override;
  QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) override;
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override;

  // The family's answers.
  bool servesLanCameraFeed() const override { return true; }

  ElegooCc2Client& client() { return *_client; }
  bool sending() const { return _sending; }

 private:
  ElegooCc2Snapshot _snapshot() const;
  // A camera that gave no frame while the printer is connected is switched on again.
  QCoro::Task<std::optional<QByteArray>> _captureFrame() override;
  QCoro::Task<> _sendFile(CloudPrintFile file, Json payload, QString jobDirectory) override;
  // A job whose filaments cannot be mapped to the box stops the search: another file
  // would not change that.
  std::exception_ptr _fileFailed(const CloudPrintFile& file, std::exception_ptr failure) override;
  QCoro::Task<QMap<int, int>> _canvasSlotMap(QString path, Json payload);

  Timings _timings;
  ElegooCc2StatusMapper _mapper;
  bool _sending = false;
  std::unique_ptr<ElegooCc2HttpTransfer> _transfer;
  std::unique_ptr<ElegooCc2Client> _client;
};
