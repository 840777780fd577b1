// The strict IPv4 reader that every address typed by the user or found in a printer's
// message goes through: what it takes reads back as itself, and it takes nothing but
// four decimal parts of 0 to 255.
#include <QRegularExpression>

#include "core/ipv4.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QString text = QString::fromUtf8(fuzz::bytes(data, size));
  const std::optional<QString> canonical = canonicalIpv4(text);
  const std::optional<quint32> number = parseIpv4(text);
  fuzz::require(canonical.has_value() == number.has_value());
  if (!canonical) return 0;
  static const QRegularExpression dotted(QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
  fuzz::require(dotted.match(*canonical).hasMatch());
  fuzz::require(canonicalIpv4(*canonical) == canonical && parseIpv4(*canonical) == number);
  fuzz::require(*canonical == QStringLiteral("%1.%2.%3.%4")
                                  .arg(*number >> 24)
                                  .arg((*number >> 16) & 0xFF)
                                  .arg((*number >> 8) & 0xFF)
                                  .arg(*number & 0xFF));
  // The parts of the text itself: four, of one to three decimal digits.
  const QStringList parts = text.trimmed().split(u'.');
  fuzz::require(parts.size() == 4);
  for (const QString& part : parts) {
    fuzz::require(part.size() >= 1 && part.size() <= 3);
    for (const QChar c : part) fuzz::require(c >= u'0' && c <= u'9');
  }
  return 0;
}
