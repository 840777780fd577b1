#include "printers/elegoo/elegoo_cc2_status_mapper.h"

#include <QDateTime>
#include <cmath>

#include "core/cloud_status.h"
#include "printers/print_job_values.h"

namespace {

const Json& section(const Json& tree, const char* key) {
  static const Json empty = Json::object();
  if (!tree.is_object()) return empty;
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_object()) return empty;
  return *it;
}

using json::member;

std::optional<qint64> wholeNumber(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::llround(d));  // halves away from zero
}

bool inRange(const std::optional<qint64>& v, qint64 low, qint64 high) { return v && *v >= low && *v <= high; }

bool oneOf(const std::optional<QString>& v, std::initializer_list<const char*> words) {
  if (!v) return false;
  for (const char* w : words) {
    if (*v == QLatin1String(w)) return true;
  }
  return false;
}

bool oneOf(const std::optional<qint64>& v, std::initializer_list<qint64> values) {
  if (!v) return false;
  for (qint64 x : values) {
    if (*v == x) return true;
  }
  return false;
}

}  // namespace

// ---- snapshot ------------------------------------------------------------------

std::optional<qint64> ElegooCc2Snapshot::_int(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() && value->get<quint64>() > static_cast<quint64>(INT64_MAX)) return std::nullopt;
    return value->get<qint64>();
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
  }
  return jobvalue::parseInt(jobvalue::text(*value));
}

std::optional<double> ElegooCc2Snapshot::_double(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number()) {
    const double d = value->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  const std::optional<double> d = jobvalue::parseDecimal(jobvalue::text(*value));
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

ElegooCc2Snapshot ElegooCc2Snapshot::fromStatus(const Json& tree) {
  const Json& machine = section(tree, "machine_status");
  const Json& print = section(tree, "print_status");
  const Json& extruder = section(tree, "extruder");
  const Json& bed = section(tree, "heater_bed");
  const Json& chamber = section(tree, "ztemperature_sensor");

  ElegooCc2Snapshot s;
  s.status = _int(member(machine, "status"));
  s.subStatus = _int(member(machine, "sub_status"));
  if (!s.subStatus) s.subStatus = _int(member(tree, "sub_status"));
  s.progress = _double(member(machine, "progress"));
  if (const Json* state = member(print, "state"); state && !state->is_null()) {
    const QString text = jobvalue::text(*state).trimmed().toLower();
    if (!text.isEmpty()) s.state = text;
  }
  s.currentLayer = _int(member(print, "current_layer"));
  s.printDuration = _double(member(print, "print_duration"));
  s.remainingSeconds = _double(member(print, "remaining_time_sec"));
  s.nozzleTemp = _double(member(extruder, "temperature"));
  s.nozzleTarget = _double(member(extruder, "target"));
  s.bedTemp = _double(member(bed, "temperature"));
  s.bedTarget = _double(member(bed, "target"));
  s.chamberTemp = _double(member(chamber, "temperature"));
  return s;
}

bool ElegooCc2Snapshot::isComplete() const {
  return subStatus == 2077 || oneOf(state, {"complete", "completed", "finished"});
}

bool ElegooCc2Snapshot::isPrinting() const {
  if (oneOf(subStatus, {2077, 2503, 2504})) return false;
  if (status == 1 && state == QStringLiteral("printing")) return false;
  if (state) return *state == QStringLiteral("printing") || *state == QStringLiteral("paused");
  return status == 2;
}

// ---- mapper --------------------------------------------------------------------

int ElegooCc2StatusMapper::statusCode(const ElegooCc2Snapshot& s) {
  if (s.status == 14) return 12;
  if (inRange(s.subStatus, 1061, 1065) || inRange(s.subStatus, 1134, 1145) || inRange(s.subStatus, 1150, 1166)) {
    return 10;
  }
  if (s.subStatus == 2077) return 15;
  if (s.subStatus == 2503) return 6;
  if (s.subStatus == 2504) return 0;
  if (oneOf(s.subStatus, {2501, 2502, 2505})) return 4;
  if (s.state == QStringLiteral("printing") && s.status != 1) return _preparingOrPrinting(s);
  if (oneOf(s.state, {"paused", "pausing"})) return 4;
  if (s.state == QStringLiteral("stopping")) return 6;
  if (oneOf(s.state, {"complete", "completed", "finished"})) return 15;
  if (s.state == QStringLiteral("error")) return 12;
  if (oneOf(s.state, {"stopped", "cancelled", "canceled"})) return 0;
  if (!s.status || s.status == 1) return 0;
  if (s.status == 2) return _preparingOrPrinting(s);
  if (oneOf(s.status, {3, 4, 13})) return 10;
  return 2;
}

bool ElegooCc2StatusMapper::_endedByStop(const ElegooCc2Snapshot& s) {
  if (statusCode(s) != 0) return false;
  return s.subStatus == 2504 || oneOf(s.state, {"stopped", "cancelled", "canceled"});
}

int ElegooCc2StatusMapper::_preparingOrPrinting(const ElegooCc2Snapshot& s) {
  const qint64 layer = s.currentLayer.value_or(0);
  if ((!s.subStatus || *s.subStatus == 0) && layer == 0) return 2;
  if (!s.subStatus) return 3;
  if (oneOf(s.subStatus, {1045, 1405, 1133, 1066, 2801, 2802, 2901, 2902}) && layer == 0) return 2;
  return 3;
}

QString ElegooCc2StatusMapper::_label(int code) { return cloudStatusLabel(cloudStatusOf(code)); }

std::optional<qint64> ElegooCc2StatusMapper::_printSeconds(const ElegooCc2Snapshot& s, int code) {
  if (!reportsJobFigures(cloudStatusOf(code)) || !s.printDuration) return std::nullopt;
  return wholeNumber(*s.printDuration);
}

std::optional<qint64> ElegooCc2StatusMapper::_remaining(const ElegooCc2Snapshot& s, int code) {
  if (!jobClockRuns(cloudStatusOf(code)) || !s.remainingSeconds) return std::nullopt;
  if (*s.remainingSeconds <= 0) return 0;
  return wholeNumber(*s.remainingSeconds);
}

std::optional<qint64> ElegooCc2StatusMapper::_filamentUsed(const ElegooCc2Snapshot& s, int code,
                                                            const GcodeInfo& gcode) {
  if (!reportsJobFigures(cloudStatusOf(code))) return std::nullopt;
  if (code == 15) return gcode.filamentMm();
  if (!s.progress) return std::nullopt;
  return gcode.filamentUsedMm(*s.progress / 100.0);
}

QString ElegooCc2StatusMapper::_startTimeIso(const ElegooCc2Snapshot& s, int code) const {
  QDateTime start = _clock.nowDateTime().toUTC();
  if (jobClockRuns(cloudStatusOf(code)) && s.printDuration && *s.printDuration > 0) {
    if (const std::optional<qint64> seconds = wholeNumber(*s.printDuration)) start = start.addSecs(-*seconds);
  }
  return start.toString(Qt::ISODateWithMs);
}

PrinterRuntimeState ElegooCc2StatusMapper::toRuntime(const ElegooCc2Snapshot& s, bool accessCodeRejected,
                                                     const GcodeInfo& gcode, bool lanConnected) const {
  const int code = statusCode(s);
  const QString label = _label(code);
  PrinterRuntimeState state;
  state.connection = lanConnected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lanConnected) state.lastReportAt = _clock.nowDateTime();
  state.nozzleTemp = s.nozzleTemp;
  state.nozzleTarget = s.nozzleTarget;
  state.bedTemp = s.bedTemp;
  state.bedTarget = s.bedTarget;
  state.chamberTemp = s.chamberTemp;
  state.progressDetail = label;
  state.printSeconds = _printSeconds(s, code);
  state.filamentUsed = _filamentUsed(s, code, gcode);
  state.estimatedTime = _remaining(s, code);
  state.halcyStatusCode = code;
  // A job stopped at the printer maps to idle like any other; the word tells the
  // session it was canceled, not completed.
  state.gcodeState = _endedByStop(s) ? QStringLiteral("CANCELED") : label.toUpper();
  state.cloudConnected = false;
  state.lanConnected = lanConnected;
  state.accessCodeRejected = accessCodeRejected;
  return state;
}

