#include "printers/prusa/prusa_printer_adapter.h"

#include <QDir>
#include <QPointer>

#include "core/logger.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/cloud_print_walk.h"
#include "printers/halcy_jog.h"
#include "printers/prusa/prusa_halcy_make.h"

PrusaPrinterAdapter::PrusaPrinterAdapter(PrinterConfigPtr config,
                                         std::function<QCoro::Task<>(PrusaAuthMode)> onConfigChanged,
                                         std::function<void(const QString&)> onFirmware,
                                         std::function<void(const QString&)> onModel,
                                         std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                         Timings timings)
    : _config(std::move(config)),
      _onConfigChanged(std::move(onConfigChanged)),
      _onFirmware(std::move(onFirmware)),
      _onModel(std::move(onModel)),
      _onRuntimeState(std::move(onRuntimeState)),
      _timings(timings) {
  QPointer<PrusaPrinterAdapter> self(this);
  PrusaLinkClientCallbacks callbacks;
  callbacks.logLabel = [self]() -> std::optional<QString> {
    if (!self) return std::nullopt;
    return self->_logLabel();
  };
  callbacks.onAuthModeResolved = [self](PrusaAuthMode mode) -> QCoro::Task<> {
    return [](QPointer<PrusaPrinterAdapter> adapter, PrusaAuthMode resolved) -> QCoro::Task<> {
      if (!adapter) co_return;
      adapter->_config->prusaAuthMode = resolved;
      if (adapter->_onConfigChanged) co_await adapter->_onConfigChanged(resolved);
    }(self, mode);
  };
  callbacks.onConnectionChanged = [self](bool connected) {
    if (self) self->_onConnectionChanged(connected);
  };
  callbacks.onSnapshot = [self](const PrusaPrinterSnapshot& snapshot) {
    if (self) self->_onSnapshot(snapshot);
  };
  _client = std::make_unique<PrusaLinkClient>(prusaCredentials(*_config), _config->ipAddress, std::move(callbacks),
                                              _timings.client);
}

PrusaPrinterAdapter::~PrusaPrinterAdapter() = default;

QString PrusaPrinterAdapter::_logLabel() const { return _config->cloudOrLanSerial(); }

QString PrusaPrinterAdapter::_serialOrAddress() const {
  return _client->info() ? _client->info()->serial : _config->ipAddress;
}

void PrusaPrinterAdapter::_onSnapshot(const PrusaPrinterSnapshot& snapshot) {
  if (!_onRuntimeState) return;
  _onRuntimeState(_mapper.toRuntime(_client->effectiveSnapshot().value_or(snapshot), _client->lanConnected()));
}

void PrusaPrinterAdapter::_onConnectionChanged(bool connected) {
  if (!_onRuntimeState) return;
  if (const auto& last = _client->lastSnapshot()) {
    // The state as polled: the bed-clean override is the snapshot report's business.
    _onRuntimeState(_mapper.toRuntime(*last, connected));
  } else if (!connected) {
    _onRuntimeState(PrinterRuntimeState{});
  }
}

QCoro::Task<> PrusaPrinterAdapter::connect() {
  QPointer<PrusaPrinterAdapter> self(this);
  const PrusaLinkInfo info = co_await _client->fetchInfo();
  ensureAlive(self);
  if (const QString type = info.printerType.value_or(QString()).trimmed(); !type.isEmpty() && _onModel) _onModel(type);
  ensureAlive(self);
  if (const QString firmware = info.firmware.value_or(QString()).trimmed(); !firmware.isEmpty() && _onFirmware) {
    _onFirmware(firmware);
  }
  ensureAlive(self);
  co_await _client->startPolling();
  ensureAlive(self);
  co_await _client->probeCameraAvailable();
}

QCoro::Task<> PrusaPrinterAdapter::disconnect() {
  _client->disconnect();
  co_return;
}

PrinterRuntimeState PrusaPrinterAdapter::runtimeState() const {
  return _mapper.toRuntime(_client->effectiveSnapshot().value_or(PrusaPrinterSnapshot{}), _client->lanConnected());
}

std::optional<QString> PrusaPrinterAdapter::firmwareVersion() const {
  return _client->info() ? _client->info()->firmware : std::nullopt;
}

ReportedModelRule PrusaPrinterAdapter::reportedModelRule(const QString& saved, const QString& reported) const {
  (void)reported;
  return PrusaHalcyMake::isHalcyMakeName(saved) ? ReportedModelRule::ignore : ReportedModelRule::adopt;
}

bool PrusaPrinterAdapter::cameraAvailable() const { return _client->cameraReported(); }

QCoro::Task<std::optional<QString>> PrusaPrinterAdapter::captureCameraFrame() { co_return std::nullopt; }

QCoro::Task<> PrusaPrinterAdapter::sendGcode(QString gcode) {
  const QString state =
      _client->lastSnapshot() ? _client->lastSnapshot()->printerState.toUpper() : QStringLiteral("IDLE");
  if (state == QLatin1String("PRINTING") || state == QLatin1String("PAUSED") || state == QLatin1String("BUSY")) {
    appLog().warn(QStringLiteral("Prusa gcode command skipped during active job (") + state + u')');
    co_return;
  }
  co_await _client->uploadGcodeCommands(gcode, true);
}

