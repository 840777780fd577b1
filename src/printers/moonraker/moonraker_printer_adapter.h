#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/models.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/job_download.h"
#include "printers/moonraker/moonraker_client.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/printer_adapter.h"

// Durations of the Moonraker adapter and of the client it owns.
struct MoonrakerAdapterTimings {
  MoonrakerClientTimings client;
  // After the upload, the job is waited for this long, polling this often.
  std::chrono::milliseconds jobShowLimit{15000};
  std::chrono::milliseconds jobShowStep{500};
  // Connect waits this long for the webcam lookup, so the camera is known when the
  // cloud link announces it; a slower lookup goes on by itself.
  std::chrono::milliseconds cameraLookupWait{2000};
  JobDownloadTimings download;
};

// The printer adapter of every printer reached through Moonraker (QIDI, Snapmaker U1,
// Elegoo printers running Klipper): polls the printer through its client, reports
// runtime states and cloud status maps, and runs cloud prints with the QIDI Box slot
// mapping or the Snapmaker U1 tool mapping.
class MoonrakerPrinterAdapter : public QObject, public PrinterAdapter {
  Q_OBJECT
 public:
  using Timings = MoonrakerAdapterTimings;

  MoonrakerPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                          std::function<void(const PrinterRuntimeState&)> onRuntimeState, Timings timings = {},
                          const Clock& clock = Clock::system());
  ~MoonrakerPrinterAdapter() override;

  // Fails when the printer gave no answer at all, so a dead printer is not shown as
  // linked and the session's next attempt connects afresh.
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
  QCoro::Task<> dismissTerminalState() override;
  QCoro::Task<> handleCustomCommand(QString command) override;
  Json customCommandList() const override;
  QCoro::Task<> jogPrinter(Json request) override;
  QCoro::Task<> enableTimelapse(bool enable) override;
  QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString directory) override;
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override;
  bool cameraAvailable() const override;
  // Cloud status waits for a printer that answers; the other family answers are the
  // neutral defaults (no LAN camera feed, reported models adopted, no plate masking).
  bool cloudStatusWaitsForLan() const override { return true; }

  MoonrakerClient& client() { return *_client; }
  bool sendingJob() const { return _sendingJob; }
  // The client's effective snapshot, or the idle one before the first poll; while a
  // job is being sent to an idle printer, a "printing" placeholder.
  MoonrakerSnapshot snapshot() const;

 private:
  QString _label() const;
  void _push();
  QCoro::Task<> _sendCandidates(Json payload, QString jobDirectory, std::optional<QString> jobId);
  // Downloads one of the job's files, maps its filaments, uploads it and waits for the job to show.
  QCoro::Task<> _sendCandidate(CloudPrintFile candidate, Json payload, QString jobDirectory);
  QCoro::Task<> _mapBoxSlots(QString file, Json payload);
  QCoro::Task<QMap<int, int>> _snapmakerToolMap(QString file, Json payload);
  QCoro::Task<> _waitForJobToShow();

  PrinterConfigPtr _config;
  std::function<void(const QString&)> _onFirmware;
  std::function<void(const PrinterRuntimeState&)> _onRuntimeState;
  Timings _timings;
  const Clock* _clock;
  MoonrakerStatusMapper _mapper;
  std::unique_ptr<MoonrakerClient> _client;
  bool _sendingJob = false;
};
