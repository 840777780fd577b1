#include "printers/bambu/bambu_status_mapper.h"

#include <limits>

#include "printers/bambu_ams.h"

namespace {

// Seconds beyond what the clock holds (year 2262) would wrap: no start time.
bool holdsStartTime(const std::optional<qint64>& startTime) {
  constexpr qint64 latestStart =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::TimePoint::max().time_since_epoch()).count();
  return startTime && *startTime > 0 && *startTime < latestStart;
}

}  // namespace

CloudStatus BambuStatusMapper::_statusCode(const QString& gcodeState) {
  const QString state = gcodeState.toUpper();
  if (state == QStringLiteral("RUNNING")) return CloudStatus::printing;
  if (state == QStringLiteral("PAUSE")) return CloudStatus::paused;
  if (state == QStringLiteral("PREPARE") || state == QStringLiteral("SLICING")) return CloudStatus::preparing;
  if (state == QStringLiteral("FINISH")) return CloudStatus::clearPlate;
  if (state == QStringLiteral("FAILED") || state == QStringLiteral("ERROR")) return CloudStatus::error;
  return CloudStatus::idle;
}

QString BambuStatusMapper::_label(CloudStatus code) {
  switch (code) {
    case CloudStatus::preparing: return QStringLiteral("Preparing");
    case CloudStatus::printing: return QStringLiteral("Printing");
    case CloudStatus::paused: return QStringLiteral("Paused");
    case CloudStatus::complete: return QStringLiteral("Complete");
    case CloudStatus::error: return QStringLiteral("Error");
    case CloudStatus::clearPlate: return QStringLiteral("Clear build plate");
    default: return QStringLiteral("Idle");
  }
}

CloudStatus BambuStatusMapper::statusCodeFor(const BambuPrinterSnapshot& snapshot) const {
  const CloudStatus code = _statusCode(snapshot.gcodeState);
  if (code != CloudStatus::error) return code;
  // A FAILED or ERROR left over after the error was cleared is not an error any more.
  const bool failing = snapshot.printError.value_or(0) != 0 || snapshot.hmsCount.value_or(0) >= 1;
  return failing ? CloudStatus::error : CloudStatus::idle;
}

std::optional<qint64> BambuStatusMapper::elapsedSeconds(const BambuPrinterSnapshot& snapshot,
                                                        const std::optional<Clock::TimePoint>& printStart,
                                                        const Clock& clock) {
  if (snapshot.printTime && *snapshot.printTime >= 1) return bounded::seconds(snapshot.printTime);
  const qint64 nowSeconds = clock.nowMs() / 1000;
  if (holdsStartTime(snapshot.gcodeStartTime)) {
    const qint64 since = nowSeconds - *snapshot.gcodeStartTime;
    if (since > 0) return bounded::seconds(since);
  }
  const std::optional<double> percent = bounded::percent(snapshot.percent);
  if (snapshot.remainingMinutes && percent && *percent > 0.5 && *percent < 99.5) {
    const double p = *percent;
    const double estimate = static_cast<double>(*snapshot.remainingMinutes) * 60.0 * p / (100.0 - p);
    const std::optional<qint64> seconds = bounded::seconds(estimate);
    if (seconds && *seconds > 0) return seconds;
  }
  if (printStart) {
    const qint64 since = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *printStart).count();
    if (since > 0) return bounded::seconds(since);
  }
  return bounded::seconds(snapshot.printTime);
}

std::optional<qint64> BambuStatusMapper::_estimatedSeconds(const BambuPrinterSnapshot& snapshot) {
  if (!snapshot.remainingMinutes) return std::nullopt;
  if (*snapshot.remainingMinutes < 0) return 0;
  // A count of minutes no printer could report is no estimate (and would wrap).
  if (*snapshot.remainingMinutes > std::numeric_limits<qint64>::max() / 60) return std::nullopt;
  return bounded::seconds(*snapshot.remainingMinutes * 60);
}

CloudStatusFigures BambuStatusMapper::figures(const BambuPrinterSnapshot& snapshot,
                                              const std::optional<QString>& jobId,
                                              const std::optional<Clock::TimePoint>& printStart) const {
  CloudStatusFigures f;
  f.style = style;
  f.status = statusCodeFor(snapshot);
  f.statusWord = _label(f.status);
  f.percent = bounded::percent(snapshot.percent);
  f.jobName = jobId;
  f.taskName = snapshot.subtaskName;
  f.nozzle = bounded::celsius(snapshot.nozzleTemp);
  f.nozzleTarget = bounded::celsius(snapshot.nozzleTargetTemp);
  f.bed = bounded::celsius(snapshot.bedTemp);
  f.bedTarget = bounded::celsius(snapshot.bedTargetTemp);
  if (snapshot.hasChamber) {
    f.chamber = bounded::celsius(snapshot.chamberTemp);
    f.chamberTarget = bounded::celsius(snapshot.chamberTargetTemp);
  }
  f.doorOpen = snapshot.doorOpen;
  f.printSeconds = elapsedSeconds(snapshot, printStart, _clock);
  f.remainingSeconds = _estimatedSeconds(snapshot);
  f.filamentUsed = bounded::millimetres(snapshot.filamentUsed);
  // Idle printers report a start time of 0; the epoch is no start time.
  f.startTime = holdsStartTime(snapshot.gcodeStartTime)
                    ? Clock::TimePoint(std::chrono::seconds(*snapshot.gcodeStartTime))
                    : printStart.value_or(_clock.now());
  const bool namesJob = f.status != CloudStatus::idle && f.status != CloudStatus::complete &&
                        f.status != CloudStatus::clearPlate;
  if (namesJob) f.jobId = jobId;
  f.file = snapshot.subtaskName.value_or(QString());
  if (snapshot.amsRoot) f.ams = BambuAmsStatus::cloudAmsUnits(*snapshot.amsRoot);
  return f;
}

PrinterRuntimeState BambuStatusMapper::toRuntime(const BambuPrinterSnapshot& snapshot,
                                                 const std::optional<Clock::TimePoint>& printStart,
                                                 const std::optional<QString>& jobId) const {
  const CloudStatusFigures f = figures(snapshot, jobId, printStart);
  PrinterRuntimeState state;
  state.connection = BridgeConnectionState::lanOnly;
  state.lastReportAt = _clock.nowDateTime();
  state.nozzleTemp = f.nozzle;
  state.nozzleTarget = f.nozzleTarget;
  state.bedTemp = f.bed;
  state.bedTarget = f.bedTarget;
  state.chamberTemp = f.chamber;
  state.chamberTarget = f.chamberTarget;
  state.progressDetail = f.statusDetail();
  state.jobId = jobId;
  state.printSeconds = f.printSeconds;
  state.filamentUsed = f.filamentUsed;
  state.estimatedTime = f.remainingSeconds;
  state.halcyStatusCode = f.status;
  state.gcodeState = snapshot.gcodeState;
  state.lanConnected = true;
  state.cloudConnected = false;
  return state;
}