QCoro::Task<> PrusaPrinterAdapter::jogPrinter(Json request) {
  QPointer<PrusaPrinterAdapter> self(this);
  const GcodeSender sender = [self](QString gcode) -> QCoro::Task<> {
    ensureAlive(self);
    return self->sendGcode(std::move(gcode));
  };
  co_await applyHalcyJog(sender, std::move(request));
}

QCoro::Task<> PrusaPrinterAdapter::pause(std::optional<QString> type) {
  QPointer<PrusaPrinterAdapter> self(this);
  const std::optional<qint64> id = co_await _client->requireJobId();
  ensureAlive(self);
  if (!id) {
    appLog().warn(QStringLiteral("Prusa pause ignored — no active job on ") + _serialOrAddress());
    co_return;
  }
  co_await _client->pauseJob(*id);
  ensureAlive(self);
  if (type == QStringLiteral("filament")) {
    // Stored for the operator, not run: the printer's own filament change takes over.
    co_await _client->uploadGcodeCommands(QStringLiteral("M600\n"), false);
  }
}

QCoro::Task<> PrusaPrinterAdapter::resume() {
  QPointer<PrusaPrinterAdapter> self(this);
  const std::optional<qint64> id = co_await _client->requireJobId();
  ensureAlive(self);
  if (!id) {
    appLog().warn(QStringLiteral("Prusa resume ignored — no active job on ") + _serialOrAddress());
    co_return;
  }
  co_await _client->resumeJob(*id);
}

QCoro::Task<> PrusaPrinterAdapter::cancel() { co_await _client->stop(); }

QCoro::Task<> PrusaPrinterAdapter::confirmPrintRemoval() {
  QPointer<PrusaPrinterAdapter> self(this);
  const bool cleared = co_await _client->dismissFinishedScreen();
  ensureAlive(self);
  _client->markBedCleanAcknowledged();
  co_await _client->pollOnce();
  ensureAlive(self);
  if (cleared) {
    appLog().event(QStringLiteral("Prusa bedclean: printer left FINISHED state"));
  } else {
    appLog().info(QStringLiteral("Prusa bedclean: cloud will report idle; LCD may still show FINISHED until OK / Set "
                                 "Ready is pressed on the printer"));
  }
}

QCoro::Task<> PrusaPrinterAdapter::dismissTerminalState() { co_await _client->dismissFinishedScreen(); }

QCoro::Task<> PrusaPrinterAdapter::handleCustomCommand(QString command) {
  if (command == QLatin1String("BED_CLEAN")) co_await confirmPrintRemoval();
}

CloudStatusFigures PrusaPrinterAdapter::cloudStatusFigures(const std::optional<QString>& jobId) const {
  return _client->cloudStatusFigures(_gcodeInfo, jobId);
}

QCoro::Task<> PrusaPrinterAdapter::_sendCandidate(QString jobDirectory, QString url, QString fileName,
                                                  QString contentType) {
  QPointer<PrusaPrinterAdapter> self(this);
  QDir().mkpath(jobDirectory);
  const QString localFile = QDir(jobDirectory).filePath(fileName);
  const JobFileCleanup cleanup(localFile);
  // Streamed to disk with time limits; the address is never logged (it may be signed).
  const qint64 bytes = co_await JobDownload::toFile(url, localFile, _timings.download);
  ensureAlive(self);
  appLog().cloudPrint(QStringLiteral("downloaded %1 bytes as %2").arg(bytes).arg(fileName));
  const GcodeInfo info = co_await GcodeInfo::fromFile(localFile);
  ensureAlive(self);
  _gcodeInfo = info;
  appLog().cloudPrint(QStringLiteral("Prusa gcode: %1 bytes, filament %2mm")
                          .arg(info.fileSize().value_or(0))
                          .arg(info.filamentMm().value_or(0)));
  appLog().cloudPrint(QStringLiteral("uploading ") + fileName + QStringLiteral(" to PrusaLink (") + contentType + u')');
  co_await _client->uploadAndPrint(contentType, localFile, fileName);
  ensureAlive(self);
}

QCoro::Task<> PrusaPrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  const QList<CloudPrintFile> candidates = CloudPrintFileResolver::prusaCandidates(payload);
  if (candidates.isEmpty()) {
    throw StateError(QStringLiteral("Print message missing gcodeFile/gcode_file or stlFile/stl_file URL"));
  }
  logCloudPrintFiles(payload, candidates);

  CloudPrintWalk walk;
  walk.family = QStringLiteral("PrusaLink");
  walk.send = [this, jobDirectory](CloudPrintFile file) {
    return _sendCandidate(jobDirectory, file.url, file.fileName, file.contentType);
  };
  walk.failed = namingRefusedDownload;
  QCoro::Task<> print = printFirstWorkingFile(this, candidates, json::memberText(payload, "jobId"), std::move(walk));
  co_await std::move(print);
}
