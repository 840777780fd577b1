#pragma once

#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/bambu/bambu_printer_snapshot.h"

// Turns a Bambu snapshot into the cloud status code, the runtime state and the two
// cloud status maps. Stateless apart from the clock it reads "now" from.
class BambuStatusMapper {
 public:
  explicit BambuStatusMapper(const Clock& clock = Clock::system()) : _clock(clock) {}

  int statusCodeFor(const BambuPrinterSnapshot& snapshot) const;
  PrinterRuntimeState toRuntime(const BambuPrinterSnapshot& snapshot,
                                const std::optional<Clock::TimePoint>& printStart,
                                const std::optional<QString>& jobId = std::nullopt) const;
  static std::optional<qint64> elapsedSeconds(const BambuPrinterSnapshot& snapshot,
                                              const std::optional<Clock::TimePoint>& printStart,
                                              const Clock& clock = Clock::system());
  Json toHalcyStatus(const QString& cloudSerial, const BambuPrinterSnapshot& snapshot,
                     const std::optional<QString>& jobId, const std::optional<Clock::TimePoint>& printStart) const;
  Json toStatusUpdate(const QString& cloudSerial, const BambuPrinterSnapshot& snapshot,
                      const std::optional<QString>& jobId, const std::optional<Clock::TimePoint>& printStart) const;

  static int _statusCode(const QString& gcodeState);
  static QString _label(int code);
  // UTC, milliseconds (microseconds when there are any), final "Z".
  static QString isoUtc(Clock::TimePoint time);

 private:
  std::optional<qint64> _estimatedSeconds(const BambuPrinterSnapshot& snapshot) const;
  QString _progressText(const BambuPrinterSnapshot& snapshot, int code, const std::optional<QString>& jobId) const;
  static QString _mapJobId(int code, const std::optional<QString>& jobId);

  const Clock& _clock;
};
