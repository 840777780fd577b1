#include "printers/prusa/prusa_status_mapper.h"

#include "core/cloud_status.h"

CloudStatus PrusaStatusMapper::statusCode(const PrusaPrinterSnapshot& snapshot) {
  const QString printer = snapshot.printerState.toUpper();
  const QString job = snapshot.jobState.value_or(QString()).toUpper();
  if (printer == QLatin1String("FINISHED") || job == QLatin1String("FINISHED")) return CloudStatus::clearPlate;
  if (printer == QLatin1String("PRINTING")) return CloudStatus::printing;
  if (printer == QLatin1String("PAUSED") || printer == QLatin1String("ATTENTION")) return CloudStatus::paused;
  if (printer == QLatin1String("BUSY")) return CloudStatus::preparing;
  if (printer == QLatin1String("ERROR")) return CloudStatus::error;
  return CloudStatus::idle;
}

QString PrusaStatusMapper::label(CloudStatus code) {
  switch (code) {
    case CloudStatus::preparing: return QStringLiteral("Preparing");
    case CloudStatus::printing: return QStringLiteral("Job Printing");
    case CloudStatus::paused: return QStringLiteral("Paused");
    case CloudStatus::canceling: return QStringLiteral("Canceling");
    case CloudStatus::complete: return QStringLiteral("Complete");
    case CloudStatus::error: return QStringLiteral("Error");
    case CloudStatus::clearPlate: return QStringLiteral("Clear build plate");
    default: return QStringLiteral("Idle");
  }
}

std::optional<qint64> PrusaStatusMapper::_filamentUsed(const PrusaPrinterSnapshot& snapshot, CloudStatus code,
                                                       const GcodeInfo& gcode) {
  if (jobClockRuns(code)) {
    const std::optional<double> percent = bounded::percent(snapshot.progress);
    if (!percent) return std::nullopt;
    return bounded::millimetres(gcode.filamentUsedMm(*percent / 100.0));
  }
  if (code == CloudStatus::complete || code == CloudStatus::clearPlate) return bounded::millimetres(gcode.filamentMm());
  return std::nullopt;
}

CloudStatusFigures PrusaStatusMapper::figures(const PrusaPrinterSnapshot& snapshot,
                                              const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) const {
  CloudStatusFigures f;
  f.style = style;
  f.status = statusCode(snapshot);
  f.statusWord = label(f.status);
  f.percent = bounded::percent(snapshot.progress);
  if (cloudJobId) {
    f.jobName = cloudJobId;
  } else if (snapshot.jobId) {
    f.jobName = QString::number(*snapshot.jobId);
  }
  f.nozzle = bounded::celsius(snapshot.nozzleTemp);
  f.nozzleTarget = bounded::celsius(snapshot.nozzleTarget);
  f.bed = bounded::celsius(snapshot.bedTemp);
  f.bedTarget = bounded::celsius(snapshot.bedTarget);
  f.printSeconds = bounded::seconds(snapshot.printSeconds);
  f.remainingSeconds = bounded::seconds(snapshot.timeRemaining);
  f.filamentUsed = _filamentUsed(snapshot, f.status, gcode);
  f.fileSize = bounded::bytes(gcode.fileSize());
  f.startTime = _clock->now();
  f.jobId = CloudStatusFigures::reportedJob(f.status, cloudJobId);
  f.file = CloudStatusFigures::jobFile(f.status, cloudJobId);
  return f;
}

PrinterRuntimeState PrusaStatusMapper::toRuntime(const PrusaPrinterSnapshot& snapshot, bool lanConnected) const {
  const CloudStatusFigures f = figures(snapshot);
  PrinterRuntimeState state;
  state.connection = lanConnected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lanConnected) state.lastReportAt = _clock->nowDateTime();
  state.nozzleTemp = f.nozzle;
  state.nozzleTarget = f.nozzleTarget;
  state.bedTemp = f.bed;
  state.bedTarget = f.bedTarget;
  state.progressDetail = f.statusWord;
  if (snapshot.jobId) state.jobId = QString::number(*snapshot.jobId);
  state.printSeconds = f.printSeconds;
  state.estimatedTime = f.remainingSeconds;
  state.halcyStatusCode = f.status;
  state.gcodeState = snapshot.printerState;
  state.lanConnected = lanConnected;
  return state;
}
