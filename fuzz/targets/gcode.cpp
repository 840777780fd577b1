// G-code facts (filament totals) and filaments (tools, colours, materials) from a file's
// text, as a downloaded print job gives them.
#include "printers/gcode_filaments.h"
#include "printers/gcode_info.h"
#include "support/fuzz_support.h"

#include <QStringList>
#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QString text = QString::fromUtf8(fuzz::bytes(data, size));
  const GcodeInfo info = GcodeInfo::parse(text, static_cast<qint64>(size));
  for (const double progress : {-1.0, 0.0, 0.37, 1.0, 2.0}) (void)info.filamentUsedMm(progress);
  (void)info.filamentUsedMm(std::nullopt);

  static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
  const GcodeFilaments filaments = GcodeFilaments::parseLines(text.split(lineEnd));
  for (const int tool : filaments.tools()) {
    if (tool < 0 || tool >= GcodeFilaments::maxTools) __builtin_trap();
  }
  return 0;
}
