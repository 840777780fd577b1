#include "printers/elegoo/elegoo_adapter_base.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/temp_folder.h"
#include "platform/atomic_file.h"
#include "printers/cloud_print_walk.h"
#include "printers/elegoo/elegoo_halcy_make.h"

ElegooAdapterBase::ElegooAdapterBase(PrinterConfigPtr config, std::function<void(const QString&)> onFirmware,
                                     std::function<void(const QString&)> onModel,
                                     std::function<void(const PrinterRuntimeState&)> onRuntimeState,
                                     int cameraPort, const QString& cameraPath, ElegooCameraTimings cameraTimings)
    : _config(std::move(config)),
      _onFirmware(std::move(onFirmware)),
      _onModel(std::move(onModel)),
      _onRuntimeState(std::move(onRuntimeState)) {
  _camera = std::make_unique<ElegooCamera>(_config->ipAddress, cameraPort, cameraPath, _workerLabel(),
                                           std::move(cameraTimings));
}

ElegooAdapterBase::~ElegooAdapterBase() = default;

QString ElegooAdapterBase::logLabel() const {
  if (_config->cloudSerial && !_config->cloudSerial->isEmpty()) return *_config->cloudSerial;
  return QStringLiteral("pending");
}

std::function<QString()> ElegooAdapterBase::_workerLabel() {
  QPointer<ElegooAdapterBase> self(this);
  return [self] { return self ? self->logLabel() : QStringLiteral("pending"); };
}

void ElegooAdapterBase::_report() {
  if (_onRuntimeState) _onRuntimeState(runtimeState());
}

ReportedModelRule ElegooAdapterBase::reportedModelRule(const QString& saved, const QString& reported) const {
  if (ElegooHalcyMake::isHalcyMakeName(saved) &&
      ElegooHalcyMake::toHalcyName(saved) == ElegooHalcyMake::toHalcyName(reported)) {
    return ReportedModelRule::keepSaved;
  }
  return ReportedModelRule::adopt;
}

QCoro::Task<> ElegooAdapterBase::handleCustomCommand(QString name) {
  if (name == QStringLiteral("BED_CLEAN")) co_await confirmPrintRemoval();
}

// ---------------------------------------------------------------- camera

QCoro::Task<std::optional<QByteArray>> ElegooAdapterBase::_captureFrame() { return _camera->captureFrame(); }

QCoro::Task<std::optional<QString>> ElegooAdapterBase::captureCameraFrame() {
  QPointer<ElegooAdapterBase> self(this);
  const QString id = _config->id;
  const std::optional<QByteArray> frame = co_await _captureFrame();
  if (!self || !frame) co_return std::nullopt;
  const QString path = QDir(privateTempFolder())
                           .filePath(QStringLiteral("halcy_cam_%1_%2.jpg").arg(id).arg(QDateTime::currentMSecsSinceEpoch()));
  writeFileAtomically(path, *frame);
  co_return path;
}

// ---------------------------------------------------------------- cloud print

QList<CloudPrintFile> ElegooAdapterBase::_printFiles(const Json& payload, const QString& noFileMessage) const {
  const QList<CloudPrintFile> files = CloudPrintFileResolver::elegooCandidates(payload);
  if (files.isEmpty()) throw StateError(noFileMessage);
  logCloudPrintFiles(payload, files);
  return files;
}

QCoro::Task<> ElegooAdapterBase::_printFirstWorkingFile(Json payload, QList<CloudPrintFile> files,
                                                        QString jobDirectory, QString family) {
  CloudPrintWalk walk;
  walk.family = std::move(family);
  // Called only while the adapter lives: the walk checks its owner after every file.
  walk.send = [this, payload, jobDirectory](CloudPrintFile file) { return _sendFile(std::move(file), payload, jobDirectory); };
  walk.failed = [this](const CloudPrintFile& file, std::exception_ptr failure) { return _fileFailed(file, failure); };
  return printFirstWorkingFile(this, std::move(files), json::memberText(payload, "jobId"), std::move(walk));
}

std::exception_ptr ElegooAdapterBase::_fileFailed(const CloudPrintFile&, std::exception_ptr failure) {
  return failure;
}
