#pragma once

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/elegoo/elegoo_adapter_base.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_http_transfer.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "printers/job_download.h"

// Durations of the Centauri Carbon adapter and of the workers it owns.
struct ElegooAdapterTimings {
  ElegooSdcpTimings client;
  ElegooHttpTransferTimings transfer;
  JobDownloadTimings download;
  ElegooCameraTimings camera;
};

// The printer adapter of the Elegoo Centauri Carbon (SDCP): the control connection,
// the status mapper, the chunked upload and the MJPEG camera of one printer, and the
// cloud print from download to start. SDCP has no raw G-code or jog command. It has no
// live stream for the LAN server: its frames reach the snapshot uploader only.
class ElegooPrinterAdapter : public ElegooAdapterBase {
  Q_OBJECT
 public:
  using Timings = ElegooAdapterTimings;
  static constexpr int controlPort = 3030;
  static constexpr int cameraPort = 3031;
  static inline const QString cameraPath = QStringLiteral("/video");

  ElegooPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                       std::function<void(const QString&)> onModel,
                       std::function<void(const PrinterRuntimeState&)> onRuntimeState, Timings timings = {});
  ~ElegooPrinterAdapter() override;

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
  QCoro::Task<> enableTimelapse(bool enable) override;
  QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) override;
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override;

  ElegooSdcpClient& client() { return *_client; }

 private:
  ElegooPrinterSnapshot _snapshot() const;
  // Sends a command the caller waits on; fails when nothing could be sent.
  void _command(bool sent) const;
  QCoro::Task<> _sendFile(CloudPrintFile file, Json payload, QString jobDirectory) override;
  // A download the server refused is told by its HTTP status and the file's field.
  std::exception_ptr _fileFailed(const CloudPrintFile& file, std::exception_ptr failure) override;

  Timings _timings;
  ElegooStatusMapper _mapper;
  std::unique_ptr<ElegooHttpTransfer> _transfer;
  std::unique_ptr<ElegooSdcpClient> _client;
};
