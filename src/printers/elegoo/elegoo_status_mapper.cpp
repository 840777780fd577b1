#include "printers/elegoo/elegoo_status_mapper.h"

#include <algorithm>
#include <cmath>
#include <ctime>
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

// Nearest integer, halves away from zero; none for values no integer can hold.
std::optional<qint64> rounded(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
  return std::llround(value);
}

// A job id counts only when it has text.
std::optional<QString> givenJob(const std::optional<QString>& jobId) {
  if (!jobId || jobId->isEmpty()) return std::nullopt;
  return jobId;
}

QString cloudJobId(int code, const std::optional<QString>& jobId) {
  if (namesNoJob(cloudStatusOf(code))) return QStringLiteral("0");
  return givenJob(jobId).value_or(QStringLiteral("0"));
}

std::optional<qint64> printSecondsOf(const ElegooPrinterSnapshot& snapshot, int code) {
  if (!reportsJobFigures(cloudStatusOf(code)) || !snapshot.currentTicks) return std::nullopt;
  return rounded(*snapshot.currentTicks);
}

std::optional<qint64> estimatedOf(const ElegooPrinterSnapshot& snapshot, int code) {
  if (!jobClockRuns(cloudStatusOf(code))) return std::nullopt;
  return ElegooStatusMapper::_remainingSeconds(snapshot);
}

// UTC, milliseconds (and microseconds when there are any), final "Z".
QString isoUtc(Clock::TimePoint time) {
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  qint64 seconds = micros / 1000000;
  qint64 fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  const QString decimals = fraction % 1000 != 0 ? QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'))
                                                : QStringLiteral("%1").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
  return QString::fromLatin1(date) + QLatin1Char('.') + decimals + QLatin1Char('Z');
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

int ElegooStatusMapper::statusCode(const ElegooPrinterSnapshot& snapshot) {
  const std::optional<qint64> print = snapshot.printStatus;
  const int machine = snapshot.machineState();
  if (snapshot.errorNumber && *snapshot.errorNumber != 0) return 12;
  if (machine == 10) return 10;
  if (print == 13) return 3;
  if (print == 5 || print == 6) return 4;
  if (print == 7) return 6;
  if (print == 9) return 15;
  if (print == 1 || print == 10) return 2;
  if (print == 16 || print == 18 || print == 20 || print == 21) return 2;
  if (machine == 1) return 3;
  if (machine == 0) return 0;
  return 2;
}

QString ElegooStatusMapper::labelOf(int code) { return cloudStatusLabel(cloudStatusOf(code)); }

std::optional<double> ElegooStatusMapper::_percent(const ElegooPrinterSnapshot& snapshot) {
  if (snapshot.totalTicks && *snapshot.totalTicks > 0 && snapshot.currentTicks) {
    const double percent = *snapshot.currentTicks / static_cast<double>(*snapshot.totalTicks) * 100.0;
    return std::clamp(percent, 0.0, 100.0);
  }
  if (snapshot.progress) return static_cast<double>(*snapshot.progress);
  return std::nullopt;
}

std::optional<qint64> ElegooStatusMapper::_remainingSeconds(const ElegooPrinterSnapshot& snapshot) {
  if (!snapshot.totalTicks || !snapshot.currentTicks) return std::nullopt;
  const double left = static_cast<double>(*snapshot.totalTicks) - *snapshot.currentTicks;
  if (!(left > 0)) return 0;
  return rounded(left);
}

std::optional<qint64> ElegooStatusMapper::_filamentUsed(const ElegooPrinterSnapshot& snapshot, int code,
                                                        const GcodeInfo& gcode) {
  if (!reportsJobFigures(cloudStatusOf(code))) return std::nullopt;
  if (code == 15) return gcode.filamentMm();
  const std::optional<double> percent = _percent(snapshot);
  if (!percent) return std::nullopt;
  return gcode.filamentUsedMm(*percent / 100.0);
}

QString ElegooStatusMapper::_startTimeIso(const ElegooPrinterSnapshot& snapshot, int code) const {
  Clock::TimePoint start = _clock->now();
  if (jobClockRuns(cloudStatusOf(code)) && snapshot.currentTicks && *snapshot.currentTicks > 0) {
    if (const std::optional<qint64> seconds = rounded(*snapshot.currentTicks)) start -= std::chrono::seconds(*seconds);
  }
  return isoUtc(start);
}

PrinterRuntimeState ElegooStatusMapper::toRuntime(const ElegooPrinterSnapshot& snapshot, const GcodeInfo& gcode,
                                                  bool reachable, const std::optional<QDateTime>& lastFrameAt,
                                                  bool stoppedBeforeCompletion) const {
  const int code = statusCode(snapshot);
  const QString label = labelOf(code);
  PrinterRuntimeState state;
  state.connection = reachable ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lastFrameAt) {
    state.lastReportAt = lastFrameAt;
  } else if (reachable) {
    state.lastReportAt = _clock->nowDateTime();
  }
  state.nozzleTemp = snapshot.nozzleTemp;
  state.nozzleTarget = snapshot.nozzleTarget;
  state.bedTemp = snapshot.bedTemp;
  state.bedTarget = snapshot.bedTarget;
  state.chamberTemp = snapshot.chamberTemp;
  state.chamberTarget = snapshot.chamberTarget;
  state.progressDetail = label;
  state.printSeconds = printSecondsOf(snapshot, code);
  state.filamentUsed = _filamentUsed(snapshot, code, gcode);
  state.estimatedTime = estimatedOf(snapshot, code);
  state.halcyStatusCode = code;
  state.gcodeState = code == 0 && stoppedBeforeCompletion ? QStringLiteral("CANCELED") : label.toUpper();
  state.cloudConnected = false;
  state.lanConnected = reachable;
  return state;
}

