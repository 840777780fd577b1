#include "printers/bambu/bambu_halcy_make.h"

#include <QHash>

namespace {

const QString defaultMake = QStringLiteral("Bambu A1 Mini");

// Codes as the printers report them over MQTT and SSDP.
const QHash<QString, QString>& modelCodes() {
  static const QHash<QString, QString> codes = {
      {QStringLiteral("BL-P001"), QStringLiteral("Bambu X1C")},
      {QStringLiteral("BL-P002"), QStringLiteral("Bambu X1")},
      {QStringLiteral("N1"), QStringLiteral("Bambu A1 Mini")},
      {QStringLiteral("N2S"), QStringLiteral("Bambu A1")},
      {QStringLiteral("N2"), QStringLiteral("Bambu A1")},
      {QStringLiteral("C11"), QStringLiteral("Bambu P1P")},
      {QStringLiteral("C12"), QStringLiteral("Bambu P1S")},
      {QStringLiteral("C13"), QStringLiteral("Bambu X1 Enterprise")},
      {QStringLiteral("P1S"), QStringLiteral("Bambu P1S")},
      {QStringLiteral("P1P"), QStringLiteral("Bambu P1P")},
      {QStringLiteral("P2S"), QStringLiteral("Bambu P2S")},
      {QStringLiteral("N6"), QStringLiteral("Bambu X2D")},
      {QStringLiteral("N7"), QStringLiteral("Bambu P2S")},
      {QStringLiteral("O1C"), QStringLiteral("Bambu H2C")},
      {QStringLiteral("O1C2"), QStringLiteral("Bambu H2C")},
      {QStringLiteral("O2D"), QStringLiteral("Bambu H2D Pro")},
      {QStringLiteral("O1D"), QStringLiteral("Bambu H2D")},
      {QStringLiteral("O1E"), QStringLiteral("Bambu H2D Pro")},
      {QStringLiteral("O1S"), QStringLiteral("Bambu H2S")},
  };
  return codes;
}

}  // namespace

const QStringList& BambuHalcyMake::makeNames() {
  static const QStringList names = {
      QStringLiteral("Bambu A1 Mini"), QStringLiteral("Bambu A1"),
      QStringLiteral("Bambu P1P"),     QStringLiteral("Bambu P1S"),
      QStringLiteral("Bambu P2S"),     QStringLiteral("Bambu X1"),
      QStringLiteral("Bambu X1C"),     QStringLiteral("Bambu X1 Enterprise"),
      QStringLiteral("Bambu X2D"),     QStringLiteral("Bambu H2D"),
      QStringLiteral("Bambu H2D Pro"), QStringLiteral("Bambu H2C"),
      QStringLiteral("Bambu H2S"),
  };
  return names;
}

QString BambuHalcyMake::toHalcyName(const QString& model) {
  const QString trimmed = model.trimmed();
  if (trimmed.isEmpty()) return defaultMake;
  if (makeNames().contains(trimmed)) return trimmed;
  const QString upper = trimmed.toUpper();
  if (auto it = modelCodes().constFind(upper); it != modelCodes().cend()) return it.value();

  auto has = [&](const char* part) { return upper.contains(QLatin1String(part)); };
  // Order matters: the more specific names are tested before the ones they contain.
  if (has("A1") && has("MINI")) return QStringLiteral("Bambu A1 Mini");
  if (has("A1")) return QStringLiteral("Bambu A1");
  if (has("P1S")) return QStringLiteral("Bambu P1S");
  if (has("P1P")) return QStringLiteral("Bambu P1P");
  if (has("P1")) return QStringLiteral("Bambu P1P");
  if (has("P2")) return QStringLiteral("Bambu P2S");
  if (has("X1E")) return QStringLiteral("Bambu X1 Enterprise");
  if (has("X2")) return QStringLiteral("Bambu X2D");
  if (has("X1")) return QStringLiteral("Bambu X1C");
  if (has("H2S")) return QStringLiteral("Bambu H2S");
  if (has("H2C")) return QStringLiteral("Bambu H2C");
  if (has("H2D") && has("PRO")) return QStringLiteral("Bambu H2D Pro");
  if (has("H2D")) return QStringLiteral("Bambu H2D");
  return defaultMake;
}

bool BambuHalcyMake::isHalcyMakeName(const QString& text) {
  const QString trimmed = text.trimmed();
  return !trimmed.isEmpty() && makeNames().contains(trimmed);
}
