#pragma once

#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_figures.h"
#include "printers/gcode_info.h"

// The state of a Centauri Carbon 2 as its accumulated status tree shows it. Every
// field is none while the printer has not reported it.
struct ElegooCc2Snapshot {
  std::optional<qint64> status;     // machine_status "status"
  std::optional<qint64> subStatus;  // machine_status "sub_status", else top-level "sub_status"
  std::optional<double> progress;   // percent
  std::optional<QString> state;     // print_status "state", lower case
  std::optional<qint64> currentLayer;
  std::optional<double> printDuration;     // seconds
  std::optional<double> remainingSeconds;  // seconds
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTarget;
  std::optional<double> bedTemp;
  std::optional<double> bedTarget;
  std::optional<double> chamberTemp;

  static ElegooCc2Snapshot fromStatus(const Json& tree);

  bool isComplete() const;
  bool isPrinting() const;

  // Readers of loosely typed status values: numbers as they are (integers truncated),
  // other values through their text form.
  static std::optional<qint64> _int(const Json* value);
  static std::optional<double> _double(const Json* value);

  bool operator==(const ElegooCc2Snapshot&) const = default;
};

// Turns a snapshot into the cloud status, the runtime state and the figures of the two
// cloud status maps. Stateless apart from the clock it reads "now" from.
class ElegooCc2StatusMapper {
 public:
  // The start time with milliseconds only.
  static constexpr CloudStatusStyle style{CloudStatusStyle::FilamentKey::afterJobId,
                                          CloudStatusStyle::StartTime::isoUtcMilliseconds, false, false};

  explicit ElegooCc2StatusMapper(const Clock& clock = Clock::system()) : _clock(clock) {}

  static CloudStatus statusCode(const ElegooCc2Snapshot& snapshot);
  static QString statusLabel(const ElegooCc2Snapshot& snapshot) { return _label(statusCode(snapshot)); }

  PrinterRuntimeState toRuntime(const ElegooCc2Snapshot& snapshot, bool accessCodeRejected,
                                const GcodeInfo& gcode, bool lanConnected) const;
  CloudStatusFigures figures(const ElegooCc2Snapshot& snapshot, const std::optional<QString>& jobId,
                             const GcodeInfo& gcode) const;

  static QString _label(CloudStatus code);
  // Whether an idle code comes from a job the printer stopped (rather than ran out).
  static bool _endedByStop(const ElegooCc2Snapshot& snapshot);

 private:
  static CloudStatus _preparingOrPrinting(const ElegooCc2Snapshot& snapshot);
  static std::optional<qint64> _printSeconds(const ElegooCc2Snapshot& snapshot, CloudStatus code);
  static std::optional<qint64> _remaining(const ElegooCc2Snapshot& snapshot, CloudStatus code);
  static std::optional<qint64> _filamentUsed(const ElegooCc2Snapshot& snapshot, CloudStatus code,
                                             const GcodeInfo& gcode);

  const Clock& _clock;
};
