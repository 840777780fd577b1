#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/gcode_info.h"
#include "printers/job_download.h"
#include "printers/printer_adapter.h"
#include "printers/prusa/prusa_status_mapper.h"
#include "printers/prusa/prusalink_client.h"

struct PrusaAdapterTimings {
  PrusaLinkClientTimings client;
  JobDownloadTimings download;
};

// The printer adapter of Prusa printers over PrusaLink: job control by PrusaLink job
// id, G-code by small files the printer prints at once, cloud prints by download and
// upload with print-after-upload, and the bed-clean confirmation by clearing the
// printer's finished screen.
class PrusaPrinterAdapter : public QObject, public PrinterAdapter {
  Q_OBJECT
 public:
  using Timings = PrusaAdapterTimings;

  PrusaPrinterAdapter(PrinterConfigPtr config, std::function<QCoro::Task<>(PrusaAuthMode)> onConfigChanged,
                      std::function<void(const QString&)> onFirmware, std::function<void(const QString&)> onModel,
                      std::function<void(const PrinterRuntimeState&)> onRuntimeState, Timings timings = {});
  ~PrusaPrinterAdapter() override;

  QCoro::Task<> connect() override;
  QCoro::Task<> disconnect() override;
  PrinterRuntimeState runtimeState() const override;
  std::optional<QString> firmwareVersion() const override;
  QCoro::Task<> sendGcode(QString gcode) override;
  QCoro::Task<std::optional<QString>> captureCameraFrame() override;
  QCoro::Task<> startCloudPrint(Json payload, QString jobDirectory) override;
  QCoro::Task<> pause(std::optional<QString> type) override;
  QCoro::Task<> resume() override;
  QCoro::Task<> cancel() override;
  QCoro::Task<> confirmPrintRemoval() override;
  QCoro::Task<> handleCustomCommand(QString command) override;
  QCoro::Task<> jogPrinter(Json request) override;
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override;
  bool cameraAvailable() const override;
  QCoro::Task<> dismissTerminalState() override;

  // A make name the user chose is kept over the model code PrusaLink reports.
  ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const override;
  // A cleared plate reads idle while the printer still shows its finished screen.
  bool masksClearedPlateUpdateCode(CloudStatus code) const override { return code == CloudStatus::clearPlate; }
  // A printer that stopped answering is not reported with its last, stale state.
  bool cloudStatusWaitsForLan() const override { return true; }

  PrusaLinkClient& client() { return *_client; }
  const GcodeInfo& gcodeInfo() const { return _gcodeInfo; }

 private:
  QString _logLabel() const;
  QString _serialOrAddress() const;
  void _onSnapshot(const PrusaPrinterSnapshot& snapshot);
  void _onConnectionChanged(bool connected);
  // Downloads one of the job's files, uploads it and starts it.
  QCoro::Task<> _sendCandidate(QString jobDirectory, QString url, QString fileName, QString contentType);

  PrinterConfigPtr _config;
  std::function<QCoro::Task<>(PrusaAuthMode)> _onConfigChanged;
  std::function<void(const QString&)> _onFirmware;
  std::function<void(const QString&)> _onModel;
  std::function<void(const PrinterRuntimeState&)> _onRuntimeState;
  Timings _timings;
  PrusaStatusMapper _mapper;
  GcodeInfo _gcodeInfo;
  std::unique_ptr<PrusaLinkClient> _client;
};
