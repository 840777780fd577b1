#include "printers/elegoo/elegoo_adapter_base.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QStringList>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/temp_folder.h"
#include "platform/atomic_file.h"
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
  QStringList fields;
  for (const CloudPrintFile& file : files) fields << file.jobField;
  appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                     .arg(json::memberText(payload, "jobId").value_or(QStringLiteral("?")),
                          json::memberText(payload, "jobName").value_or(QStringLiteral("?")),
                          fields.join(QStringLiteral(", "))));
  return files;
}

QCoro::Task<> ElegooAdapterBase::_printFirstWorkingFile(Json payload, QList<CloudPrintFile> files,
                                                        QString jobDirectory, QString family) {
  QPointer<ElegooAdapterBase> self(this);
  const std::optional<QString> jobId = json::memberText(payload, "jobId");
  std::exception_ptr last;
  for (const CloudPrintFile& file : files) {
    appLog().cloudPrint(QStringLiteral("downloading %1 from %2").arg(file.fileName, file.jobField));
    QCoro::Task<> send = _sendFile(file, payload, jobDirectory);
    const Attempt<void> attempt = co_await tryAwait(std::move(send));
    if (!self) std::rethrow_exception(attempt.failure ? attempt.failure : std::make_exception_ptr(OwnerGone()));
    if (!attempt.failed()) {
      appLog().cloudPrint(QStringLiteral("%1 print started jobId=%2 via %3")
                              .arg(family, jobId.value_or(QStringLiteral("?")), file.jobField));
      co_return;
    }
    last = _fileFailed(file, attempt.failure);
    appLog().warn(QStringLiteral("Print download/upload failed for %1: %2").arg(file.jobField, describeException(last)));
  }
  throw StateError(QStringLiteral("All print file URLs failed (%1 tried): %2")
                       .arg(files.size())
                       .arg(describeException(last)));
}

std::exception_ptr ElegooAdapterBase::_fileFailed(const CloudPrintFile&, std::exception_ptr failure) {
  return failure;
}
