#pragma once

#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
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

// Turns a PrusaLink snapshot into the cloud status code, the runtime state and the
// two cloud status maps. Stateless apart from the clock it reads "now" from.
class PrusaStatusMapper {
 public:
  explicit PrusaStatusMapper(const Clock& clock = Clock::system()) : _clock(&clock) {}

  PrinterRuntimeState toRuntime(const PrusaPrinterSnapshot& snapshot, bool lanConnected) const;
  Json toHalcyStatus(const QString& cloudSerial, const PrusaPrinterSnapshot& snapshot,
                     const std::optional<QString>& cloudJobId = std::nullopt, const GcodeInfo& gcode = {}) const;
  Json toStatusUpdate(const QString& cloudSerial, const PrusaPrinterSnapshot& snapshot,
                      const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) const;

  static int statusCode(const PrusaPrinterSnapshot& snapshot);
  static QString label(int code);

 private:
  static std::optional<qint64> _filamentUsed(const PrusaPrinterSnapshot& snapshot, int code, const GcodeInfo& gcode);
  static QString _halcyJobId(int code, const std::optional<QString>& cloudJobId);

  const Clock* _clock;
};
