#include "printers/bambu/bambu_status_mapper.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "core/cloud_status.h"
#include "printers/bambu/bambu_ams.h"

namespace {

void addAmsList(Json& map, const BambuPrinterSnapshot& snapshot) {
  if (!snapshot.amsRoot) return;
  if (std::optional<Json> list = BambuAmsStatus::toHalcyAmsList(*snapshot.amsRoot)) map["ams"] = std::move(*list);
}

}  // namespace

int BambuStatusMapper::_statusCode(const QString& gcodeState) {
  const QString state = gcodeState.toUpper();
  if (state == QStringLiteral("RUNNING")) return 3;
  if (state == QStringLiteral("PAUSE")) return 4;
  if (state == QStringLiteral("PREPARE") || state == QStringLiteral("SLICING")) return 2;
  if (state == QStringLiteral("FINISH")) return 15;
  if (state == QStringLiteral("FAILED") || state == QStringLiteral("ERROR")) return 12;
  return 0;
}

QString BambuStatusMapper::_label(int code) {
  switch (code) {
    case 2: return QStringLiteral("Preparing");
    case 3: return QStringLiteral("Printing");
    case 4: return QStringLiteral("Paused");
    case 7: return QStringLiteral("Complete");
    case 12: return QStringLiteral("Error");
    case 15: return QStringLiteral("Clear build plate");
    default: return QStringLiteral("Idle");
  }
}

int BambuStatusMapper::statusCodeFor(const BambuPrinterSnapshot& snapshot) const {
  const int code = _statusCode(snapshot.gcodeState);
  if (code != 12) return code;
  // A FAILED or ERROR left over after the error was cleared is not an error any more.
  const bool failing = snapshot.printError.value_or(0) != 0 || snapshot.hmsCount.value_or(0) >= 1;
  return failing ? 12 : 0;
}

std::optional<qint64> BambuStatusMapper::elapsedSeconds(const BambuPrinterSnapshot& snapshot,
                                                        const std::optional<Clock::TimePoint>& printStart,
                                                        const Clock& clock) {
  if (snapshot.printTime && *snapshot.printTime >= 1) return snapshot.printTime;
  const qint64 nowSeconds = clock.nowMs() / 1000;
  // Seconds beyond what the clock holds (year 2262) would wrap: no start time either.
  constexpr qint64 latestStart = std::chrono::duration_cast<std::chrono::seconds>(Clock::TimePoint::max().time_since_epoch()).count();
  if (snapshot.gcodeStartTime && *snapshot.gcodeStartTime > 0 && *snapshot.gcodeStartTime < latestStart) {
    const qint64 since = nowSeconds - *snapshot.gcodeStartTime;
    if (since > 0) return since;
  }
  if (snapshot.remainingMinutes && snapshot.percent && *snapshot.percent > 0.5 && *snapshot.percent < 99.5) {
    const double p = *snapshot.percent;
    const double estimate = static_cast<double>(*snapshot.remainingMinutes) * 60.0 * p / (100.0 - p);
    const qint64 rounded = std::llround(estimate);
    if (rounded > 0) return rounded;
  }
  if (printStart) {
    const qint64 since = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *printStart).count();
    if (since > 0) return since;
  }
  return snapshot.printTime;
}

std::optional<qint64> BambuStatusMapper::_estimatedSeconds(const BambuPrinterSnapshot& snapshot) const {
  if (!snapshot.remainingMinutes) return std::nullopt;
  if (*snapshot.remainingMinutes < 0) return 0;
  // A count of minutes no printer could report is no estimate (and would wrap).
  if (*snapshot.remainingMinutes > std::numeric_limits<qint64>::max() / 60) return std::nullopt;
  return *snapshot.remainingMinutes * 60;
}

QString BambuStatusMapper::_progressText(const BambuPrinterSnapshot& snapshot, int code,
                                         const std::optional<QString>& jobId) const {
  if (!isActive(cloudStatusOf(code))) return _label(code);
  if (snapshot.percent) {
    return QStringLiteral("Printing Job: ") + jobId.value_or(QStringLiteral("local")) +
           QStringLiteral(" Percent Complete: ") + QString::number(*snapshot.percent, 'f', 1) + QStringLiteral("%");
  }
  return snapshot.subtaskName.value_or(_label(code));
}

PrinterRuntimeState BambuStatusMapper::toRuntime(const BambuPrinterSnapshot& snapshot,
                                                 const std::optional<Clock::TimePoint>& printStart,
                                                 const std::optional<QString>& jobId) const {
  const int code = statusCodeFor(snapshot);
  PrinterRuntimeState state;
  state.connection = BridgeConnectionState::lanOnly;
  state.lastReportAt = _clock.nowDateTime();
  state.nozzleTemp = snapshot.nozzleTemp;
  state.nozzleTarget = snapshot.nozzleTargetTemp;
  state.bedTemp = snapshot.bedTemp;
  state.bedTarget = snapshot.bedTargetTemp;
  if (snapshot.hasChamber) {
    state.chamberTemp = snapshot.chamberTemp;
    state.chamberTarget = snapshot.chamberTargetTemp;
  }
  state.progressDetail = _progressText(snapshot, code, jobId);
  state.jobId = jobId;
  state.printSeconds = elapsedSeconds(snapshot, printStart, _clock);
  state.filamentUsed = snapshot.filamentUsed;
  state.estimatedTime = _estimatedSeconds(snapshot);
  state.halcyStatusCode = code;
  state.gcodeState = snapshot.gcodeState;
  state.lanConnected = true;
  state.cloudConnected = false;
  return state;
}

