#include "printers/moonraker/moonraker_status_mapper.h"

#include <algorithm>
#include <cmath>

#include "core/cloud_status.h"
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

CloudStatus MoonrakerStatusMapper::statusCode(const MoonrakerSnapshot& s) {
  const QString& klippy = s.klippyState;
  if (klippy == QLatin1String("shutdown") || klippy == QLatin1String("error") ||
      klippy == QLatin1String("disconnected")) {
    return CloudStatus::error;
  }
  if (klippy == QLatin1String("startup")) return CloudStatus::preparing;
  const QString& state = s.printState;
  if (state == QLatin1String("printing")) {
    return s.filamentUsed && *s.filamentUsed > 0 ? CloudStatus::printing : CloudStatus::preparing;
  }
  if (state == QLatin1String("paused")) return CloudStatus::paused;
  if (state == QLatin1String("complete")) return CloudStatus::clearPlate;
  if (state == QLatin1String("error")) return CloudStatus::error;
  return CloudStatus::idle;
}

QString MoonrakerStatusMapper::labelFor(CloudStatus code) { return cloudStatusLabel(code); }

QString MoonrakerStatusMapper::statusLabel(const MoonrakerSnapshot& snapshot) { return labelFor(statusCode(snapshot)); }

std::optional<double> MoonrakerStatusMapper::percent(const MoonrakerSnapshot& s, CloudStatus code) {
  if (!jobClockRuns(code) || !s.progress) return std::nullopt;
  return bounded::percent(std::clamp(*s.progress * 100.0, 0.0, 100.0));
}

std::optional<qint64> MoonrakerStatusMapper::printSeconds(const MoonrakerSnapshot& s, CloudStatus code) {
  if (!reportsJobFigures(code) || !s.printDuration) return std::nullopt;
  return bounded::seconds(*s.printDuration);
}

std::optional<qint64> MoonrakerStatusMapper::filamentUsed(const MoonrakerSnapshot& s, CloudStatus code) {
  if (!reportsJobFigures(code) || !s.filamentUsed) return std::nullopt;
  return bounded::millimetres(*s.filamentUsed);
}

std::optional<qint64> MoonrakerStatusMapper::remainingSeconds(const MoonrakerSnapshot& s, CloudStatus code) {
  // A duration no print can have gives no estimate either.
  if (!jobClockRuns(code) || !s.printDuration || !bounded::seconds(*s.printDuration)) return std::nullopt;
  const double duration = *s.printDuration;
  double left = 0;
  if (s.estimatedSeconds && *s.estimatedSeconds > 0) {
    left = static_cast<double>(*s.estimatedSeconds) - duration;
  } else if (s.progress && *s.progress > 0.01) {
    left = duration / *s.progress - duration;
  } else {
    return std::nullopt;
  }
  if (!(left > 0)) return 0;
  return bounded::seconds(left);
}

qint64 MoonrakerStatusMapper::fileSize(const MoonrakerSnapshot& s, CloudStatus code) {
  return reportsJobFigures(code) ? bounded::bytes(s.fileSize).value_or(0) : 0;
}

CloudStatusFigures MoonrakerStatusMapper::figures(const MoonrakerSnapshot& s,
                                                  const std::optional<QString>& jobId) const {
  CloudStatusFigures f;
  f.style = style;
  f.status = statusCode(s);
  f.statusWord = labelFor(f.status);
  f.percent = percent(s, f.status);
  f.jobName = jobId ? jobId : s.filename;
  f.nozzle = bounded::celsius(s.nozzleTemp);
  f.nozzleTarget = bounded::celsius(s.nozzleTarget);
  f.bed = bounded::celsius(s.bedTemp);
  f.bedTarget = bounded::celsius(s.bedTarget);
  f.printSeconds = printSeconds(s, f.status);
  f.remainingSeconds = remainingSeconds(s, f.status);
  f.filamentUsed = filamentUsed(s, f.status);
  f.fileSize = fileSize(s, f.status);
  f.startTime = CloudStatusFigures::startedAt(_clock->now(), f.status, f.printSeconds);
  f.jobId = CloudStatusFigures::reportedJob(f.status, jobId);
  f.file = CloudStatusFigures::jobFile(f.status, jobId);
  return f;
}

PrinterRuntimeState MoonrakerStatusMapper::toRuntime(const MoonrakerSnapshot& s, bool refused, bool reachable,
                                                     const std::optional<QDateTime>& lastAnswerAt) const {
  const CloudStatusFigures f = figures(s, std::nullopt);
  PrinterRuntimeState r;
  r.connection = reachable ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
  if (lastAnswerAt) {
    r.lastReportAt = lastAnswerAt;
  } else if (reachable) {
    r.lastReportAt = _clock->nowDateTime();
  }
  r.nozzleTemp = f.nozzle;
  r.nozzleTarget = f.nozzleTarget;
  r.bedTemp = f.bed;
  r.bedTarget = f.bedTarget;
  r.chamberTemp = bounded::celsius(s.chamberTemp);
  r.chamberTarget = bounded::celsius(s.chamberTarget);
  r.progressDetail = f.statusWord;
  // A job cancelled at the printer must read as cancelled, not as an idle printer
  // whose job simply ended (which the session reports as completed).
  r.gcodeState = f.status == CloudStatus::idle && s.printState == QLatin1String("cancelled")
                     ? QStringLiteral("CANCELLED")
                     : f.statusWord.toUpper();
  r.printSeconds = f.printSeconds;
  r.filamentUsed = f.filamentUsed;
  r.estimatedTime = f.remainingSeconds;
  r.halcyStatusCode = f.status;
  r.lanConnected = reachable;
  r.accessCodeRejected = refused;
  return r;
}
