#include "printers/bambu/bambu_printer_adapter.h"

#include <QFile>
#include <QPointer>

#include "core/async.h"
#include "core/logger.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/halcy_jog.h"

namespace {

Json customCommand(const QString& label, const QString& command, const QString& help) {
  Json entry = Json::object();
  entry["label"] = json::str(label);
  entry["command"] = json::str(command);
  entry["helpText"] = json::str(help);
  return entry;
}

constexpr int maxTrayCommands = 16;

}  // namespace

BambuPrinterAdapter::BambuPrinterAdapter(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                         std::function<void(const QString&)> onModel,
                                         std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                         Timings timings, BambuCameraEnvironment cameraEnvironment)
    : _config(std::move(config)),
      _onFirmware(std::move(onFirmware)),
      _onModel(std::move(onModel)),
      _onRuntimeState(std::move(onRuntimeState)),
      _timings(std::move(timings)) {
  const PrinterConfig& c = *_config;
  QPointer<BambuPrinterAdapter> self(this);
  _camera = std::make_unique<BambuCameraCapture>(
      c.ipAddress, c.accessCredential, c.id, c.model, [self] { return self ? self->logLabel() : QStringLiteral("pending"); },
      [self] {
        if (self) self->_emitRuntimeWithCameraHealth();
      },
      _timings.camera, std::move(cameraEnvironment));

  BambuMqttClient::Callbacks callbacks;
  callbacks.logLabel = [self]() -> std::optional<QString> {
    if (!self) return std::nullopt;
    return self->logLabel();
  };
  callbacks.onSnapshot = [self](const BambuPrinterSnapshot& snapshot) {
    if (!self) return;
    self->_report(self->_withCameraHealth(self->_mapper.toRuntime(snapshot, self->_mqtt->printStartedAt())));
  };
  callbacks.onModelDetected = [self](const QString& model) {
    if (self) runDetached(self->_onModelDetected(model));
  };
  callbacks.onFirmwareDetected = [self](const QString& version) {
    if (self && self->_onFirmware) self->_onFirmware(version);
  };
  callbacks.onDeveloperModeChanged = [self](std::optional<bool>) {
    if (self) self->_emitRuntimeWithCameraHealth();
  };
  callbacks.onAccessCodeRejectedChanged = [self](bool rejected) {
    if (!self) return;
    PrinterRuntimeState state = self->runtimeState();
    if (rejected) state.lanConnected = false;
    self->_report(state);
  };
  callbacks.onLinkChanged = [self](bool) {
    if (self) self->_emitRuntimeWithCameraHealth();
  };
  _mqtt = std::make_unique<BambuMqttClient>(c.ipAddress, c.lanSerial, c.accessCredential, c.model, std::move(callbacks),
                                            _timings.mqtt);
  _ftp = std::make_unique<BambuFtpClient>(c.ipAddress, c.accessCredential, c.model, _timings.ftp);
}

BambuPrinterAdapter::~BambuPrinterAdapter() = default;

QString BambuPrinterAdapter::logLabel() const {
  if (_config->cloudSerial && !_config->cloudSerial->isEmpty()) return *_config->cloudSerial;
  return QStringLiteral("pending");
}

// ---------------------------------------------------------------- state

PrinterRuntimeState BambuPrinterAdapter::_withCameraHealth(PrinterRuntimeState state) const {
  // The report tells what the printer said last; whether it can still be heard is
  // the link's to say. The moved-printer watch looks for exactly this.
  if (!_mqtt->isConnected()) {
    state.lanConnected = false;
    state.connection = BridgeConnectionState::offline;
  }
  state.cameraHealth = _camera->health();
  state.developerMode = _mqtt->devMode().developerMode;
  state.accessCodeRejected = _mqtt->accessCodeRejected();
  return state;
}

PrinterRuntimeState BambuPrinterAdapter::runtimeState() const {
  const BambuPrinterSnapshot snapshot = _mqtt->lastSnapshot().value_or(BambuPrinterSnapshot::defaults());
  return _withCameraHealth(_mapper.toRuntime(snapshot, _mqtt->printStartedAt()));
}

void BambuPrinterAdapter::_emitRuntimeWithCameraHealth() { _report(runtimeState()); }

void BambuPrinterAdapter::_report(const PrinterRuntimeState& state) {
  if (_onRuntimeState) _onRuntimeState(state);
}

std::optional<QString> BambuPrinterAdapter::firmwareVersion() const { return _mqtt->firmwareVersion(); }

std::optional<CameraHealth> BambuPrinterAdapter::cameraHealth() const { return _camera->health(); }