Json ElegooCc2StatusMapper::toStatusUpdate(const QString& cloudSerial, const ElegooCc2Snapshot& s,
                                           const std::optional<QString>& jobId, const GcodeInfo& gcode) const {
  const int code = statusCode(s);
  const QString label = _label(code);
  QString detail = label.toLower();
  if (code == 3 && s.progress) {
    const std::optional<qint64> percent = wholeNumber(*s.progress);
    if (percent && *percent > 0) detail = QStringLiteral("printer:%1%").arg(*percent);
  }
  const QString file = (code == 0 || !jobId) ? QString() : *jobId;
  const QString job = (jobId && !namesNoJob(cloudStatusOf(code)) && *jobId != QStringLiteral("0"))
                          ? *jobId
                          : QString();

  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = "0";
  m["progressDetail"] = json::str(detail);
  m["estimatedTime"] = _remaining(s, code).value_or(0);
  m["filamentUsed"] = _filamentUsed(s, code, gcode).value_or(0);
  m["startTime"] = json::str(_startTimeIso(s, code));
  m["printSeconds"] = _printSeconds(s, code).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = gcode.fileSize().value_or(0);
  m["temperature"] = s.nozzleTemp.value_or(0.0);
  m["temperature_bed"] = s.bedTemp.value_or(0.0);
  m["targetTemperature"] = s.nozzleTarget.value_or(0.0);
  m["targetTemperature_bed"] = s.bedTarget.value_or(0.0);
  m["door"] = 0;
  m["file"] = json::str(file);
  m["jobId"] = json::str(job);
  m["jobID"] = json::str(job);
  return m;
}

Json ElegooCc2StatusMapper::toHalcyStatus(const QString& cloudSerial, const ElegooCc2Snapshot& s,
                                          const std::optional<QString>& jobId, const GcodeInfo& gcode) const {
  const int code = statusCode(s);
  const QString label = _label(code);
  QString detail = label;
  if (code == 3 && s.progress) {
    detail = QStringLiteral("Printing Job: ") + jobId.value_or(QStringLiteral("local")) +
             QStringLiteral(" Percent Complete: ") + QString::number(*s.progress, 'f', 1) + QStringLiteral("%");
  }
  const QString job = (jobId && code != 0 && code != 12 && code != 15) ? *jobId : QStringLiteral("0");

  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = json::str(label);
  m["progressDetail"] = json::str(detail);
  m["tool0"] = s.nozzleTemp.value_or(0.0);
  m["targetTool0"] = s.nozzleTarget.value_or(0.0);
  m["bed"] = s.bedTemp.value_or(0.0);
  m["targetBed"] = s.bedTarget.value_or(0.0);
  m["printSeconds"] = _printSeconds(s, code).value_or(0);
  m["estimatedTime"] = _remaining(s, code).value_or(0);
  m["jobId"] = json::str(job);
  m["filamentUsed"] = _filamentUsed(s, code, gcode).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = gcode.fileSize().value_or(0);
  return m;
}
