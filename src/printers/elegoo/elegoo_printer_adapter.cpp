#include "printers/elegoo/elegoo_printer_adapter.h"

#include <QDir>
#include <QPointer>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "platform/atomic_file.h"
#include "printers/cloud_print_walk.h"
#include "printers/elegoo/elegoo_halcy_make.h"

ElegooPrinterAdapter::ElegooPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                           std::function<void(const QString&)> onModel,
                                           std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                           Timings timings)
    : ElegooAdapterBase(std::move(config), std::move(onFirmware), std::move(onModel), std::move(onRuntimeState),
                        cameraPort, cameraPath, timings.camera),
      _timings(std::move(timings)) {
  QPointer<ElegooPrinterAdapter> self(this);
  const std::function<QString()> label = _workerLabel();
  const QString host = _config->ipAddress;
  _transfer = std::make_unique<ElegooHttpTransfer>(host, controlPort, label, _timings.transfer);

  ElegooSdcpCallbacks callbacks;
  callbacks.label = label;
  callbacks.onSnapshot = [self](const ElegooPrinterSnapshot&) {
    if (self) self->_report();
  };
  callbacks.onReachable = [self](bool) {
    if (self) self->_report();
  };
  callbacks.onMachineName = [self](const QString& name) {
    if (self && self->_onModel) self->_onModel(name);
  };
  callbacks.onFirmware = [self](const QString& version) {
    if (self && self->_onFirmware) self->_onFirmware(version);
  };
  _client = std::make_unique<ElegooSdcpClient>(host, controlPort, std::move(callbacks), _timings.client);
}

ElegooPrinterAdapter::~ElegooPrinterAdapter() = default;

// ---------------------------------------------------------------- state

ElegooPrinterSnapshot ElegooPrinterAdapter::_snapshot() const {
  return _client->effectiveSnapshot().value_or(ElegooPrinterSnapshot{});
}

PrinterRuntimeState ElegooPrinterAdapter::runtimeState() const {
  return _mapper.toRuntime(_snapshot(), _gcodeInfo, _client->isLanConnected(), _client->lastFrameAt(),
                           _client->stoppedBeforeCompletion());
}

std::optional<QString> ElegooPrinterAdapter::firmwareVersion() const { return _client->firmwareVersion(); }

bool ElegooPrinterAdapter::cameraAvailable() const {
  if (const std::optional<qint64> reported = _client->cameraStatus()) return *reported != 0;
  return ElegooHalcyMake::hasCamera(_config->model.value_or(QString()));
}

CloudStatusFigures ElegooPrinterAdapter::cloudStatusFigures(const std::optional<QString>& jobId) const {
  return _mapper.figures(_snapshot(), jobId, _gcodeInfo);
}

// ---------------------------------------------------------------- link and commands

QCoro::Task<> ElegooPrinterAdapter::connect() { co_await _client->connect(); }

QCoro::Task<> ElegooPrinterAdapter::disconnect() { co_await _client->disconnect(); }

void ElegooPrinterAdapter::_command(bool sent) const {
  // The client already logged the dropped command; the cloud must not read it as done.
  if (!sent) throw StateError(QStringLiteral("The printer is not connected"));
}

QCoro::Task<> ElegooPrinterAdapter::sendGcode(QString) {
  appLog().warn(QStringLiteral("Elegoo sendGcode ignored — SDCP has no arbitrary G-code command"));
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::jogPrinter(Json) {
  appLog().warn(QStringLiteral("Elegoo jogPrinter ignored — Cmd 401/402 payloads not yet verified"));
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::pause(std::optional<QString> type) {
  if (type == QStringLiteral("filament")) {
    appLog().warn(
        QStringLiteral("Elegoo filament pause requested — issuing a normal pause (no SDCP filament-change command)"));
  }
  _command(_client->pause());
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::resume() {
  _command(_client->resume());
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::cancel() {
  _command(_client->stop());
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::confirmPrintRemoval() {
  _client->markCompletionAcknowledged();
  _client->requestStateRefresh();
  _report();
  co_return;
}

QCoro::Task<> ElegooPrinterAdapter::enableTimelapse(bool enable) {
  _client->setTimelapse(enable);
  co_return;
}

// ---------------------------------------------------------------- cloud print

QCoro::Task<> ElegooPrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  if (const std::optional<ElegooPrinterSnapshot> current = _client->effectiveSnapshot();
      current && ElegooStatusMapper::statusCode(*current) != CloudStatus::idle) {
    throw StateError(QStringLiteral("The Centauri Carbon will not accept a file while it is busy (%1). Wait for the "
                                    "current job to finish or cancel it, then retry.")
                         .arg(ElegooStatusMapper::statusLabel(*current)));
  }
  const QList<CloudPrintFile> files = _printFiles(
      payload, QStringLiteral("Print message has no .gcode URL — the Centauri Carbon only accepts gcode "
                              "(SupportFileType: [\"gcode\"])"));
  co_await _printFirstWorkingFile(std::move(payload), files, std::move(jobDirectory), QStringLiteral("Elegoo"));
}

std::exception_ptr ElegooPrinterAdapter::_fileFailed(const CloudPrintFile& file, std::exception_ptr failure) {
  return namingRefusedDownload(file, failure);
}

QCoro::Task<> ElegooPrinterAdapter::_sendFile(CloudPrintFile file, Json, QString jobDirectory) {
  QPointer<ElegooPrinterAdapter> self(this);
  ensureDirectory(jobDirectory);
  const QString path = QDir(jobDirectory).filePath(file.fileName);
  const JobFileCleanup cleanup(path);
  const qint64 bytes = co_await JobDownload::toFile(file.url, path, _timings.download);
  ensureAlive(self);
  appLog().cloudPrint(QStringLiteral("downloaded %1 bytes as %2").arg(bytes).arg(file.fileName));
  const GcodeInfo info = co_await GcodeInfo::fromFile(path);
  ensureAlive(self);
  _gcodeInfo = info;
  appLog().cloudPrint(QStringLiteral("Elegoo gcode: %1 bytes, filament %2mm")
                          .arg(info.fileSize().value_or(0))
                          .arg(info.filamentMm().value_or(0)));
  co_await _transfer->upload(path, file.fileName);
  ensureAlive(self);
  _command(_client->startPrint(QStringLiteral("/local/") + file.fileName));
}
