#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_figures.h"
#include "printers/gcode_info.h"

// Readers of SDCP frame values: the printer writes numbers sometimes as numbers and
// sometimes as texts. Every reader gives none for an absent or null value.
namespace sdcp {
// A number truncated towards zero; any other value's text read as a decimal integer.
std::optional<qint64> intOf(const Json* value);
// A number as it is; any other value's text read as a real number.
std::optional<double> realOf(const Json* value);
// The value's text, trimmed; none when that is empty.
std::optional<QString> textOf(const Json* value);
// The member `key` of `object`, or nullptr when absent (or `object` is no object).
using json::member;
}  // namespace sdcp

// One SDCP status frame of a Centauri Carbon: the machine states and the print job's
// figures, every field but the machine states possibly unknown.
struct ElegooPrinterSnapshot {
  QList<int> machineStates;
  std::optional<qint64> printStatus;
  std::optional<qint64> errorNumber;
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTarget;
  std::optional<double> bedTemp;
  std::optional<double> bedTarget;
  std::optional<double> chamberTemp;
  std::optional<double> chamberTarget;
  std::optional<qint64> currentLayer;
  std::optional<qint64> totalLayers;
  std::optional<double> currentTicks;  // seconds printed so far
  std::optional<qint64> totalTicks;    // expected seconds of the whole print
  std::optional<qint64> progress;      // percent, as the printer reports it
  std::optional<QString> fileName;
  std::optional<QString> taskId;
  std::optional<qint64> printSpeed;  // percent

  // Reads the object under a frame's "Status" key.
  static ElegooPrinterSnapshot fromStatus(const Json& status);

  // The first machine state, 0 when there is none.
  int machineState() const { return machineStates.isEmpty() ? 0 : machineStates.first(); }
  ElegooPrinterSnapshot withPrintStatus(std::optional<qint64> status) const {
    ElegooPrinterSnapshot copy = *this;
    copy.printStatus = status;
    return copy;
  }

  bool operator==(const ElegooPrinterSnapshot&) const = default;
};

// Turns a Centauri Carbon snapshot into the cloud status, the runtime state and the
// figures of the two cloud status maps. Holds no state but the clock it reads "now" from.
class ElegooStatusMapper {
 public:
  static constexpr CloudStatusStyle style{};

  explicit ElegooStatusMapper(const Clock& clock = Clock::system()) : _clock(&clock) {}

  static CloudStatus statusCode(const ElegooPrinterSnapshot& snapshot);
  static QString statusLabel(const ElegooPrinterSnapshot& snapshot) { return labelOf(statusCode(snapshot)); }
  static QString labelOf(CloudStatus code);

  // `stoppedBeforeCompletion`: the print last seen running ended without reaching the
  // completed status; an idle printer then reports its G-code state as "CANCELED", so
  // that the session does not count the stopped print as completed.
  PrinterRuntimeState toRuntime(const ElegooPrinterSnapshot& snapshot, const GcodeInfo& gcode, bool reachable,
                                const std::optional<QDateTime>& lastFrameAt,
                                bool stoppedBeforeCompletion = false) const;
  CloudStatusFigures figures(const ElegooPrinterSnapshot& snapshot, const std::optional<QString>& jobId,
                             const GcodeInfo& gcode) const;

  static std::optional<double> _percent(const ElegooPrinterSnapshot& snapshot);
  static std::optional<qint64> _remainingSeconds(const ElegooPrinterSnapshot& snapshot);
  static std::optional<qint64> _filamentUsed(const ElegooPrinterSnapshot& snapshot, CloudStatus code,
                                             const GcodeInfo& gcode);

 private:
  const Clock* _clock;
};
