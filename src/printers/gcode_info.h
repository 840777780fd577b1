#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

// Facts of one G-code file: its total filament as the slicer states it, and its size.
class GcodeInfo {
 public:
  // How much of the file's start and of its end is searched: slicers write the
  // filament totals in the header or in the trailing summary, never in between.
  static constexpr qint64 headBytes = 65536;
  static constexpr qint64 tailBytes = 65536;

  GcodeInfo() = default;  // the empty GcodeInfo: nothing known
  GcodeInfo(std::optional<qint64> filamentMm, std::optional<qint64> fileSize)
      : _filamentMm(filamentMm), _fileSize(fileSize) {}

  std::optional<qint64> filamentMm() const { return _filamentMm; }
  std::optional<qint64> fileSize() const { return _fileSize; }

  // Reads the first and last 64 KiB of the file. Never fails: any error gives the
  // empty GcodeInfo.
  static QCoro::Task<GcodeInfo> fromFile(QString path);
  static GcodeInfo parse(const QString& text, std::optional<qint64> fileSize);

  // Filament used at `progress` (a fraction, clamped to 0..1), in whole millimetres.
  std::optional<qint64> filamentUsedMm(std::optional<double> progress) const;

  bool operator==(const GcodeInfo&) const = default;

 private:
  static std::optional<qint64> _filamentMmOf(const QString& text);

  std::optional<qint64> _filamentMm;
  std::optional<qint64> _fileSize;
};
