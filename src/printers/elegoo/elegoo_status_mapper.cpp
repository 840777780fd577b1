#include "printers/elegoo/elegoo_status_mapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cloud_status.h"
#include "printers/print_job_values.h"

namespace sdcp {

std::optional<qint64> intOf(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() && value->get<quint64>() > quint64(std::numeric_limits<qint64>::max())) {
      return std::nullopt;
    }
    return value->get<qint64>();
  }
  if (value->is_number_float()) {
    const double truncated = std::trunc(value->get<double>());
    // Out of range of a 64-bit integer: no value rather than an undefined one.
    if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(truncated);
  }
  if (value->is_string()) return jobvalue::parseInt(json::qstr(value->get<std::string>()));
  return jobvalue::parseInt(jobvalue::text(*value));
}

std::optional<double> realOf(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  std::optional<double> result;
  if (value->is_number()) {
    result = value->get<double>();
  } else if (value->is_string()) {
    result = jobvalue::parseDecimal(json::qstr(value->get<std::string>()));
  } else {
    result = jobvalue::parseDecimal(jobvalue::text(*value));
  }
  if (result && !std::isfinite(*result)) return std::nullopt;
  return result;
}

std::optional<QString> textOf(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  const QString text =
      (value->is_string() ? json::qstr(value->get<std::string>()) : jobvalue::text(*value)).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace sdcp

namespace {

using sdcp::member;

// A job id counts only when it has text.
std::optional<QString> givenJob(const std::optional<QString>& jobId) {
  if (!jobId || jobId->isEmpty()) return std::nullopt;
  return jobId;
}

std::optional<qint64> printSecondsOf(const ElegooPrinterSnapshot& snapshot, CloudStatus code) {
  if (!reportsJobFigures(code) || !snapshot.currentTicks) return std::nullopt;
  return bounded::seconds(*snapshot.currentTicks);
}

std::optional<qint64> estimatedOf(const ElegooPrinterSnapshot& snapshot, CloudStatus code) {
  if (!jobClockRuns(code)) return std::nullopt;
  return ElegooStatusMapper::_remainingSeconds(snapshot);
}

}  // namespace

ElegooPrinterSnapshot ElegooPrinterSnapshot::fromStatus(const Json& status) {
  static const Json noObject = Json::object();
  const Json* info = member(status, "PrintInfo");
  const Json& p = info && info->is_object() ? *info : noObject;
  ElegooPrinterSnapshot s;
  if (const Json* states = member(status, "CurrentStatus"); states && states->is_array()) {
    for (const Json& entry : *states) {
      if (!entry.is_number()) continue;
      if (const std::optional<qint64> state = sdcp::intOf(&entry)) s.machineStates << static_cast<int>(*state);
    }
  }
  s.printStatus = sdcp::intOf(member(p, "Status"));
  s.errorNumber = sdcp::intOf(member(p, "ErrorNumber"));
  s.nozzleTemp = sdcp::realOf(member(status, "TempOfNozzle"));
  s.nozzleTarget = sdcp::realOf(member(status, "TempTargetNozzle"));
  s.bedTemp = sdcp::realOf(member(status, "TempOfHotbed"));
  s.bedTarget = sdcp::realOf(member(status, "TempTargetHotbed"));
  s.chamberTemp = sdcp::realOf(member(status, "TempOfBox"));
  s.chamberTarget = sdcp::realOf(member(status, "TempTargetBox"));
  s.currentLayer = sdcp::intOf(member(p, "CurrentLayer"));
  s.totalLayers = sdcp::intOf(member(p, "TotalLayer"));
  s.currentTicks = sdcp::realOf(member(p, "CurrentTicks"));
  s.totalTicks = sdcp::intOf(member(p, "TotalTicks"));
  s.progress = sdcp::intOf(member(p, "Progress"));
  s.fileName = sdcp::textOf(member(p, "Filename"));
  s.taskId = sdcp::textOf(member(p, "TaskId"));
  s.printSpeed = sdcp::intOf(member(p, "PrintSpeedPct"));
  return s;
}

CloudStatus ElegooStatusMapper::statusCode(const ElegooPrinterSnapshot& snapshot) {
  const std::optional<qint64> print = snapshot.printStatus;
  const int machine = snapshot.machineState();
  if (snapshot.errorNumber && *snapshot.errorNumber != 0) return CloudStatus::error;
  if (machine == 10) return CloudStatus::changingFilament;
  if (print == 13) return CloudStatus::printing;
  if (print == 5 || print == 6) return CloudStatus::paused;
  if (print == 7) return CloudStatus::canceling;
  if (print == 9) return CloudStatus::clearPlate;
  if (print == 1 || print == 10) return CloudStatus::preparing;
  if (print == 16 || print == 18 || print == 20 || print == 21) return CloudStatus::preparing;
  if (machine == 1) return CloudStatus::printing;
  if (machine == 0) return CloudStatus::idle;
  return CloudStatus::preparing;
}

QString ElegooStatusMapper::labelOf(CloudStatus code) { return cloudStatusLabel(code); }

std::optional<double> ElegooStatusMapper::_percent(const ElegooPrinterSnapshot& snapshot) {
  if (snapshot.totalTicks && *snapshot.totalTicks > 0 && snapshot.currentTicks) {
    const double percent = *snapshot.currentTicks / static_cast<double>(*snapshot.totalTicks) * 100.0;
    return bounded::percent(std::clamp(percent, 0.0, 100.0));
  }
  if (snapshot.progress) return bounded::percent(static_cast<double>(*snapshot.progress));
  return std::nullopt;
}

std::optional<qint64> ElegooStatusMapper::_remainingSeconds(const ElegooPrinterSnapshot& snapshot) {
  if (!snapshot.totalTicks || !snapshot.currentTicks) return std::nullopt;
  const double left = static_cast<double>(*snapshot.totalTicks) - *snapshot.currentTicks;
  if (!(left > 0)) return 0;
  return bounded::seconds(left);
}

std::optional<qint64> ElegooStatusMapper::_filamentUsed(const ElegooPrinterSnapshot& snapshot, CloudStatus code,
                                                        const GcodeInfo& gcode) {
  if (!reportsJobFigures(code)) return std::nullopt;
  if (code == CloudStatus::clearPlate) return bounded::millimetres(gcode.filamentMm());
  const std::optional<double> percent = _percent(snapshot);
  if (!percent) return std::nullopt;
  return bounded::millimetres(gcode.filamentUsedMm(*percent / 100.0));
}

CloudStatusFigures ElegooStatusMapper::figures(const ElegooPrinterSnapshot& snapshot,
                                               const std::optional<QString>& jobId, const GcodeInfo& gcode) const {
  const std::optional<QString> given = givenJob(jobId);
  CloudStatusFigures f;
  f.style = style;
  f.status = statusCode(snapshot);
  f.statusWord = labelOf(f.status);
  f.percent = _percent(snapshot);
  f.jobName = given ? given : snapshot.taskId;
  f.nozzle = bounded::celsius(snapshot.nozzleTemp);
  f.nozzleTarget = bounded::celsius(snapshot.nozzleTarget);
  f.bed = bounded::celsius(snapshot.bedTemp);
  f.bedTarget = bounded::celsius(snapshot.bedTarget);
  f.printSeconds = printSecondsOf(snapshot, f.status);
  f.remainingSeconds = estimatedOf(snapshot, f.status);
  f.filamentUsed = _filamentUsed(snapshot, f.status, gcode);
  f.fileSize = bounded::bytes(gcode.fileSize());
  f.startTime = CloudStatusFigures::startedAt(_clock->now(), f.status, f.printSeconds);
  f.jobId = CloudStatusFigures::reportedJob(f.status, given);
  f.file = CloudStatusFigures::jobFile(f.status, given);
  return f;
}

PrinterRuntimeState ElegooStatusMapper::toRuntime(const ElegooPrinterSnapshot& snapshot, const GcodeInfo& gcode,
                                                  bool reachable, const std::optional<QDateTime>& lastFrameAt,
                                                  bool stoppedBeforeCompletion) const {
  const CloudStatusFigures f = figures(snapshot, std::nullopt, gcode);
  PrinterRuntimeState state;
  state.connection = reachable ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lastFrameAt) {
    state.lastReportAt = lastFrameAt;
  } else if (reachable) {
    state.lastReportAt = _clock->nowDateTime();
  }
  state.nozzleTemp = f.nozzle;
  state.nozzleTarget = f.nozzleTarget;
  state.bedTemp = f.bed;
  state.bedTarget = f.bedTarget;
  state.chamberTemp = bounded::celsius(snapshot.chamberTemp);
  state.chamberTarget = bounded::celsius(snapshot.chamberTarget);
  state.progressDetail = f.statusWord;
  state.printSeconds = f.printSeconds;
  state.filamentUsed = f.filamentUsed;
  state.estimatedTime = f.remainingSeconds;
  state.halcyStatusCode = f.status;
  state.gcodeState = f.status == CloudStatus::idle && stoppedBeforeCompletion ? QStringLiteral("CANCELED")
                                                                              : f.statusWord.toUpper();
  state.cloudConnected = false;
  state.lanConnected = reachable;
  return state;
}