std::optional<QString> BambuPrinterAdapter::_currentModel() const {
  if (_config->model && !_config->model->isEmpty()) return _config->model;
  return _mqtt->model;
}

// ---------------------------------------------------------------- link

QCoro::Task<> BambuPrinterAdapter::connect() {
  QPointer<BambuPrinterAdapter> self(this);
  co_await _mqtt->connect();
  ensureAlive(self);
  runDetached(_prepareCameraAfterMqtt());
}

QCoro::Task<> BambuPrinterAdapter::disconnect() {
  QPointer<BambuPrinterAdapter> self(this);
  co_await _camera->dispose();
  ensureAlive(self);
  co_await _mqtt->disconnect();
}

QCoro::Task<> BambuPrinterAdapter::_onModelDetected(QString model) {
  QPointer<BambuPrinterAdapter> self(this);
  co_await _camera->updateModel(model);
  ensureAlive(self);
  if (_onModel) _onModel(model);
}

QCoro::Task<> BambuPrinterAdapter::_prepareCameraAfterMqtt() {
  if (!_config->model || _config->model->isEmpty()) co_return;
  QPointer<BambuPrinterAdapter> self(this);
  const auto deadline = std::chrono::steady_clock::now() + _timings.warmUpLimit;
  while (_mqtt->messageCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    if (!_mqtt->isConnected()) break;
    co_await sleepFor(_timings.warmUpPoll);
    if (!self) co_return;
  }
  std::optional<QString> frame;
  try {
    co_await _camera->probe(true);
    ensureAlive(self);
    frame = co_await _camera->captureFrame();
    ensureAlive(self);
    _emitRuntimeWithCameraHealth();
  } catch (const OwnerGone&) {
  } catch (...) {
    if (self) {
      appLog().camera(logLabel() + QStringLiteral(" camera warm-up failed: ") +
                      describeException(std::current_exception()));
    }
  }
  if (frame) QFile::remove(*frame);
}

// ---------------------------------------------------------------- commands

QCoro::Task<> BambuPrinterAdapter::sendGcode(QString gcode) { co_await _mqtt->gcodeLine(gcode); }

QCoro::Task<std::optional<QString>> BambuPrinterAdapter::captureCameraFrame() {
  co_return co_await _camera->captureFrame();
}

std::shared_ptr<JpegFrameStream> BambuPrinterAdapter::liveCameraStream() { return _camera->liveCameraStream(); }

QCoro::Task<> BambuPrinterAdapter::pause(std::optional<QString> reason) {
  QPointer<BambuPrinterAdapter> self(this);
  co_await _mqtt->pause();
  ensureAlive(self);
  if (reason && *reason == QStringLiteral("filament")) co_await _mqtt->amsUnloadFilament();
}

QCoro::Task<> BambuPrinterAdapter::resume() { co_await _mqtt->resume(); }

QCoro::Task<> BambuPrinterAdapter::cancel() { co_await _mqtt->stop(); }

QCoro::Task<> BambuPrinterAdapter::confirmPrintRemoval() {
  runDetached(_mqtt->dismissTerminalState());
  co_return;
}

std::optional<int> BambuPrinterAdapter::_parseAmsLoadCommand(const QString& name) {
  static const QString prefix = QStringLiteral("AMS_LOAD_");
  if (!name.startsWith(prefix)) return std::nullopt;
  const QStringList parts = name.mid(prefix.size()).split(QLatin1Char('_'));
  if (parts.size() == 1) {
    bool ok = false;
    const int index = parts[0].toInt(&ok);
    if (!ok) return std::nullopt;
    return index;
  }
  if (parts.size() == 2) {
    bool unitOk = false;
    bool slotOk = false;
    const int unit = parts[0].toInt(&unitOk);
    const int slot = parts[1].toInt(&slotOk);
    if (!unitOk || !slotOk || unit < 1 || slot < 1) return std::nullopt;
    return (unit - 1) * 4 + (slot - 1);
  }
  return std::nullopt;
}

QCoro::Task<> BambuPrinterAdapter::handleCustomCommand(QString name) {
  if (name == QStringLiteral("AMS_UNLOAD")) {
    co_await _mqtt->amsUnloadFilament();
  } else if (name == QStringLiteral("AMS_RESUME")) {
    co_await _mqtt->amsControl(QStringLiteral("resume"));
  } else if (name == QStringLiteral("AMS_RESET")) {
    co_await _mqtt->amsControl(QStringLiteral("reset"));
  } else if (name == QStringLiteral("BED_CLEAN")) {
    co_await confirmPrintRemoval();
  } else if (name == QStringLiteral("CHAMBER_LIGHT_ON")) {
    co_await _mqtt->setChamberLight(true);
  } else if (name == QStringLiteral("CHAMBER_LIGHT_OFF")) {
    co_await _mqtt->setChamberLight(false);
  } else if (const std::optional<int> index = _parseAmsLoadCommand(name)) {
    co_await _mqtt->amsLoadFilament(*index);
  }
}