QString BambuStatusMapper::_mapJobId(int code, const std::optional<QString>& jobId) {
  if (code == 0 || code == 7 || code == 15 || !jobId) return QStringLiteral("0");
  return *jobId;
}

Json BambuStatusMapper::toHalcyStatus(const QString& cloudSerial, const BambuPrinterSnapshot& snapshot,
                                      const std::optional<QString>& jobId,
                                      const std::optional<Clock::TimePoint>& printStart) const {
  const int code = statusCodeFor(snapshot);
  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = json::str(_label(code));
  m["progressDetail"] = json::str(_progressText(snapshot, code, jobId));
  if (snapshot.doorOpen) m["door"] = 1;
  m["tool0"] = snapshot.nozzleTemp.value_or(0.0);
  m["targetTool0"] = snapshot.nozzleTargetTemp.value_or(0.0);
  m["bed"] = snapshot.bedTemp.value_or(0.0);
  m["targetBed"] = snapshot.bedTargetTemp.value_or(0.0);
  if (snapshot.hasChamber && snapshot.chamberTemp) m["chamber"] = *snapshot.chamberTemp;
  if (snapshot.hasChamber && snapshot.chamberTargetTemp) m["targetChamber"] = *snapshot.chamberTargetTemp;
  m["printSeconds"] = elapsedSeconds(snapshot, printStart, _clock).value_or(0);
  m["filamentUsed"] = snapshot.filamentUsed.value_or(0);
  m["estimatedTime"] = _estimatedSeconds(snapshot).value_or(0);
  m["jobId"] = json::str(_mapJobId(code, jobId));
  m["bytesRead"] = 0;
  m["fileSize"] = 0;
  addAmsList(m, snapshot);
  return m;
}

QString BambuStatusMapper::isoUtc(Clock::TimePoint time) {
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  qint64 seconds = micros / 1000000;
  qint64 fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  const QString decimals = fraction % 1000 != 0
                               ? QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'))
                               : QStringLiteral("%1").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
  return QString::fromLatin1(date) + QStringLiteral(".") + decimals + QStringLiteral("Z");
}

Json BambuStatusMapper::toStatusUpdate(const QString& cloudSerial, const BambuPrinterSnapshot& snapshot,
                                       const std::optional<QString>& jobId,
                                       const std::optional<Clock::TimePoint>& printStart) const {
  const int code = statusCodeFor(snapshot);
  const QString j = _mapJobId(code, jobId);
  // Idle printers report a start time of 0; the epoch is no start time.
  Clock::TimePoint start;
  // Seconds beyond what the clock holds (year 2262) would wrap: no start time either.
  constexpr qint64 latestStart = std::chrono::duration_cast<std::chrono::seconds>(Clock::TimePoint::max().time_since_epoch()).count();
  if (snapshot.gcodeStartTime && *snapshot.gcodeStartTime > 0 && *snapshot.gcodeStartTime < latestStart) {
    start = Clock::TimePoint(std::chrono::seconds(*snapshot.gcodeStartTime));
  } else {
    start = printStart.value_or(_clock.now());
  }
  const qint64 percent = snapshot.percent ? std::llround(*snapshot.percent) : 0;
  const QString jobText = j == QStringLiteral("0") ? QString() : j;

  Json m = Json::object();
  m["serialNumber"] = json::str(cloudSerial);
  m["status"] = code;
  m["progress"] = "0";
  m["progressDetail"] = json::str(QStringLiteral("printer:") + QString::number(percent) + QStringLiteral("%"));
  m["estimatedTime"] = _estimatedSeconds(snapshot).value_or(0);
  m["filamentUsed"] = snapshot.filamentUsed.value_or(0);
  m["startTime"] = json::str(isoUtc(start));
  m["printSeconds"] = elapsedSeconds(snapshot, printStart, _clock).value_or(0);
  m["bytesRead"] = 0;
  m["fileSize"] = 0;
  m["temperature"] = snapshot.nozzleTemp.value_or(0.0);
  m["temperature_bed"] = snapshot.bedTemp.value_or(0.0);
  m["targetTemperature"] = snapshot.nozzleTargetTemp.value_or(0.0);
  m["targetTemperature_bed"] = snapshot.bedTargetTemp.value_or(0.0);
  m["door"] = snapshot.doorOpen;
  m["file"] = json::str(snapshot.subtaskName.value_or(QString()));
  m["jobId"] = json::str(jobText);
  m["jobID"] = json::str(jobText);
  addAmsList(m, snapshot);
  return m;
}
