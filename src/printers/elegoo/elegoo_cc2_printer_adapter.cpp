#include "printers/elegoo/elegoo_cc2_printer_adapter.h"

#include <QDir>
#include <QPointer>
#include <QStringList>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "platform/atomic_file.h"
#include "printers/bambu_ams.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/filament_slot_mapping.h"
#include "printers/gcode_filaments.h"

ElegooCc2PrinterAdapter::ElegooCc2PrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                                 std::function<void(const QString&)> onModel,
                                                 std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                                 Timings timings)
    : ElegooAdapterBase(std::move(config), std::move(onFirmware), std::move(onModel), std::move(onRuntimeState),
                        cameraPort, cameraPath, timings.camera),
      _timings(std::move(timings)) {
  QPointer<ElegooCc2PrinterAdapter> self(this);
  const std::function<QString()> label = _workerLabel();
  const PrinterConfig& c = *_config;
  _transfer = std::make_unique<ElegooCc2HttpTransfer>(c.ipAddress, c.accessCredential, label, _timings.transfer);

  ElegooCc2Client::Callbacks callbacks;
  callbacks.onSnapshot = [self](const ElegooCc2Snapshot&) {
    if (self) self->_report();
  };
  callbacks.onModelDetected = [self](const QString& model) {
    if (self && self->_onModel) self->_onModel(model);
  };
  callbacks.onFirmwareDetected = [self](const QString& version) {
    if (self && self->_onFirmware) self->_onFirmware(version);
  };
  // A printer that went quiet must be seen as off the LAN, not only by the next report.
  callbacks.onReachableChanged = [self](bool) {
    if (self) self->_report();
  };
  _client = std::make_unique<ElegooCc2Client>(c.accessCredential, c.ipAddress, label, c.lanSerial,
                                              std::move(callbacks), _timings.client);
}

ElegooCc2PrinterAdapter::~ElegooCc2PrinterAdapter() = default;

// ---------------------------------------------------------------- state

ElegooCc2Snapshot ElegooCc2PrinterAdapter::_snapshot() const {
  const ElegooCc2Snapshot snapshot = _client->effectiveSnapshot().value_or(ElegooCc2Snapshot{});
  if (!_sending || ElegooCc2StatusMapper::statusCode(snapshot) != CloudStatus::idle) return snapshot;
  // From the moment a job arrives until the printer reports it, the cloud sees the
  // printer preparing.
  ElegooCc2Snapshot preparing;
  preparing.status = 2;
  preparing.subStatus = 0;
  preparing.currentLayer = 0;
  preparing.nozzleTemp = snapshot.nozzleTemp;
  preparing.nozzleTarget = snapshot.nozzleTarget;
  preparing.bedTemp = snapshot.bedTemp;
  preparing.bedTarget = snapshot.bedTarget;
  preparing.chamberTemp = snapshot.chamberTemp;
  return preparing;
}

PrinterRuntimeState ElegooCc2PrinterAdapter::runtimeState() const {
  return _mapper.toRuntime(_snapshot(), _client->accessCodeRejected, _gcodeInfo, _client->isLanConnected());
}

std::optional<QString> ElegooCc2PrinterAdapter::firmwareVersion() const { return _client->firmwareVersion; }

bool ElegooCc2PrinterAdapter::cameraAvailable() const {
  return ElegooHalcyMake::hasCamera(_config->model.value_or(QString()), ElegooProtocol::cc2);
}

CloudStatusFigures ElegooCc2PrinterAdapter::cloudStatusFigures(const std::optional<QString>& jobId) const {
  CloudStatusFigures figures = _mapper.figures(_snapshot(), jobId, _gcodeInfo);
  // The box's trays while the Canvas link is up.
  if (const std::optional<ElegooCanvas>& canvas = _client->canvas; canvas && canvas->connected) {
    figures.ams = FilamentSlotMapping::cloudAmsUnits(canvas->trays);
  }
  return figures;
}

// ---------------------------------------------------------------- link and commands

QCoro::Task<> ElegooCc2PrinterAdapter::connect() { co_await _client->connect(); }

QCoro::Task<> ElegooCc2PrinterAdapter::disconnect() { co_await _client->disconnect(); }

