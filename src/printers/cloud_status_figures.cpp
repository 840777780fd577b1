#include "printers/cloud_status_figures.h"

#include <cmath>

namespace {

// Nearest whole number, halves away from zero; none where no 64-bit integer holds it.
std::optional<qint64> wholeFigure(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::llround(value));
}

std::optional<qint64> boundedFigure(std::optional<qint64> value, qint64 low, qint64 high) {
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

}  // namespace

QString CloudStatusFigures::statusDetail() const {
  const bool showsProgress = status == CloudStatus::printing || (style.progressWhileActive && isActive(status));
  if (showsProgress && percent) {
    return QStringLiteral("Printing Job: ") + jobName.value_or(QStringLiteral("local")) +
           QStringLiteral(" Percent Complete: ") + QString::number(*percent, 'f', 1) + QLatin1Char('%');
  }
  if (isActive(status) && taskName) return *taskName;
  return statusWord;
}

std::optional<QString> CloudStatusFigures::reportedJob(CloudStatus status, const std::optional<QString>& jobId) {
  if (namesNoJob(status)) return std::nullopt;
  return jobId;
}

QString CloudStatusFigures::jobFile(CloudStatus status, const std::optional<QString>& jobId) {
  if (status == CloudStatus::idle || !jobId) return QString();
  return *jobId;
}

Clock::TimePoint CloudStatusFigures::startedAt(Clock::TimePoint now, CloudStatus status,
                                               std::optional<qint64> printSeconds) {
  // The figure is bounded to a year, so the subtraction cannot leave the clock's range.
  const std::optional<qint64> seconds = bounded::seconds(printSeconds);
  if (!jobClockRuns(status) || !seconds) return now;
  return now - std::chrono::seconds(*seconds);
}

namespace bounded {

std::optional<double> celsius(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < lowestCelsius || *value > highestCelsius) return std::nullopt;
  return value;
}

std::optional<double> percent(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0.0 || *value > highestPercent) return std::nullopt;
  return value;
}

std::optional<qint64> seconds(std::optional<double> value) {
  return value ? boundedFigure(wholeFigure(*value), 0, longestSeconds) : std::nullopt;
}

std::optional<qint64> seconds(std::optional<qint64> value) { return boundedFigure(value, 0, longestSeconds); }

std::optional<qint64> millimetres(std::optional<double> value) {
  return value ? boundedFigure(wholeFigure(*value), 0, mostMillimetres) : std::nullopt;
}

std::optional<qint64> millimetres(std::optional<qint64> value) { return boundedFigure(value, 0, mostMillimetres); }

std::optional<qint64> bytes(std::optional<qint64> value) {
  if (!value || *value < 0) return std::nullopt;
  return value;
}

}  // namespace bounded
