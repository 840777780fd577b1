#pragma once

#include <QString>

// The printer states the cloud knows, by the number it receives as "status".
enum class CloudStatus : int {
  idle = 0,
  preparing = 2,
  printing = 3,
  paused = 4,
  canceling = 6,
  complete = 7,
  changingFilament = 10,
  error = 12,
  doorOpen = 14,
  clearPlate = 15,
};

// The status a wire number names (numbers the cloud does not know keep their value).
constexpr CloudStatus cloudStatusOf(int code) { return static_cast<CloudStatus>(code); }
constexpr int wireCode(CloudStatus status) { return static_cast<int>(status); }

// A job is under way: being prepared, printing or paused. The cloud reports faster,
// and the bridge keeps the job's books, while a printer is active.
constexpr bool isActive(CloudStatus status) {
  return status == CloudStatus::preparing || status == CloudStatus::printing || status == CloudStatus::paused;
}

// The job has started on the printer itself (it shows it printing or paused).
constexpr bool jobStarted(CloudStatus status) {
  return status == CloudStatus::printing || status == CloudStatus::paused;
}

// The job's clock runs: active, or being canceled (elapsed and remaining time count).
constexpr bool jobClockRuns(CloudStatus status) { return isActive(status) || status == CloudStatus::canceling; }

// The job's figures (time taken, filament used) are reported: while its clock runs and
// while the finished print waits on the plate.
constexpr bool reportsJobFigures(CloudStatus status) {
  return jobClockRuns(status) || status == CloudStatus::clearPlate;
}

// The printer has no job to name: idle, failed, or done and waiting on the plate.
constexpr bool namesNoJob(CloudStatus status) {
  return status == CloudStatus::idle || status == CloudStatus::error || status == CloudStatus::clearPlate;
}

// The word the cloud shows for a status ("Idle" for what it has no word for).
inline QString cloudStatusLabel(CloudStatus status) {
  switch (status) {
    case CloudStatus::preparing: return QStringLiteral("Preparing");
    case CloudStatus::printing: return QStringLiteral("Job Printing");
    case CloudStatus::paused: return QStringLiteral("Paused");
    case CloudStatus::canceling: return QStringLiteral("Canceling");
    case CloudStatus::complete: return QStringLiteral("Complete");
    case CloudStatus::changingFilament: return QStringLiteral("Changing filament");
    case CloudStatus::error: return QStringLiteral("Error");
    case CloudStatus::doorOpen: return QStringLiteral("Door open");
    case CloudStatus::clearPlate: return QStringLiteral("Clear build plate");
    default: return QStringLiteral("Idle");
  }
}