Json BambuPrinterAdapter::customCommandList() const {
  Json list = Json::array();
  list.push_back(customCommand(QStringLiteral("Unload filament"), QStringLiteral("AMS_UNLOAD"),
                               QStringLiteral("Unload currently loaded filament")));
  list.push_back(customCommand(QStringLiteral("AMS resume"), QStringLiteral("AMS_RESUME"),
                               QStringLiteral("Resume AMS operation")));
  list.push_back(
      customCommand(QStringLiteral("AMS reset"), QStringLiteral("AMS_RESET"), QStringLiteral("Reset AMS state")));
  list.push_back(customCommand(QStringLiteral("Bed clean reminder"), QStringLiteral("BED_CLEAN"),
                               QStringLiteral("Prompt to clear build plate")));
  list.push_back(customCommand(QStringLiteral("Chamber light on"), QStringLiteral("CHAMBER_LIGHT_ON"),
                               QStringLiteral("Turn chamber light on")));
  list.push_back(customCommand(QStringLiteral("Chamber light off"), QStringLiteral("CHAMBER_LIGHT_OFF"),
                               QStringLiteral("Turn chamber light off")));
  if (_mqtt->lastSnapshot()) {
    // Every tray of the snapshot's list is offered, the external spool included; its
    // entry loads by list position like the others.
    const int count = std::min<int>(static_cast<int>(_mqtt->lastSnapshot()->trays.size()), maxTrayCommands);
    for (int i = 0; i < count; ++i) {
      list.push_back(customCommand(QStringLiteral("Load AMS tray %1").arg(i), QStringLiteral("AMS_LOAD_%1").arg(i),
                                   QStringLiteral("Load filament from AMS tray %1").arg(i)));
    }
  }
  return list;
}

QCoro::Task<> BambuPrinterAdapter::jogPrinter(Json request) {
  QPointer<BambuPrinterAdapter> self(this);
  const GcodeSender sender = [self](QString gcode) -> QCoro::Task<> {
    ensureAlive(self);
    co_await self->sendGcode(gcode);
  };
  co_await applyHalcyJog(sender, std::move(request));
}

QCoro::Task<> BambuPrinterAdapter::enableTimelapse(bool enabled) { co_await _mqtt->enableTimelapse(enabled); }

CloudStatusFigures BambuPrinterAdapter::cloudStatusFigures(const std::optional<QString>& jobId) const {
  return _mqtt->cloudStatusFigures(jobId);
}

// ---------------------------------------------------------------- The family's answers

ReportedModelRule BambuPrinterAdapter::reportedModelRule(const QString& saved, const QString& reported) const {
  if (!BambuHalcyMake::isHalcyMakeName(saved)) return ReportedModelRule::adopt;
  // A saved make name is the one the user confirmed (the wizard warns before a make
  // other than the detected one is taken, and the printer table sets it by hand): the
  // printer's report never replaces it behind the user's back. The camera follows the
  // reported model all the same.
  const QString reportedMake = BambuHalcyMake::toHalcyName(reported);
  if (reportedMake != BambuHalcyMake::toHalcyName(saved)) {
    appLog().info(QStringLiteral("%1 reports model %2 (%3); keeping the chosen %4")
                      .arg(logLabel(), reported.trimmed(), reportedMake, saved.trimmed()));
  }
  return ReportedModelRule::keepSaved;
}

std::optional<QString> BambuPrinterAdapter::finishedJobKey() const {
  if (!_mqtt->lastSnapshot()) return std::nullopt;
  const BambuPrinterSnapshot& snapshot = *_mqtt->lastSnapshot();
  const QString state = snapshot.gcodeState.toUpper();
  if (state != QStringLiteral("FINISH") && state != QStringLiteral("FAILED")) return std::nullopt;
  const QString taskId = snapshot.taskId.value_or(QString());
  const QString subtask = snapshot.subtaskName.value_or(QString());
  if (taskId.isEmpty() && subtask.isEmpty()) return std::nullopt;
  return state + QLatin1Char('|') + taskId + QLatin1Char('|') + subtask;
}

QCoro::Task<bool> BambuPrinterAdapter::reprobeCamera() { co_return co_await _camera->updateModel(_config->model); }
