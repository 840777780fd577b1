#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/cloud_status_figures.h"

// The values of one Moonraker status answer that the bridge uses.
struct MoonrakerSnapshot {
  QString klippyState = QStringLiteral("ready");
  QString printState = QStringLiteral("standby");
  std::optional<QString> filename;
  std::optional<double> printDuration;  // seconds
  std::optional<double> filamentUsed;   // millimetres
  std::optional<double> progress;       // 0 to 1
  std::optional<qint64> fileSize;       // bytes
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTarget;
  std::optional<double> bedTemp;
  std::optional<double> bedTarget;
  std::optional<double> chamberTemp;
  std::optional<double> chamberTarget;
  std::optional<qint64> estimatedSeconds;  // the slicer's estimate of the whole job

  bool isActive() const { return isPrinting() || printState == QLatin1String("paused"); }
  bool isPrinting() const { return printState == QLatin1String("printing"); }
  MoonrakerSnapshot withPrintState(const QString& state) const {
    MoonrakerSnapshot copy = *this;
    copy.printState = state;
    return copy;
  }

  // Never fails on missing or mistyped values.
  static MoonrakerSnapshot fromStatus(const Json& status, const std::optional<QString>& chamberObject,
                                      std::optional<qint64> estimatedSeconds);

  bool operator==(const MoonrakerSnapshot&) const = default;

  // The loose readers of Moonraker values: text trimmed (none when blank), a number
  // from a JSON number or a numeric text, an integer likewise (truncated).
  static std::optional<QString> readText(const Json& value);
  static std::optional<double> readNumber(const Json& value);
  static std::optional<qint64> readInteger(const Json& value);
};

// Turns a snapshot into the cloud's status, the runtime state and the figures of the
// two cloud status maps. Stateless apart from the clock it reads "now" from.
class MoonrakerStatusMapper {
 public:
  static constexpr CloudStatusStyle style{};

  explicit MoonrakerStatusMapper(const Clock& clock = Clock::system()) : _clock(&clock) {}

  static CloudStatus statusCode(const MoonrakerSnapshot& snapshot);
  static QString statusLabel(const MoonrakerSnapshot& snapshot);
  static QString labelFor(CloudStatus code);

  PrinterRuntimeState toRuntime(const MoonrakerSnapshot& snapshot, bool refused, bool reachable,
                                const std::optional<QDateTime>& lastAnswerAt) const;
  CloudStatusFigures figures(const MoonrakerSnapshot& snapshot, const std::optional<QString>& jobId) const;

  static std::optional<double> percent(const MoonrakerSnapshot& snapshot, CloudStatus code);
  static std::optional<qint64> printSeconds(const MoonrakerSnapshot& snapshot, CloudStatus code);
  static std::optional<qint64> filamentUsed(const MoonrakerSnapshot& snapshot, CloudStatus code);
  static std::optional<qint64> remainingSeconds(const MoonrakerSnapshot& snapshot, CloudStatus code);
  static qint64 fileSize(const MoonrakerSnapshot& snapshot, CloudStatus code);

 private:
  const Clock* _clock;
};
