#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/cloud_status.h"
#include "core/json.h"

// One filament tray of the cloud's AMS list. Every value is text, empty when unknown.
struct CloudAmsTray {
  QString id;
  QString tagUid;
  QString trayInfoIdx;
  QString trayType;
  QString traySubBrands;
  QString trayColor;

  bool operator==(const CloudAmsTray&) const = default;
};

// One filament unit of the cloud's AMS list.
struct CloudAmsUnit {
  QString id;
  QString humidity = QStringLiteral("0");
  QString temp = QStringLiteral("0.0");
  QString info;
  // The unit's extruder as a Bambu printer reports it, passed on as it came.
  std::optional<Json> extruderId;
  QList<CloudAmsTray> trays;

  bool operator==(const CloudAmsUnit&) const = default;
};

// How a family has always written its status maps. The cloud code reads these as data,
// so that it never has to ask which family it writes for.
struct CloudStatusStyle {
  // Where the filament figure stands in the "status" map: right after the print
  // seconds, or after the job id.
  enum class FilamentKey { afterPrintSeconds, afterJobId };
  // How the start time is written: ISO 8601 UTC with milliseconds (microseconds when
  // there are any), ISO 8601 UTC with milliseconds, or milliseconds since the epoch.
  enum class StartTime { isoUtc, isoUtcMilliseconds, epochMilliseconds };

  FilamentKey filamentKey = FilamentKey::afterJobId;
  StartTime startTime = StartTime::isoUtc;
  // The "status" detail tells the job's progress in every active status, not only
  // while printing.
  bool progressWhileActive = false;
  // The "statusUpdate" detail is always "printer:<percent>%", whatever the status.
  bool percentInEveryUpdate = false;

  bool operator==(const CloudStatusStyle&) const = default;
};

// What a printer tells the cloud, as typed figures: the status, the temperatures, the
// job's progress, times and filament, and the job and file it names. A status mapper
// fills it from its snapshot; the cloud client writes the "status" and "statusUpdate"
// maps from it. None means unknown (the maps then carry the zero of the value's type).
struct CloudStatusFigures {
  CloudStatus status = CloudStatus::idle;
  // The family's word for the status.
  QString statusWord = cloudStatusLabel(CloudStatus::idle);
  // Percent of the job done, 0 to 100.
  std::optional<double> percent;
  // The name the status detail gives the job ("local" when none).
  std::optional<QString> jobName;
  // The printer's own name for its task, told while active when no progress is known.
  std::optional<QString> taskName;

  std::optional<double> nozzle;
  std::optional<double> nozzleTarget;
  std::optional<double> bed;
  std::optional<double> bedTarget;
  // Only printers whose chamber the cloud shows report these.
  std::optional<double> chamber;
  std::optional<double> chamberTarget;
  // None: the printer has no door sensor.
  std::optional<bool> doorOpen;

  std::optional<qint64> printSeconds;
  std::optional<qint64> remainingSeconds;
  std::optional<qint64> filamentUsed;  // millimetres
  std::optional<qint64> fileSize;      // bytes
  Clock::TimePoint startTime;

  // The cloud job the maps report (none: no job).
  std::optional<QString> jobId;
  // The file the "statusUpdate" map names (empty: none).
  QString file;
  // Empty: the maps carry no AMS list.
  QList<CloudAmsUnit> ams;

  CloudStatusStyle style;

  // What the "status" map's detail says: the job's progress while the job is printing
  // (or active, as the style says) and its percent is known; else, while active, the
  // task's name when known; else the status word. The runtime state shows it too.
  QString statusDetail() const;

  // The cloud job reported for `jobId` in `status`: none where the status names no job.
  static std::optional<QString> reportedJob(CloudStatus status, const std::optional<QString>& jobId);
  // The file a "statusUpdate" map names for the cloud job `jobId`: the job, unless the
  // printer is idle.
  static QString jobFile(CloudStatus status, const std::optional<QString>& jobId);
  // When a job whose clock runs began, `printSeconds` before `now`; otherwise `now`.
  static Clock::TimePoint startedAt(Clock::TimePoint now, CloudStatus status, std::optional<qint64> printSeconds);

  bool operator==(const CloudStatusFigures&) const = default;
};

// The ranges a printer's figures can physically have. A reading outside its range
// (1e308 degrees, 420 percent, a negative or century-long print) is a fault of the
// printer, and reads as unknown rather than reaching the cloud or the window.
namespace bounded {

inline constexpr double lowestCelsius = -50.0;
inline constexpr double highestCelsius = 600.0;
inline constexpr double highestPercent = 100.0;
// A year: longer than any print, and far from where seconds stop fitting the clock.
inline constexpr qint64 longestSeconds = 366LL * 24 * 3600;
// A thousand kilometres of filament.
inline constexpr qint64 mostMillimetres = 1'000'000'000LL;

std::optional<double> celsius(std::optional<double> value);
// A percent of 0 to 100.
std::optional<double> percent(std::optional<double> value);
// A duration in whole seconds (halves away from zero), 0 to longestSeconds.
std::optional<qint64> seconds(std::optional<double> value);
std::optional<qint64> seconds(std::optional<qint64> value);
inline std::optional<qint64> seconds(double value) { return seconds(std::optional<double>(value)); }
inline std::optional<qint64> seconds(qint64 value) { return seconds(std::optional<qint64>(value)); }
// A filament length in whole millimetres (halves away from zero), 0 to mostMillimetres.
std::optional<qint64> millimetres(std::optional<double> value);
std::optional<qint64> millimetres(std::optional<qint64> value);
inline std::optional<qint64> millimetres(double value) { return millimetres(std::optional<double>(value)); }
// A size in bytes; negative sizes read as unknown.
std::optional<qint64> bytes(std::optional<qint64> value);

}  // namespace bounded
