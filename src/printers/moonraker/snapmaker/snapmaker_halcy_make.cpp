#include "printers/moonraker/snapmaker/snapmaker_halcy_make.h"

const QStringList& SnapmakerHalcyMake::makeNames() {
  static const QStringList names = {QStringLiteral("Snapmaker U1")};
  return names;
}

QString SnapmakerHalcyMake::toHalcyName(const QString&) { return makeNames().first(); }

bool SnapmakerHalcyMake::isHalcyMakeName(const QString& text) {
  return makeNames().contains(text.trimmed());
}
