#pragma once

#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/cloud_status.h"
#include "core/models.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/cloud_status_figures.h"

// Turns a Bambu snapshot into the cloud status, the runtime state and the figures of the
// two cloud status maps. Stateless apart from the clock it reads "now" from.
class BambuStatusMapper {
 public:
  // The filament figure right after the print seconds; progress in every active status
  // and in every update.
  static constexpr CloudStatusStyle style{CloudStatusStyle::FilamentKey::afterPrintSeconds,
                                          CloudStatusStyle::StartTime::isoUtc, true, true};

  explicit BambuStatusMapper(const Clock& clock = Clock::system()) : _clock(clock) {}

  CloudStatus statusCodeFor(const BambuPrinterSnapshot& snapshot) const;
  PrinterRuntimeState toRuntime(const BambuPrinterSnapshot& snapshot,
                                const std::optional<Clock::TimePoint>& printStart,
                                const std::optional<QString>& jobId = std::nullopt) const;
  static std::optional<qint64> elapsedSeconds(const BambuPrinterSnapshot& snapshot,
                                              const std::optional<Clock::TimePoint>& printStart,
                                              const Clock& clock = Clock::system());
  CloudStatusFigures figures(const BambuPrinterSnapshot& snapshot, const std::optional<QString>& jobId,
                             const std::optional<Clock::TimePoint>& printStart) const;

  static CloudStatus _statusCode(const QString& gcodeState);
  static QString _label(CloudStatus code);

 private:
  static std::optional<qint64> _estimatedSeconds(const BambuPrinterSnapshot& snapshot);

  const Clock& _clock;
};