Json ElegooStatusMapper::toHalcyStatus(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                                       const std::optional<QString>& jobId, const GcodeInfo& gcode) const {
  const int code = statusCode(snapshot);
  const QString label = labelOf(code);
  const std::optional<double> percent = _percent(snapshot);
  QString detail = label;
  if (code == 3 && percent) {
    const QString name = givenJob(jobId).value_or(snapshot.taskId.value_or(QStringLiteral("local")));
    detail = QStringLiteral("Printing Job: ") + name + QStringLiteral(" Percent Complete: ") +
             QString::number(*percent, 'f', 1) + QStringLiteral("%");
  }
  Json m = Json::object();
  m["serialNumber"] = json::str(serial);
  m["status"] = code;
  m["progress"] = json::str(label);
  m["progressDetail"] = json::str(detail);
  m["tool0"] = snapshot.nozzleTemp.value_or(0.0);
  m["targetTool0"] = snapshot.nozzleTarget.value_or(0.0);
  m["bed"] = snapshot.bedTemp.value_or(0.0);
  m["targetBed"] = snapshot.bedTarget.value_or(0.0);
  m["printSeconds"] = printSecondsOf(snapshot, code).value_or(0);
  m["estimatedTime"] = estimatedOf(snapshot, code).value_or(0);
  m["jobId"] = json::str(cloudJobId(code, jobId));
  m["filamentUsed"] = _filamentUsed(snapshot, code, gcode).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = gcode.fileSize().value_or(0);
  return m;
}

Json ElegooStatusMapper::toStatusUpdate(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                                        const std::optional<QString>& jobId, const GcodeInfo& gcode) const {
  const int code = statusCode(snapshot);
  const QString j = cloudJobId(code, jobId);
  const std::optional<double> percent = _percent(snapshot);
  const qint64 p = percent ? rounded(*percent).value_or(0) : 0;
  const QString jobText = j == QStringLiteral("0") ? QString() : j;
  const std::optional<QString> given = givenJob(jobId);

  Json m = Json::object();
  m["serialNumber"] = json::str(serial);
  m["status"] = code;
  m["progress"] = "0";
  m["progressDetail"] = json::str(code == 3 && p > 0 ? QStringLiteral("printer:") + QString::number(p) + QStringLiteral("%")
                                                      : labelOf(code).toLower());
  m["estimatedTime"] = estimatedOf(snapshot, code).value_or(0);
  m["filamentUsed"] = _filamentUsed(snapshot, code, gcode).value_or(0);
  m["startTime"] = json::str(_startTimeIso(snapshot, code));
  m["printSeconds"] = printSecondsOf(snapshot, code).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = gcode.fileSize().value_or(0);
  m["temperature"] = snapshot.nozzleTemp.value_or(0.0);
  m["temperature_bed"] = snapshot.bedTemp.value_or(0.0);
  m["targetTemperature"] = snapshot.nozzleTarget.value_or(0.0);
  m["targetTemperature_bed"] = snapshot.bedTarget.value_or(0.0);
  m["door"] = 0;
  m["file"] = json::str(code == 0 || !given ? QString() : *given);
  m["jobId"] = json::str(jobText);
  m["jobID"] = json::str(jobText);
  return m;
}
