#include "printers/elegoo/elegoo_printer_adapter.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/temp_folder.h"
#include "platform/atomic_file.h"
#include "printers/elegoo/elegoo_halcy_make.h"

ElegooPrinterAdapter::ElegooPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                           std::function<void(const QString&)> onModel,
                                           std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                           Timings timings)
    : _config(std::move(config)),
      _onFirmware(std::move(onFirmware)),
      _onModel(std::move(onModel)),
      _onRuntimeState(std::move(onRuntimeState)),
      _timings(std::move(timings)) {
  QPointer<ElegooPrinterAdapter> self(this);
  // Work that outlives the adapter (a capture or upload in flight) still names it.
  const std::function<QString()> label = [self] { return self ? self->logLabel() : QStringLiteral("pending"); };
  const QString host = _config->ipAddress;
  _camera = std::make_unique<ElegooCamera>(host, cameraPort, cameraPath, label, _timings.camera);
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

QString ElegooPrinterAdapter::logLabel() const {
  if (_config->cloudSerial && !_config->cloudSerial->isEmpty()) return *_config->cloudSerial;
  return QStringLiteral("pending");
}

// ---------------------------------------------------------------- state

ElegooPrinterSnapshot ElegooPrinterAdapter::_snapshot() const {
  return _client->effectiveSnapshot().value_or(ElegooPrinterSnapshot{});
}

PrinterRuntimeState ElegooPrinterAdapter::runtimeState() const {
  return _mapper.toRuntime(_snapshot(), _gcodeInfo, _client->isLanConnected(), _client->lastFrameAt(),
                           _client->stoppedBeforeCompletion());
}

void ElegooPrinterAdapter::_report() {
  if (_onRuntimeState) _onRuntimeState(runtimeState());
}

std::optional<QString> ElegooPrinterAdapter::firmwareVersion() const { return _client->firmwareVersion(); }

bool ElegooPrinterAdapter::cameraAvailable() const {
  if (const std::optional<qint64> reported = _client->cameraStatus()) return *reported != 0;
  return ElegooHalcyMake::hasCamera(_config->model.value_or(QString()));
}

ReportedModelRule ElegooPrinterAdapter::reportedModelRule(const QString& saved, const QString& reported) const {
  if (ElegooHalcyMake::isHalcyMakeName(saved) &&
      ElegooHalcyMake::toHalcyName(saved) == ElegooHalcyMake::toHalcyName(reported)) {
    return ReportedModelRule::keepSaved;
  }
  return ReportedModelRule::adopt;
}

Json ElegooPrinterAdapter::buildHalcyStatus(const QString& serial, const std::optional<QString>& jobId) {
  return _mapper.toHalcyStatus(serial, _snapshot(), jobId, _gcodeInfo);
}

Json ElegooPrinterAdapter::buildHalcyStatusUpdate(const QString& serial, const std::optional<QString>& jobId) {
  return _mapper.toStatusUpdate(serial, _snapshot(), jobId, _gcodeInfo);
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

QCoro::Task<> ElegooPrinterAdapter::handleCustomCommand(QString name) {
  if (name == QStringLiteral("BED_CLEAN")) co_await confirmPrintRemoval();
}

QCoro::Task<> ElegooPrinterAdapter::enableTimelapse(bool enable) {
  _client->setTimelapse(enable);
  co_return;
}

// ---------------------------------------------------------------- camera

QCoro::Task<std::optional<QString>> ElegooPrinterAdapter::captureCameraFrame() {
  QPointer<ElegooPrinterAdapter> self(this);
  const QString id = _config->id;
  const std::optional<QByteArray> frame = co_await _camera->captureFrame();
  if (!self || !frame) co_return std::nullopt;
  const QString path = QDir(privateTempFolder())
                           .filePath(QStringLiteral("halcy_cam_%1_%2.jpg").arg(id).arg(QDateTime::currentMSecsSinceEpoch()));
  writeFileAtomically(path, *frame);
  co_return path;
}

// ---------------------------------------------------------------- cloud print

QCoro::Task<> ElegooPrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  if (const std::optional<ElegooPrinterSnapshot> current = _client->effectiveSnapshot();
      current && ElegooStatusMapper::statusCode(*current) != 0) {
    throw StateError(QStringLiteral("The Centauri Carbon will not accept a file while it is busy (%1). Wait for the "
                                    "current job to finish or cancel it, then retry.")
                         .arg(ElegooStatusMapper::statusLabel(*current)));
  }
  const std::optional<QString> jobId = json::memberText(payload, "jobId");
  const std::optional<QString> jobName = json::memberText(payload, "jobName");
  const QList<CloudPrintFile> candidates = CloudPrintFileResolver::elegooCandidates(payload);
  if (candidates.isEmpty()) {
    throw StateError(QStringLiteral(
        "Print message has no .gcode URL — the Centauri Carbon only accepts gcode (SupportFileType: [\"gcode\"])"));
  }
  QStringList fields;
  for (const CloudPrintFile& file : candidates) fields << file.jobField;
  appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                     .arg(jobId.value_or(QStringLiteral("?")), jobName.value_or(QStringLiteral("?")),
                          fields.join(QStringLiteral(", "))));

  QPointer<ElegooPrinterAdapter> self(this);
  std::exception_ptr last;
  for (const CloudPrintFile& file : candidates) {
    appLog().cloudPrint(QStringLiteral("downloading %1 from %2").arg(file.fileName, file.jobField));
    const Attempt<void> attempt = co_await tryAwait(_sendCandidate(file, jobDirectory));
    if (!self) std::rethrow_exception(attempt.failure ? attempt.failure : std::make_exception_ptr(OwnerGone()));
    if (!attempt.failed()) {
      appLog().cloudPrint(QStringLiteral("Elegoo print started jobId=%1 via %2")
                              .arg(jobId.value_or(QStringLiteral("?")), file.jobField));
      co_return;
    }
    QString error = describeException(attempt.failure);
    try {
      std::rethrow_exception(attempt.failure);
    } catch (const DownloadRefused& e) {
      error = QStringLiteral("HTTP %1 from %2").arg(e.status()).arg(file.jobField);
      last = std::make_exception_ptr(StateError(error));
    } catch (...) {
      last = attempt.failure;
    }
    appLog().warn(QStringLiteral("Print download/upload failed for %1: %2").arg(file.jobField, error));
  }
  throw StateError(QStringLiteral("All print file URLs failed (%1 tried): %2")
                       .arg(candidates.size())
                       .arg(describeException(last)));
}

QCoro::Task<> ElegooPrinterAdapter::_sendCandidate(CloudPrintFile file, QString jobDirectory) {
  QPointer<ElegooPrinterAdapter> self(this);
  ensureDirectory(jobDirectory);
  const QString path = QDir(jobDirectory).filePath(file.fileName);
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
