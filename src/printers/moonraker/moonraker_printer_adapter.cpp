#include "printers/moonraker/moonraker_printer_adapter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>

#include "core/async.h"
#include "core/logger.h"
#include "core/temp_folder.h"
#include "printers/bambu_ams.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/cloud_print_walk.h"
#include "printers/filament_slot_mapping.h"
#include "printers/gcode_filaments.h"
#include "printers/halcy_jog.h"
#include "printers/moonraker/qidi/qidi_box.h"

MoonrakerPrinterAdapter::MoonrakerPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                                 std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                                 Timings timings, const Clock& clock)
    : _config(std::move(config)),
      _onFirmware(std::move(onFirmware)),
      _onRuntimeState(std::move(onRuntimeState)),
      _timings(timings),
      _clock(&clock),
      _mapper(clock) {
  MoonrakerClient::Callbacks callbacks;
  callbacks.label = [this] { return _label(); };
  callbacks.onSnapshot = [this](const MoonrakerSnapshot&) { _push(); };
  callbacks.onReachableChanged = [this](bool) { _push(); };
  callbacks.onFirmware = [this](const QString& version) {
    if (_onFirmware) _onFirmware(version);
  };
  _client = std::make_unique<MoonrakerClient>(_config->ipAddress, _config->accessCredential, std::move(callbacks),
                                              _timings.client, clock);
}

MoonrakerPrinterAdapter::~MoonrakerPrinterAdapter() = default;

QString MoonrakerPrinterAdapter::_label() const {
  return _config->cloudSerial && !_config->cloudSerial->isEmpty() ? *_config->cloudSerial : QStringLiteral("pending");
}

void MoonrakerPrinterAdapter::_push() {
  if (_onRuntimeState) _onRuntimeState(runtimeState());
}

QCoro::Task<> MoonrakerPrinterAdapter::connect() {
  QPointer<MoonrakerPrinterAdapter> self(this);
  const bool answered = co_await _client->connect();
  ensureAlive(self);
  if (!answered) {
    const QString why = _client->lastPollFailure();
    // Stopped, so that the next attempt starts a fresh client run instead of finding
    // one "already running".
    _client->disconnect();
    throw BridgeException(QStringLiteral("No answer from Moonraker on port %1").arg(MoonrakerHttp::port) +
                          (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
  }
  try {
    co_await withTimeout(_client->webcamReady(), _timings.cameraLookupWait);
  } catch (const TimeoutError&) {
  }
  ensureAlive(self);
}

QCoro::Task<> MoonrakerPrinterAdapter::disconnect() {
  _client->disconnect();
  co_return;
}

MoonrakerSnapshot MoonrakerPrinterAdapter::snapshot() const {
  const MoonrakerSnapshot real = _client->effectiveSnapshot().value_or(MoonrakerSnapshot{});
  if (!_sendingJob || MoonrakerStatusMapper::statusCode(real) != CloudStatus::idle) return real;
  // The job is on its way: show it as being prepared, with the printer's real
  // temperatures.
  MoonrakerSnapshot placeholder;
  placeholder.printState = QStringLiteral("printing");
  placeholder.nozzleTemp = real.nozzleTemp;
  placeholder.nozzleTarget = real.nozzleTarget;
  placeholder.bedTemp = real.bedTemp;
  placeholder.bedTarget = real.bedTarget;
  placeholder.chamberTemp = real.chamberTemp;
  placeholder.chamberTarget = real.chamberTarget;
  return placeholder;
}

PrinterRuntimeState MoonrakerPrinterAdapter::runtimeState() const {
  return _mapper.toRuntime(snapshot(), _client->unauthorized(), _client->isLanConnected(), _client->lastAnswerAt());
}

std::optional<QString> MoonrakerPrinterAdapter::firmwareVersion() const { return _client->softwareVersion(); }

bool MoonrakerPrinterAdapter::cameraAvailable() const { return _client->webcamUrl().has_value(); }

QCoro::Task<std::optional<QString>> MoonrakerPrinterAdapter::captureCameraFrame() {
  QPointer<MoonrakerPrinterAdapter> self(this);
  const std::optional<QByteArray> frame = co_await _client->captureFrame();
  ensureAlive(self);
  if (!frame) co_return std::nullopt;
  const QString folder = privateTempFolder();
  const QString stem = QStringLiteral("halcy_cam_%1_%2").arg(_config->id).arg(_clock->nowMs());
  // Two frames in the same millisecond get distinct files.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const QString path = folder + QLatin1Char('/') + stem +
                         (attempt == 0 ? QString() : QLatin1Char('_') + QString::number(attempt)) +
                         QStringLiteral(".jpg");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      if (QFileInfo::exists(path)) continue;
      throw BridgeException(QStringLiteral("cannot write camera frame %1: %2").arg(path, file.errorString()));
    }
    if (file.write(*frame) != frame->size() || !file.flush()) {
      const QString error = file.errorString();
      file.close();
      QFile::remove(path);
      throw BridgeException(QStringLiteral("cannot write camera frame %1: %2").arg(path, error));
    }
    co_return path;
  }
  throw BridgeException(QStringLiteral("cannot name a camera frame file in %1").arg(folder));
}

