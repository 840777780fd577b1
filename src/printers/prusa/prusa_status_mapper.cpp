#include "printers/prusa/prusa_status_mapper.h"

#include <cmath>

#include "core/cloud_status.h"

namespace {

Json realOrZero(const std::optional<double>& value) { return value ? *value : 0.0; }
Json intOrZero(const std::optional<qint64>& value) { return value ? *value : 0; }

}  // namespace

int PrusaStatusMapper::statusCode(const PrusaPrinterSnapshot& snapshot) {
  const QString printer = snapshot.printerState.toUpper();
  const QString job = snapshot.jobState.value_or(QString()).toUpper();
  if (printer == QLatin1String("FINISHED") || job == QLatin1String("FINISHED")) return 15;
  if (printer == QLatin1String("PRINTING")) return 3;
  if (printer == QLatin1String("PAUSED") || printer == QLatin1String("ATTENTION")) return 4;
  if (printer == QLatin1String("BUSY")) return 2;
  if (printer == QLatin1String("ERROR")) return 12;
  return 0;
}

QString PrusaStatusMapper::label(int code) {
  switch (code) {
    case 2: return QStringLiteral("Preparing");
    case 3: return QStringLiteral("Job Printing");
    case 4: return QStringLiteral("Paused");
    case 6: return QStringLiteral("Canceling");
    case 7: return QStringLiteral("Complete");
    case 12: return QStringLiteral("Error");
    case 15: return QStringLiteral("Clear build plate");
    default: return QStringLiteral("Idle");
  }
}

std::optional<qint64> PrusaStatusMapper::_filamentUsed(const PrusaPrinterSnapshot& snapshot, int code,
                                                       const GcodeInfo& gcode) {
  switch (code) {
    case 2:
    case 3:
    case 4:
    case 6:
      if (!snapshot.progress) return std::nullopt;
      return gcode.filamentUsedMm(*snapshot.progress / 100.0);
    case 7:
    case 15: return gcode.filamentMm();
    default: return std::nullopt;
  }
}

QString PrusaStatusMapper::_halcyJobId(int code, const std::optional<QString>& cloudJobId) {
  if (namesNoJob(cloudStatusOf(code))) return QStringLiteral("0");
  return cloudJobId.value_or(QStringLiteral("0"));
}

PrinterRuntimeState PrusaStatusMapper::toRuntime(const PrusaPrinterSnapshot& snapshot, bool lanConnected) const {
  const int code = statusCode(snapshot);
  PrinterRuntimeState state;
  state.connection = lanConnected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lanConnected) state.lastReportAt = _clock->nowDateTime();
  state.nozzleTemp = snapshot.nozzleTemp;
  state.nozzleTarget = snapshot.nozzleTarget;
  state.bedTemp = snapshot.bedTemp;
  state.bedTarget = snapshot.bedTarget;
  state.progressDetail = label(code);
  if (snapshot.jobId) state.jobId = QString::number(*snapshot.jobId);
  state.printSeconds = snapshot.printSeconds;
  state.estimatedTime = snapshot.timeRemaining;
  state.halcyStatusCode = code;
  state.gcodeState = snapshot.printerState;
  state.lanConnected = lanConnected;
  return state;
}

Json PrusaStatusMapper::toHalcyStatus(const QString& cloudSerial, const PrusaPrinterSnapshot& snapshot,
                                      const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) const {
  const int code = statusCode(snapshot);
  QString detail = label(code);
  if (code == 3 && snapshot.progress) {
    const QString job = cloudJobId ? *cloudJobId
                        : snapshot.jobId ? QString::number(*snapshot.jobId)
                                         : QStringLiteral("local");
    detail = QStringLiteral("Printing Job: ") + job + QStringLiteral(" Percent Complete: ") +
             QString::number(*snapshot.progress, 'f', 1) + u'%';
  }
  Json status = Json::object();
  status["serialNumber"] = json::str(cloudSerial);
  status["status"] = code;
  status["progress"] = json::str(label(code));
  status["progressDetail"] = json::str(detail);
  status["tool0"] = realOrZero(snapshot.nozzleTemp);
  status["targetTool0"] = realOrZero(snapshot.nozzleTarget);
  status["bed"] = realOrZero(snapshot.bedTemp);
  status["targetBed"] = realOrZero(snapshot.bedTarget);
  status["printSeconds"] = intOrZero(snapshot.printSeconds);
  status["estimatedTime"] = intOrZero(snapshot.timeRemaining);
  status["jobId"] = json::str(_halcyJobId(code, cloudJobId));
  status["filamentUsed"] = intOrZero(_filamentUsed(snapshot, code, gcode));
  status["bytesRead"] = 0;
  status["fileSize"] = intOrZero(gcode.fileSize());
  return status;
}

Json PrusaStatusMapper::toStatusUpdate(const QString& cloudSerial, const PrusaPrinterSnapshot& snapshot,
                                       const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) const {
  const int code = statusCode(snapshot);
  QString detail = label(code).toLower();
  if (code == 3 && snapshot.progress) {
    const double rounded = std::round(*snapshot.progress);
    if (rounded > 0) detail = QStringLiteral("printer:") + QString::number(static_cast<qint64>(rounded)) + u'%';
  }
  const QString jobId = _halcyJobId(code, cloudJobId);
  const QString reportedJobId = jobId == QLatin1String("0") ? QString() : jobId;
  Json update = Json::object();
  update["serialNumber"] = json::str(cloudSerial);
  update["status"] = code;
  update["progress"] = "0";
  update["progressDetail"] = json::str(detail);
  update["estimatedTime"] = intOrZero(snapshot.timeRemaining);
  update["filamentUsed"] = intOrZero(_filamentUsed(snapshot, code, gcode));
  update["startTime"] = _clock->nowMs();
  update["printSeconds"] = intOrZero(snapshot.printSeconds);
  update["bytesRead"] = 0;
  update["fileSize"] = intOrZero(gcode.fileSize());
  update["temperature"] = realOrZero(snapshot.nozzleTemp);
  update["temperature_bed"] = realOrZero(snapshot.bedTemp);
  update["targetTemperature"] = realOrZero(snapshot.nozzleTarget);
  update["targetTemperature_bed"] = realOrZero(snapshot.bedTarget);
  update["door"] = 0;
  update["file"] = code == 0 || !cloudJobId ? std::string() : json::str(*cloudJobId);
  update["jobId"] = json::str(reportedJobId);
  update["jobID"] = json::str(reportedJobId);
  return update;
}
