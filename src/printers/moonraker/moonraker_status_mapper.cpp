#include "printers/moonraker/moonraker_status_mapper.h"

#include <cmath>

#include "core/cloud_status.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "printers/print_job_values.h"

namespace {

const Json& objectOr(const Json& status, const std::string& name) {
  static const Json empty = Json::object();
  if (!status.is_object()) return empty;
  auto it = status.find(name);
  return it != status.end() && it->is_object() ? *it : empty;
}

const Json& memberOrNull(const Json& object, const char* key) {
  static const Json null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Whole number nearest to `value`, kept within 64 bits.
qint64 whole(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9.2e18;
  return std::llround(std::clamp(value, -limit, limit));
}


}  // namespace

std::optional<QString> MoonrakerSnapshot::readText(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const QString text = jobvalue::text(value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<double> MoonrakerSnapshot::readNumber(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  const std::optional<double> parsed = jobvalue::parseDecimal(jobvalue::text(value));
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return parsed;
}

std::optional<qint64> MoonrakerSnapshot::readInteger(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return std::nullopt;
    return static_cast<qint64>(std::trunc(v));
  }
  return jobvalue::parseInt(jobvalue::text(value));
}

MoonrakerSnapshot MoonrakerSnapshot::fromStatus(const Json& status, const std::optional<QString>& chamberObject,
                                                std::optional<qint64> estimatedSeconds) {
  MoonrakerSnapshot s;
  const Json& webhooks = objectOr(status, "webhooks");
  const Json& stats = objectOr(status, "print_stats");
  const Json& sdcard = objectOr(status, "virtual_sdcard");
  const Json& display = objectOr(status, "display_status");
  const Json& toolhead = objectOr(status, "toolhead");
  const Json& bed = objectOr(status, "heater_bed");

  s.klippyState = readText(memberOrNull(webhooks, "state")).value_or(QStringLiteral("ready"));
  s.printState = readText(memberOrNull(stats, "state")).value_or(QStringLiteral("standby"));
  s.filename = readText(memberOrNull(stats, "filename"));
  s.printDuration = readNumber(memberOrNull(stats, "print_duration"));
  s.filamentUsed = readNumber(memberOrNull(stats, "filament_used"));
  const std::optional<double> shown = readNumber(memberOrNull(display, "progress"));
  s.progress = shown && *shown > 0 ? shown : readNumber(memberOrNull(sdcard, "progress"));
  s.fileSize = readInteger(memberOrNull(sdcard, "file_size"));

  // The active tool head's extruder, when the status carries it; else the first one.
  const Json* nozzle = &objectOr(status, "extruder");
  if (const auto active = readText(memberOrNull(toolhead, "extruder"))) {
    const Json& named = objectOr(status, active->toStdString());
    if (!named.empty()) nozzle = &named;
  }
  s.nozzleTemp = readNumber(memberOrNull(*nozzle, "temperature"));
  s.nozzleTarget = readNumber(memberOrNull(*nozzle, "target"));
  s.bedTemp = readNumber(memberOrNull(bed, "temperature"));
  s.bedTarget = readNumber(memberOrNull(bed, "target"));
  if (chamberObject) {
    const Json& chamber = objectOr(status, chamberObject->toStdString());
    s.chamberTemp = readNumber(memberOrNull(chamber, "temperature"));
    s.chamberTarget = readNumber(memberOrNull(chamber, "target"));
  }
  s.estimatedSeconds = estimatedSeconds;
  return s;
}

int MoonrakerStatusMapper::statusCode(const MoonrakerSnapshot& s) {
  const QString& klippy = s.klippyState;
  if (klippy == QLatin1String("shutdown") || klippy == QLatin1String("error") ||
      klippy == QLatin1String("disconnected")) {
    return 12;
  }
  if (klippy == QLatin1String("startup")) return 2;
  const QString& state = s.printState;
  if (state == QLatin1String("printing")) return s.filamentUsed && *s.filamentUsed > 0 ? 3 : 2;
  if (state == QLatin1String("paused")) return 4;
  if (state == QLatin1String("complete")) return 15;
  if (state == QLatin1String("error")) return 12;
  return 0;
}

QString MoonrakerStatusMapper::labelFor(int code) { return cloudStatusLabel(cloudStatusOf(code)); }

QString MoonrakerStatusMapper::statusLabel(const MoonrakerSnapshot& snapshot) { return labelFor(statusCode(snapshot)); }

std::optional<double> MoonrakerStatusMapper::percent(const MoonrakerSnapshot& s, int code) {
  if (!jobClockRuns(cloudStatusOf(code)) || !s.progress) return std::nullopt;
  return std::clamp(*s.progress * 100.0, 0.0, 100.0);
}

std::optional<qint64> MoonrakerStatusMapper::printSeconds(const MoonrakerSnapshot& s, int code) {
  if (!reportsJobFigures(cloudStatusOf(code)) || !s.printDuration) return std::nullopt;
  return whole(*s.printDuration);
}

std::optional<qint64> MoonrakerStatusMapper::filamentUsed(const MoonrakerSnapshot& s, int code) {
  if (!reportsJobFigures(cloudStatusOf(code)) || !s.filamentUsed) return std::nullopt;
  return whole(*s.filamentUsed);
}

std::optional<qint64> MoonrakerStatusMapper::remainingSeconds(const MoonrakerSnapshot& s, int code) {
  if (!jobClockRuns(cloudStatusOf(code)) || !s.printDuration) return std::nullopt;
  const double duration = *s.printDuration;
  double left = 0;
  if (s.estimatedSeconds && *s.estimatedSeconds > 0) {
    left = static_cast<double>(*s.estimatedSeconds) - duration;
  } else if (s.progress && *s.progress > 0.01) {
    left = duration / *s.progress - duration;
  } else {
    return std::nullopt;
  }
  const qint64 rounded = whole(left);
  return rounded > 0 ? rounded : 0;
}

qint64 MoonrakerStatusMapper::fileSize(const MoonrakerSnapshot& s, int code) {
  return reportsJobFigures(cloudStatusOf(code)) ? s.fileSize.value_or(0) : 0;
}

QString MoonrakerStatusMapper::startTime(const MoonrakerSnapshot& s, int code) const {
  Clock::TimePoint start = _clock->now();
  if (jobClockRuns(cloudStatusOf(code)) && s.printDuration && *s.printDuration > 0) {
    start -= std::chrono::seconds(whole(*s.printDuration));
  }
  return BambuStatusMapper::isoUtc(start);
}

QString MoonrakerStatusMapper::cloudJobId(int code, const std::optional<QString>& jobId) {
  if (namesNoJob(cloudStatusOf(code))) return QStringLiteral("0");
  return jobId.value_or(QStringLiteral("0"));
}

PrinterRuntimeState MoonrakerStatusMapper::toRuntime(const MoonrakerSnapshot& s, bool refused, bool reachable,
                                                     const std::optional<QDateTime>& lastAnswerAt) const {
  const int code = statusCode(s);
  const QString label = labelFor(code);
  PrinterRuntimeState r;
  r.connection = reachable ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lastAnswerAt) {
    r.lastReportAt = lastAnswerAt;
  } else if (reachable) {
    r.lastReportAt = _clock->nowDateTime();
  }
  r.nozzleTemp = s.nozzleTemp;
  r.nozzleTarget = s.nozzleTarget;
  r.bedTemp = s.bedTemp;
  r.bedTarget = s.bedTarget;
  r.chamberTemp = s.chamberTemp;
  r.chamberTarget = s.chamberTarget;
  r.progressDetail = label;
  // A job cancelled at the printer must read as cancelled, not as an idle printer
  // whose job simply ended (which the session reports as completed).
  r.gcodeState = code == 0 && s.printState == QLatin1String("cancelled") ? QStringLiteral("CANCELLED") : label.toUpper();
  r.printSeconds = printSeconds(s, code);
  r.filamentUsed = filamentUsed(s, code);
  r.estimatedTime = remainingSeconds(s, code);
  r.halcyStatusCode = code;
  r.lanConnected = reachable;
  r.accessCodeRejected = refused;
  return r;
}

Json MoonrakerStatusMapper::toStatusUpdate(const QString& cloudSerial, const MoonrakerSnapshot& s,
                                           const std::optional<QString>& jobId) const {
  const int code = statusCode(s);
  const QString label = labelFor(code);
  const std::optional<double> pct = percent(s, code);
  QString detail = label.toLower();
  if (code == 3 && pct && whole(*pct) > 0) detail = QStringLiteral("printer:%1%").arg(whole(*pct));
  QString cloudJob = cloudJobId(code, jobId);
  if (cloudJob == QLatin1String("0")) cloudJob.clear();

  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = "0";
  m["progressDetail"] = json::str(detail);
  m["estimatedTime"] = remainingSeconds(s, code).value_or(0);
  m["filamentUsed"] = filamentUsed(s, code).value_or(0);
  m["startTime"] = json::str(startTime(s, code));
  m["printSeconds"] = printSeconds(s, code).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = fileSize(s, code);
  m["temperature"] = s.nozzleTemp.value_or(0.0);
  m["temperature_bed"] = s.bedTemp.value_or(0.0);
  m["targetTemperature"] = s.nozzleTarget.value_or(0.0);
  m["targetTemperature_bed"] = s.bedTarget.value_or(0.0);
  m["door"] = 0;
  m["file"] = code != 0 && jobId ? json::str(*jobId) : std::string();
  m["jobId"] = json::str(cloudJob);
  m["jobID"] = json::str(cloudJob);
  return m;
}

Json MoonrakerStatusMapper::toHalcyStatus(const QString& cloudSerial, const MoonrakerSnapshot& s,
                                          const std::optional<QString>& jobId) const {
  const int code = statusCode(s);
  const QString label = labelFor(code);
  const std::optional<double> pct = percent(s, code);
  QString detail = label;
  if (code == 3 && pct) {
    const QString job = jobId ? *jobId : s.filename.value_or(QStringLiteral("local"));
    detail = QStringLiteral("Printing Job: %1 Percent Complete: %2%").arg(job, QString::number(*pct, 'f', 1));
  }
  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = json::str(label);
  m["progressDetail"] = json::str(detail);
  m["tool0"] = s.nozzleTemp.value_or(0.0);
  m["targetTool0"] = s.nozzleTarget.value_or(0.0);
  m["bed"] = s.bedTemp.value_or(0.0);
  m["targetBed"] = s.bedTarget.value_or(0.0);
  m["printSeconds"] = printSeconds(s, code).value_or(0);
  m["estimatedTime"] = remainingSeconds(s, code).value_or(0);
  m["jobId"] = json::str(cloudJobId(code, jobId));
  m["filamentUsed"] = filamentUsed(s, code).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = fileSize(s, code);
  return m;
}