QCoro::Task<> ElegooCc2PrinterAdapter::sendGcode(QString) {
  appLog().warn(QStringLiteral("Elegoo CC2 sendGcode ignored — no G-code command is documented"));
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::jogPrinter(Json) {
  appLog().warn(QStringLiteral("Elegoo CC2 jogPrinter ignored — no motion command is documented"));
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::pause(std::optional<QString> type) {
  if (type == QStringLiteral("filament")) {
    appLog().warn(QStringLiteral(
        "Elegoo CC2 filament pause requested — issuing a normal pause (no known filament-change command)"));
  }
  _client->pause();
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::resume() {
  _client->resume();
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::cancel() {
  _client->stop();
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::confirmPrintRemoval() {
  _client->markCompletionAcknowledged();
  _client->requestStateRefresh();
  _report();
  co_return;
}

QCoro::Task<> ElegooCc2PrinterAdapter::dismissTerminalState() { co_await confirmPrintRemoval(); }

// ---------------------------------------------------------------- camera

QCoro::Task<std::optional<QByteArray>> ElegooCc2PrinterAdapter::_captureFrame() {
  QPointer<ElegooCc2PrinterAdapter> self(this);
  std::optional<QByteArray> frame = co_await _camera->captureFrame();
  if (!self) co_return std::nullopt;
  if (!frame && _client->isConnected()) {
    appLog().info(QStringLiteral("Elegoo CC2 %1 camera down; re-enabling").arg(logLabel()));
    _client->enableCamera();
    co_await sleepFor(_timings.cameraRestartWait);
    if (!self) co_return std::nullopt;
    frame = co_await _camera->captureFrame();
  }
  co_return frame;
}

std::shared_ptr<JpegFrameStream> ElegooCc2PrinterAdapter::liveCameraStream() { return _camera->liveFrames(); }

// ---------------------------------------------------------------- cloud print

QCoro::Task<> ElegooCc2PrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  if (_sending) throw StateError(QStringLiteral("A print is already being sent to this Centauri Carbon 2."));
  const ElegooCc2Snapshot current = _snapshot();
  if (ElegooCc2StatusMapper::statusCode(current) != CloudStatus::idle) {
    throw StateError(QStringLiteral("The Centauri Carbon 2 will not accept a file while it is busy (%1). Wait for the "
                                    "current job to finish or cancel it, then retry.")
                         .arg(ElegooCc2StatusMapper::statusLabel(current)));
  }
  const QList<CloudPrintFile> files =
      _printFiles(payload, QStringLiteral("Print message has no .gcode URL — the Centauri Carbon 2 only accepts gcode"));

  QPointer<ElegooCc2PrinterAdapter> self(this);
  _sending = true;
  _report();
  QCoro::Task<> print = _printFirstWorkingFile(std::move(payload), files, std::move(jobDirectory),
                                               QStringLiteral("Elegoo CC2"));
  const Attempt<void> printed = co_await tryAwait(std::move(print));
  if (!self) std::rethrow_exception(printed.failure ? printed.failure : std::make_exception_ptr(OwnerGone()));
  _sending = false;
  if (printed.failed()) {
    _report();
    std::rethrow_exception(printed.failure);
  }
}

std::exception_ptr ElegooCc2PrinterAdapter::_fileFailed(const CloudPrintFile&, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FilamentSlotError&) {
    throw;
  } catch (...) {
  }
  return failure;
}

QCoro::Task<> ElegooCc2PrinterAdapter::_sendFile(CloudPrintFile file, Json payload, QString jobDirectory) {
  QPointer<ElegooCc2PrinterAdapter> self(this);
  ensureDirectory(jobDirectory);
  const QString path = QDir(jobDirectory).filePath(file.fileName);
  const JobFileCleanup cleanup(path);
  co_await JobDownload::toFile(file.url, path, _timings.download);
  ensureAlive(self);
  const GcodeInfo info = co_await GcodeInfo::fromFile(path);
  ensureAlive(self);
  _gcodeInfo = info;
  const QMap<int, int> slotMap = co_await _canvasSlotMap(path, payload);
  ensureAlive(self);
  co_await _transfer->upload(path, file.fileName);
  ensureAlive(self);
  co_await _client->startPrint(file.fileName, slotMap);
  ensureAlive(self);
  _client->requestStateRefresh();
}

QCoro::Task<QMap<int, int>> ElegooCc2PrinterAdapter::_canvasSlotMap(QString path, Json payload) {
  QPointer<ElegooCc2PrinterAdapter> self(this);
  const Attempt<std::optional<ElegooCanvas>> read = co_await tryAwait(_client->readCanvas());
  ensureAlive(self);
  std::optional<ElegooCanvas> reading;
  if (read.failed()) {
    appLog().warn(QStringLiteral("Elegoo CC2 Canvas read failed (%1) — using the last reading")
                      .arg(describeException(read.failure)));
  } else {
    reading = *read.value;
  }
  if (!reading) reading = _client->canvas;
  if (!reading || !reading->connected) co_return {};
  if (reading->trays.isEmpty()) {
    appLog().warn(QStringLiteral("Elegoo CC2 Canvas reported no trays — starting without a mapping"));
    co_return {};
  }
  if (!BambuAmsPrint::useAmsFromPrintMessage(payload)) {
    appLog().warn(QStringLiteral("Elegoo CC2 print sent for the external spool with a Canvas attached — the printer "
                                 "may still feed from its last Canvas tray"));
    co_return {};
  }
  const QList<FilamentSlot> trays = reading->trays;
  const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(path);
  ensureAlive(self);
  const QMap<int, int> map = FilamentSlotMapping::resolve(filaments, payload, trays);
  QStringList entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    entries << QStringLiteral("T%1→tray %2").arg(it.key()).arg(it.value());
  }
  appLog().cloudPrint(QStringLiteral("Elegoo CC2 Canvas mapping ") + entries.join(QStringLiteral(", ")));
  co_return map;
}
