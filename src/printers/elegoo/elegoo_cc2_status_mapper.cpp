#include "printers/elegoo/elegoo_cc2_status_mapper.h"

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

CloudStatus ElegooCc2StatusMapper::statusCode(const ElegooCc2Snapshot& s) {
  if (s.status == 14) return CloudStatus::error;
  if (inRange(s.subStatus, 1061, 1065) || inRange(s.subStatus, 1134, 1145) || inRange(s.subStatus, 1150, 1166)) {
    return CloudStatus::changingFilament;
  }
  if (s.subStatus == 2077) return CloudStatus::clearPlate;
  if (s.subStatus == 2503) return CloudStatus::canceling;
  if (s.subStatus == 2504) return CloudStatus::idle;
  if (oneOf(s.subStatus, {2501, 2502, 2505})) return CloudStatus::paused;
  if (s.state == QStringLiteral("printing") && s.status != 1) return _preparingOrPrinting(s);
  if (oneOf(s.state, {"paused", "pausing"})) return CloudStatus::paused;
  if (s.state == QStringLiteral("stopping")) return CloudStatus::canceling;
  if (oneOf(s.state, {"complete", "completed", "finished"})) return CloudStatus::clearPlate;
  if (s.state == QStringLiteral("error")) return CloudStatus::error;
  if (oneOf(s.state, {"stopped", "cancelled", "canceled"})) return CloudStatus::idle;
  if (!s.status || s.status == 1) return CloudStatus::idle;
  if (s.status == 2) return _preparingOrPrinting(s);
  if (oneOf(s.status, {3, 4, 13})) return CloudStatus::changingFilament;
  return CloudStatus::preparing;
}

bool ElegooCc2StatusMapper::_endedByStop(const ElegooCc2Snapshot& s) {
  if (statusCode(s) != CloudStatus::idle) return false;
  return s.subStatus == 2504 || oneOf(s.state, {"stopped", "cancelled", "canceled"});
}

CloudStatus ElegooCc2StatusMapper::_preparingOrPrinting(const ElegooCc2Snapshot& s) {
  const qint64 layer = s.currentLayer.value_or(0);
  if ((!s.subStatus || *s.subStatus == 0) && layer == 0) return CloudStatus::preparing;
  if (!s.subStatus) return CloudStatus::printing;
  if (oneOf(s.subStatus, {1045, 1405, 1133, 1066, 2801, 2802, 2901, 2902}) && layer == 0) {
    return CloudStatus::preparing;
  }
  return CloudStatus::printing;
}

QString ElegooCc2StatusMapper::_label(CloudStatus code) { return cloudStatusLabel(code); }

std::optional<qint64> ElegooCc2StatusMapper::_printSeconds(const ElegooCc2Snapshot& s, CloudStatus code) {
  if (!reportsJobFigures(code) || !s.printDuration) return std::nullopt;
  return bounded::seconds(*s.printDuration);
}

std::optional<qint64> ElegooCc2StatusMapper::_remaining(const ElegooCc2Snapshot& s, CloudStatus code) {
  if (!jobClockRuns(code) || !s.remainingSeconds) return std::nullopt;
  if (*s.remainingSeconds <= 0) return 0;
  return bounded::seconds(*s.remainingSeconds);
}

std::optional<qint64> ElegooCc2StatusMapper::_filamentUsed(const ElegooCc2Snapshot& s, CloudStatus code,
                                                            const GcodeInfo& gcode) {
  if (!reportsJobFigures(code)) return std::nullopt;
  if (code == CloudStatus::clearPlate) return bounded::millimetres(gcode.filamentMm());
  const std::optional<double> percent = bounded::percent(s.progress);
  if (!percent) return std::nullopt;
  return bounded::millimetres(gcode.filamentUsedMm(*percent / 100.0));
}

CloudStatusFigures ElegooCc2StatusMapper::figures(const ElegooCc2Snapshot& s, const std::optional<QString>& jobId,
                                                  const GcodeInfo& gcode) const {
  CloudStatusFigures f;
  f.style = style;
  f.status = statusCode(s);
  f.statusWord = _label(f.status);
  f.percent = bounded::percent(s.progress);
  f.jobName = jobId;
  f.nozzle = bounded::celsius(s.nozzleTemp);
  f.nozzleTarget = bounded::celsius(s.nozzleTarget);
  f.bed = bounded::celsius(s.bedTemp);
  f.bedTarget = bounded::celsius(s.bedTarget);
  f.printSeconds = _printSeconds(s, f.status);
  f.remainingSeconds = _remaining(s, f.status);
  f.filamentUsed = _filamentUsed(s, f.status, gcode);
  f.fileSize = bounded::bytes(gcode.fileSize());
  f.startTime = CloudStatusFigures::startedAt(_clock.now(), f.status, f.printSeconds);
  f.jobId = CloudStatusFigures::reportedJob(f.status, jobId);
  f.file = CloudStatusFigures::jobFile(f.status, jobId);
  return f;
}

PrinterRuntimeState ElegooCc2StatusMapper::toRuntime(const ElegooCc2Snapshot& s, bool accessCodeRejected,
                                                     const GcodeInfo& gcode, bool lanConnected) const {
  const CloudStatusFigures f = figures(s, std::nullopt, gcode);
  PrinterRuntimeState state;
  state.connection = lanConnected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lanConnected) state.lastReportAt = _clock.nowDateTime();
  state.nozzleTemp = f.nozzle;
  state.nozzleTarget = f.nozzleTarget;
  state.bedTemp = f.bed;
  state.bedTarget = f.bedTarget;
  state.chamberTemp = bounded::celsius(s.chamberTemp);
  state.progressDetail = f.statusWord;
  state.printSeconds = f.printSeconds;
  state.filamentUsed = f.filamentUsed;
  state.estimatedTime = f.remainingSeconds;
  state.halcyStatusCode = f.status;
  // A job stopped at the printer maps to idle like any other; the word tells the
  // session it was canceled, not completed.
  state.gcodeState = _endedByStop(s) ? QStringLiteral("CANCELED") : f.statusWord.toUpper();
  state.cloudConnected = false;
  state.lanConnected = lanConnected;
  state.accessCodeRejected = accessCodeRejected;
  return state;
}
