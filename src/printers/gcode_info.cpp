#include "printers/gcode_info.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "printers/print_job_values.h"

namespace {

// Whole millimetres, halves away from zero; none when the length does not fit in 64 bits.
std::optional<qint64> wholeMm(double mm) {
  const double rounded = std::round(mm);
  if (!(rounded >= 0) || rounded >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(rounded);
}

}  // namespace

QCoro::Task<GcodeInfo> GcodeInfo::fromFile(QString path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) co_return GcodeInfo();
  const qint64 length = file.size();
  const QByteArray head = file.read(std::min(length, headBytes));
  if (file.error() != QFileDevice::NoError) co_return GcodeInfo();
  QString text = QString::fromUtf8(head);
  if (length > headBytes) {
    const qint64 start = std::max(length - tailBytes, headBytes);
    if (!file.seek(start)) co_return GcodeInfo();
    const QByteArray tail = file.read(length - start);
    if (file.error() != QFileDevice::NoError) co_return GcodeInfo();
    text += u'\n';
    text += QString::fromUtf8(tail);
  }
  co_return parse(text, length);
}

GcodeInfo GcodeInfo::parse(const QString& text, std::optional<qint64> fileSize) {
  return GcodeInfo(_filamentMmOf(text), fileSize);
}

std::optional<qint64> GcodeInfo::filamentUsedMm(std::optional<double> progress) const {
  if (!_filamentMm || !progress || std::isnan(*progress)) return std::nullopt;
  const double fraction = std::clamp(*progress, 0.0, 1.0);
  return static_cast<qint64>(std::round(static_cast<double>(*_filamentMm) * fraction));
}

std::optional<qint64> GcodeInfo::_filamentMmOf(const QString& text) {
  static const QRegularExpression millimetres(
      QStringLiteral("filament\\s+used\\s*\\[mm\\]\\s*=\\s*([0-9.]+)"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression metres(QStringLiteral("filament\\s+used:\\s*([0-9.]+)m\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
  if (auto m = millimetres.match(text); m.hasMatch()) {
    if (auto mm = jobvalue::parseDecimal(m.capturedView(1)); mm && *mm > 0) {
      if (auto whole = wholeMm(*mm)) return whole;
    }
  }
  if (auto m = metres.match(text); m.hasMatch()) {
    if (auto metresValue = jobvalue::parseDecimal(m.capturedView(1));
        metresValue && *metresValue > 0) {
      if (auto whole = wholeMm(*metresValue * 1000)) return whole;
    }
  }
  return std::nullopt;
}