QCoro::Task<> MoonrakerPrinterAdapter::sendGcode(QString gcode) { co_await _client->runGcode(gcode); }

QCoro::Task<> MoonrakerPrinterAdapter::pause(std::optional<QString> type) {
  if (type == QLatin1String("filament")) {
    appLog().warn(QStringLiteral("Klipper filament pause requested — issuing a normal pause"));
  }
  co_await _client->pause();
}

QCoro::Task<> MoonrakerPrinterAdapter::resume() { co_await _client->resume(); }

QCoro::Task<> MoonrakerPrinterAdapter::cancel() { co_await _client->cancel(); }

QCoro::Task<> MoonrakerPrinterAdapter::confirmPrintRemoval() {
  QPointer<MoonrakerPrinterAdapter> self(this);
  _client->markCompletionAcknowledged();
  co_await _client->resetFinishedJob();
  ensureAlive(self);
  _push();
}

QCoro::Task<> MoonrakerPrinterAdapter::dismissTerminalState() { co_await confirmPrintRemoval(); }

QCoro::Task<> MoonrakerPrinterAdapter::handleCustomCommand(QString command) {
  if (command == QLatin1String("BED_CLEAN")) co_await confirmPrintRemoval();
}

Json MoonrakerPrinterAdapter::customCommandList() const {
  return Json::array(
      {{{"label", "Bed clean reminder"}, {"command", "BED_CLEAN"}, {"helpText", "Prompt to clear build plate"}}});
}

QCoro::Task<> MoonrakerPrinterAdapter::jogPrinter(Json request) {
  if (snapshot().isActive()) {
    appLog().warn(QStringLiteral("Klipper jog ignored — a job is running"));
    co_return;
  }
  const QPointer<MoonrakerPrinterAdapter> self(this);
  co_await applyHalcyJog(
      [self](QString gcode) -> QCoro::Task<> {
        ensureAlive(self);
        co_await self->sendGcode(std::move(gcode));
      },
      std::move(request));
}

QCoro::Task<> MoonrakerPrinterAdapter::enableTimelapse(bool) { co_return; }

QCoro::Task<std::optional<QString>> MoonrakerPrinterAdapter::fetchTimelapseFile(QString) { co_return std::nullopt; }

CloudStatusFigures MoonrakerPrinterAdapter::cloudStatusFigures(const std::optional<QString>& jobId) const {
  CloudStatusFigures figures = _mapper.figures(snapshot(), jobId);
  // A QIDI Box's slots, else a Snapmaker U1's tool heads.
  if (const auto& box = _client->qidiBox(); box && box->enabled) {
    figures.ams = FilamentSlotMapping::cloudAmsUnits(box->filamentSlots);
  } else if (const auto& tools = _client->u1Tools()) {
    figures.ams = FilamentSlotMapping::cloudAmsUnits(*tools);
  }
  return figures;
}

