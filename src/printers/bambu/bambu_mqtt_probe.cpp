#include "printers/bambu/bambu_mqtt_probe.h"

#include <QStringList>

bool BambuMqttProbe::looksLikeBambuLanSerial(const QString& text) {
  const QString serial = text.trimmed();
  if (serial.size() < 12 || serial.size() > 20) return false;
  const QString upper = serial.toUpper();
  static const QStringList foreignPrefixes = {QStringLiteral("BMBU"), QStringLiteral("VTX"),
                                              QStringLiteral("PRSA"), QStringLiteral("HX")};
  for (const QString& prefix : foreignPrefixes) {
    if (upper.startsWith(prefix)) return false;
  }
  // ASCII letters and digits only (QChar::isLetterOrNumber would let é through).
  for (QChar c : serial) {
    const char16_t u = c.unicode();
    const bool alnum = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    if (!alnum) return false;
  }
  return true;
}
