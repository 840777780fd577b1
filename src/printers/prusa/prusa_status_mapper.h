#pragma once

#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_figures.h"
#include "printers/gcode_info.h"

// One polled PrusaLink state.
struct PrusaPrinterSnapshot {
  QString printerState = QStringLiteral("IDLE");  // as reported; "IDLE" when none
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTarget;
  std::optional<double> bedTemp;
  std::optional<double> bedTarget;
  std::optional<double> progress;  // percent
  std::optional<qint64> timeRemaining;
  std::optional<qint64> printSeconds;
  std::optional<qint64> jobId;
  std::optional<QString> jobState;
  std::optional<QString> statusMessage;

  bool operator==(const PrusaPrinterSnapshot&) const = default;
};

// Turns a PrusaLink snapshot into the cloud status, the runtime state and the figures of
// the two cloud status maps. Stateless apart from the clock it reads "now" from.
class PrusaStatusMapper {
 public:
  // The start time as milliseconds since the epoch.
  static constexpr CloudStatusStyle style{CloudStatusStyle::FilamentKey::afterJobId,
                                          CloudStatusStyle::StartTime::epochMilliseconds, false, false};

  explicit PrusaStatusMapper(const Clock& clock = Clock::system()) : _clock(&clock) {}

  PrinterRuntimeState toRuntime(const PrusaPrinterSnapshot& snapshot, bool lanConnected) const;
  CloudStatusFigures figures(const PrusaPrinterSnapshot& snapshot, const std::optional<QString>& cloudJobId = std::nullopt,
                             const GcodeInfo& gcode = {}) const;

  static CloudStatus statusCode(const PrusaPrinterSnapshot& snapshot);
  static QString label(CloudStatus code);

 private:
  static std::optional<qint64> _filamentUsed(const PrusaPrinterSnapshot& snapshot, CloudStatus code,
                                             const GcodeInfo& gcode);

  const Clock* _clock;
};