QCoro::Task<> MoonrakerPrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  if (_sendingJob) throw StateError(QStringLiteral("A print is already being sent to this printer."));
  const CloudStatus code = MoonrakerStatusMapper::statusCode(snapshot());
  if (code != CloudStatus::idle) {
    throw StateError(QStringLiteral("The printer is busy (%1). Wait for the current job to finish or cancel it, then "
                                    "retry.")
                         .arg(MoonrakerStatusMapper::labelFor(code)));
  }
  const std::optional<QString> jobId = json::memberText(payload, "jobId");
  QPointer<MoonrakerPrinterAdapter> self(this);
  _sendingJob = true;
  std::exception_ptr failure;
  try {
    co_await _sendCandidates(std::move(payload), std::move(jobDirectory), jobId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) _sendingJob = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> MoonrakerPrinterAdapter::_sendCandidates(Json payload, QString jobDirectory,
                                                       std::optional<QString> jobId) {
  const QList<CloudPrintFile> candidates = CloudPrintFileResolver::elegooCandidates(payload);
  if (candidates.isEmpty()) throw StateError(QStringLiteral("Print message has no .gcode URL"));
  logCloudPrintFiles(payload, candidates);

  CloudPrintWalk walk;
  walk.family = QStringLiteral("Klipper");
  walk.send = [this, payload, jobDirectory](CloudPrintFile file) {
    return _sendCandidate(std::move(file), payload, jobDirectory);
  };
  walk.failed = [](const CloudPrintFile& file, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const FilamentSlotError&) {
      // The job itself cannot be mapped: another file would not change that.
      throw;
    } catch (...) {
    }
    return namingRefusedDownload(file, failure);
  };
  QCoro::Task<> print = printFirstWorkingFile(this, candidates, std::move(jobId), std::move(walk));
  co_await std::move(print);
}

QCoro::Task<> MoonrakerPrinterAdapter::_sendCandidate(CloudPrintFile candidate, Json payload, QString jobDirectory) {
  QPointer<MoonrakerPrinterAdapter> self(this);
  QDir().mkpath(jobDirectory);
  const QString local = jobDirectory + QLatin1Char('/') + candidate.fileName;
  const JobFileCleanup cleanup(local);
  co_await JobDownload::toFile(candidate.url, local, _timings.download);
  ensureAlive(self);
  co_await _mapBoxSlots(local, payload);
  ensureAlive(self);
  const QMap<int, int> toolMap = co_await _snapmakerToolMap(local, payload);
  ensureAlive(self);
  co_await _client->uploadAndPrint(local, candidate.fileName, toolMap);
  ensureAlive(self);
  co_await _waitForJobToShow();
  ensureAlive(self);
}

QCoro::Task<> MoonrakerPrinterAdapter::_mapBoxSlots(QString file, Json payload) {
  const std::optional<QidiBox> box = _client->qidiBox();
  if (!box || !box->enabled) co_return;
  if (!BambuAmsPrint::useAmsFromPrintMessage(payload)) {
    appLog().warn(QStringLiteral("Klipper print sent for the external spool, but the QIDI Box is enabled — it will feed "
                                 "the print. Turn the Box off on the printer to print from the external spool."));
    co_return;
  }
  QPointer<MoonrakerPrinterAdapter> self(this);
  const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(file);
  ensureAlive(self);
  const QMap<int, int> mapping = FilamentSlotMapping::resolve(filaments, payload, box->filamentSlots);
  if (mapping.isEmpty()) co_return;
  co_await _client->runGcode(QidiBox::toolMapScript(mapping));
  ensureAlive(self);
  QStringList entries;
  for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
    entries << QStringLiteral("T%1→%2").arg(it.key()).arg(FilamentSlotMapping::slotLabel(it.value()));
  }
  appLog().cloudPrint(QStringLiteral("QIDI Box mapping ") + entries.join(QStringLiteral(", ")));
}

QCoro::Task<QMap<int, int>> MoonrakerPrinterAdapter::_snapmakerToolMap(QString file, Json payload) {
  if (!_client->isU1() || !_client->u1Tools()) co_return QMap<int, int>{};
  const QList<FilamentSlot> tools = *_client->u1Tools();
  QPointer<MoonrakerPrinterAdapter> self(this);
  const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(file);
  ensureAlive(self);
  const QMap<int, int> mapping = FilamentSlotMapping::resolve(filaments, payload, tools);
  QStringList entries;
  for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
    entries << QStringLiteral("T%1→toolhead %2").arg(it.key()).arg(it.value() + 1);
  }
  appLog().cloudPrint(QStringLiteral("Snapmaker U1 mapping ") + entries.join(QStringLiteral(", ")));
  co_return mapping;
}

QCoro::Task<> MoonrakerPrinterAdapter::_waitForJobToShow() {
  QPointer<MoonrakerPrinterAdapter> self(this);
  const auto deadline = std::chrono::steady_clock::now() + _timings.jobShowLimit;
  for (;;) {
    if (const auto& raw = _client->lastSnapshot(); raw && raw->isActive()) co_return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Not seen in time: the printer took the job, so it counts as started.
    if (left.count() <= 0) co_return;
    co_await sleepFor(std::min(_timings.jobShowStep, left));
    ensureAlive(self);
    if (_client->isRunning()) _client->requestStateRefresh();
  }
}
