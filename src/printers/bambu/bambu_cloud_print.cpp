// The cloud print of BambuPrinterAdapter: job file download, FTPS upload with the
// camera paused, AMS and nozzle mapping, print start; the timelapse download and the
// clean-up of finished job files.

#include <QDir>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include "core/async.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/bambu_ams.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/bambu/bambu_slice_info.h"

namespace {

QString orNull(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }

QString intList(const QList<int>& values) {
  QStringList items;
  for (int v : values) items << QString::number(v);
  return logfmt::list(items);
}

QString flatList(const QList<qint64>& values) {
  QStringList items;
  for (qint64 v : values) items << QString::number(v);
  return logfmt::list(items);
}

QString entryList(const QList<Json>& entries) {
  Json array = Json::array();
  for (const Json& e : entries) array.push_back(e);
  return logfmt::value(array);
}

}  // namespace

QString BambuPrinterAdapter::_extruderLabel(std::optional<int> extruder) {
  if (!extruder) return QStringLiteral("(none)");
  if (*extruder == 0) return QStringLiteral("0/main-right");
  if (*extruder == 1) return QStringLiteral("1/deputy-left");
  return QString::number(*extruder);
}

QCoro::Task<> BambuPrinterAdapter::startCloudPrint(Json payload, QString jobDirectory) {
  const std::optional<QString> jobId = json::memberText(payload, "jobId");
  const std::optional<QString> jobName = json::memberText(payload, "jobName");
  std::optional<QString> url = json::memberText(payload, "gcodeFile");
  if (!url) url = json::memberText(payload, "threemfFile");
  if (!url || url->isEmpty()) throw StateError(QStringLiteral("Print message missing gcodeFile or threemfFile URL"));
  if (_mqtt->devMode().developerMode == false) {
    throw StateError(QStringLiteral(
        "Developer Mode is off on this printer, so it refuses print commands. On the printer: Settings → Network → "
        "LAN Only Mode → Developer Mode, restart it, then re-enter the new access code in Bridge."));
  }

  QPointer<BambuPrinterAdapter> self(this);
  _sendingCloudPrint = true;
  const std::exception_ptr failure = (co_await tryAwait(_sendCloudPrint(payload, *url, jobDirectory, jobId, jobName))).failure;
  if (self) self->_sendingCloudPrint = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> BambuPrinterAdapter::_sendCloudPrint(Json payload, QString url, QString jobDirectory,
                                                   std::optional<QString> jobId, std::optional<QString> jobName) {
  QPointer<BambuPrinterAdapter> self(this);
  appLog().cloudPrint(QStringLiteral("downloading print file jobId=%1 name=%2").arg(orNull(jobId), orNull(jobName)));

  const QString downloadName = QUrl(url).path().section(QLatin1Char('/'), -1);
  const QString storageName = BambuFtpClient::deriveRemoteFilename(downloadName);
  const QString localFile = jobDirectory + QLatin1Char('/') + storageName;
  const JobFileCleanup cleanup(localFile);
  QDir().mkpath(jobDirectory);
  const qint64 bytes = co_await JobDownload::toFile(url, localFile, _timings.download);
  ensureAlive(self);
  appLog().cloudPrint(QStringLiteral("downloaded %1 bytes as %2 → %3").arg(bytes).arg(downloadName, storageName));
  appLog().cloudPrint(QStringLiteral("uploading %1 to printer via FTPS").arg(storageName));

  _ftp->setModel(_currentModel());
  ++_uploadGeneration;
  // Recorded before the upload, so that a failed upload still leaves the name for the
  // later clean-up.
  _lastUploadName = storageName;
  BambuFtpClient* ftp = _ftp.get();
  const std::function<QCoro::Task<>()> upload = [ftp, localFile, storageName] {
    return ftp->uploadFile(localFile, storageName);
  };
  co_await _camera->pausedWhile<void>(upload);
  ensureAlive(self);
  appLog().cloudPrint(QStringLiteral("FTP upload complete"));

  const QList<Json> trays = BambuAmsPrint::extractTrays(payload);
  const QList<int> filamentIds = BambuSliceInfo::readFilamentIds(localFile);
  const int plateId = BambuSliceInfo::readPlateId(localFile);
  const std::optional<int> sliceExtruder = BambuSliceInfo::readSingleNozzleExtruder(localFile);
  const std::optional<int> requested = BambuAmsPrint::explicitExtruderFromPrintMessage(payload);
  const std::optional<BambuSlotExtruders> slotExtruders = BambuSliceInfo::readSlotExtruders(localFile);
  const std::optional<QList<int>> perSlot =
      slotExtruders ? std::optional<QList<int>>(slotExtruders->bySlot) : std::nullopt;

  const std::optional<QString> model = _currentModel();
  const BambuPrintAmsMapping mapping =
      BambuAmsPrint::mappingForPrint(payload, model, sliceExtruder, filamentIds, perSlot);
  if (sliceExtruder && requested && *sliceExtruder != *requested) {
    appLog().cloudPrint(QStringLiteral("extruder override: 3MF sliced for %1 but Halcy requested %2 — using the "
                                       "slice (gcode drives that nozzle)")
                            .arg(_extruderLabel(sliceExtruder), _extruderLabel(requested)));
  }
  appLog().cloudPrint(QStringLiteral("AMS trays=") + QString::number(trays.size()) +
                      QStringLiteral(" slice_filaments=") + intList(filamentIds) +
                      QStringLiteral(" slice_extruder=") + _extruderLabel(sliceExtruder) +
                      QStringLiteral(" slot_extruders=") + (perSlot ? intList(*perSlot) : QStringLiteral("(none)")) +
                      QStringLiteral(" halcy_extruder=") + _extruderLabel(requested) +
                      QStringLiteral(" plate=") + QString::number(plateId) +
                      QStringLiteral(" use_ams=") + logfmt::flag(mapping.useAms) +
                      QStringLiteral(" ams_mapping=") + flatList(mapping.amsMapping) +
                      QStringLiteral(" ams_mapping2=") + entryList(mapping.amsMapping2) +
                      QStringLiteral(" nozzle_mapping=(none) model=") + orNull(model));

  const std::optional<QList<int>> nozzleMapping = _rackNozzleMapping(slotExtruders, model);

  BambuStartPrintArgs args;
  args.amsMapping = mapping.amsMapping;
  args.amsMapping2 = mapping.amsMapping2;
  args.fileName = storageName;
  args.nozzleMapping = nozzleMapping;
  args.plateId = plateId;
  args.subtaskName = jobName.value_or(storageName);
  args.useAms = mapping.useAms;
  co_await _mqtt->startPrint(std::move(args));
  ensureAlive(self);
  appLog().cloudPrint(QStringLiteral("print command sent for jobId=%1").arg(orNull(jobId)));
}

std::optional<QList<int>> BambuPrinterAdapter::_rackNozzleMapping(const std::optional<BambuSlotExtruders>& assignment,
                                                                 const std::optional<QString>& model) {
  if (!BambuNozzleRack::isRackModel(model)) return std::nullopt;
  const std::optional<qint64> live = _mqtt->liveRackNozzleId();
  std::optional<QList<int>> result;
  QString reason;
  if (!assignment) {
    reason = QStringLiteral("no per-filament nozzle assignment in the 3MF");
  } else if (assignment->severalNozzles) {
    reason = QStringLiteral("plate uses several rack nozzles — positions not derivable");
  } else {
    const std::optional<int> liveId = live ? std::optional<int>(static_cast<int>(*live)) : std::nullopt;
    result = BambuNozzleRack::resolveMapping(assignment->bySlot, liveId);
    if (!result) {
      reason = assignment->bySlot.contains(0) ? QStringLiteral("no live rack position (src/tar=%1)").arg(logfmt::optional(live))
                                         : QStringLiteral("fixed hotend only");
    } else {
      reason = QStringLiteral("rack nozzle %1").arg(logfmt::optional(live));
    }
  }
  appLog().cloudPrint(QStringLiteral("H2C nozzle_mapping %1 — %2 (slot_extruders=%3)")
                          .arg(result ? QStringLiteral("set") : QStringLiteral("omitted"), reason,
                               assignment ? intList(assignment->bySlot) : QStringLiteral("?")));
  return result;
}

QCoro::Task<std::optional<QString>> BambuPrinterAdapter::fetchTimelapseFile(QString directory) {
  co_return co_await _ftp->downloadTimelapse(directory);
}

QCoro::Task<> BambuPrinterAdapter::cleanupFinishedJobFile() {
  if (!_lastUploadName) co_return;
  const QString name = *_lastUploadName;
  if (_sendingCloudPrint) {
    appLog().cloudPrint(QStringLiteral("SD cleanup of %1 skipped — a cloud print is being sent").arg(name));
    co_return;
  }
  const QString state = _mqtt->lastSnapshot() ? _mqtt->lastSnapshot()->gcodeState.toUpper() : QString();
  static const QStringList busy = {QStringLiteral("PREPARE"), QStringLiteral("SLICING"), QStringLiteral("RUNNING"),
                                   QStringLiteral("PAUSE")};
  if (_mqtt->isConnected() && !busy.contains(state)) {
    _lastUploadName.reset();
    const int generation = _uploadGeneration;
    QPointer<BambuPrinterAdapter> self(this);
    // Asked when the deletion's turn comes in the printer's transfer queue: a newer job
    // may have started meanwhile.
    const std::function<bool()> stillWanted = [self, generation] {
      return self && self->_uploadGeneration == generation && !self->_sendingCloudPrint;
    };
    co_await _ftp->deleteFile(name, stillWanted);
    co_return;
  }
  const QString why = _mqtt->isConnected() ? QStringLiteral("is ") + state : QStringLiteral("not connected");
  appLog().cloudPrint(QStringLiteral("SD cleanup of %1 skipped — printer %2").arg(name, why));
}
