#include "printers/elegoo/elegoo_halcy_make.h"

namespace {

QString defaultMakeFor(std::optional<ElegooProtocol> protocol) {
  if (protocol == ElegooProtocol::cc2) return QStringLiteral("Elegoo Centauri Carbon 2");
  if (protocol == ElegooProtocol::moonraker) return QStringLiteral("Elegoo Neptune 4");
  return QStringLiteral("Elegoo Centauri Carbon");
}

// Upper case without blanks, "_" and "-", so "neptune-4_max" and "Neptune 4 Max" agree.
QString matchKey(const QString& model) {
  QString key;
  for (QChar c : model.toUpper()) {
    if (!c.isSpace() && c != u'_' && c != u'-') key.append(c);
  }
  return key;
}

}  // namespace

const QStringList& ElegooHalcyMake::makeNames() {
  static const QStringList names = {
      QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("Elegoo Centauri Carbon 2"),
      QStringLiteral("Elegoo Neptune 4"),       QStringLiteral("Elegoo Neptune 4 Pro"),
      QStringLiteral("Elegoo Neptune 4 Plus"),  QStringLiteral("Elegoo Neptune 4 Max"),
  };
  return names;
}

QString ElegooHalcyMake::toHalcyName(const QString& model, std::optional<ElegooProtocol> protocol) {
  const QString trimmed = model.trimmed();
  if (trimmed.isEmpty()) return defaultMakeFor(protocol);
  if (makeNames().contains(trimmed)) return trimmed;
  const QString key = matchKey(trimmed);
  auto has = [&](const char* part) { return key.contains(QLatin1String(part)); };
  if (has("NEPTUNE4")) {
    if (has("MAX")) return QStringLiteral("Elegoo Neptune 4 Max");
    if (has("PLUS")) return QStringLiteral("Elegoo Neptune 4 Plus");
    if (has("PRO")) return QStringLiteral("Elegoo Neptune 4 Pro");
    return QStringLiteral("Elegoo Neptune 4");
  }
  if (has("CENTAURICARBON2") || has("CC2")) return QStringLiteral("Elegoo Centauri Carbon 2");
  if (has("CENTAURICARBON") || has("CC1")) return QStringLiteral("Elegoo Centauri Carbon");
  return defaultMakeFor(protocol);
}

bool ElegooHalcyMake::isHalcyMakeName(const QString& text) {
  const QString trimmed = text.trimmed();
  return !trimmed.isEmpty() && makeNames().contains(trimmed);
}

bool ElegooHalcyMake::hasCamera(const QString& model, std::optional<ElegooProtocol> protocol) {
  const QString make = toHalcyName(model, protocol);
  return make == QLatin1String("Elegoo Centauri Carbon") ||
         make == QLatin1String("Elegoo Centauri Carbon 2");
}
