#include "printers/prusa/prusa_halcy_make.h"

#include <QHash>
#include <QRegularExpression>
#include <utility>

namespace {

const QString prusaDefaultMake = QStringLiteral("Prusa MK4");

const QHash<QString, QString>& prusaModelCodes() {
  static const QHash<QString, QString> codes = {
      {QStringLiteral("1.4.0"), QStringLiteral("Prusa MK4")},
      {QStringLiteral("1.3.5"), QStringLiteral("Prusa Mk3")},
      {QStringLiteral("2.1.0"), QStringLiteral("Prusa Mini")},
      {QStringLiteral("3.1.0"), QStringLiteral("Prusa XL")},
      {QStringLiteral("5.1.0"), QStringLiteral("Prusa XL")},
      {QStringLiteral("7.1.0"), QStringLiteral("Prusa CORE One")},
  };
  return codes;
}

using Rule = std::pair<const char*, const char*>;

std::optional<QString> firstContained(const QString& text, std::initializer_list<Rule> rules) {
  for (const auto& [part, result] : rules) {
    if (text.contains(QLatin1String(part))) return QString::fromLatin1(result);
  }
  return std::nullopt;
}

// Text of a string member; other JSON types count as absent.
QString trimmedString(const Json& doc, const char* key) { return json::text(doc, key).trimmed(); }

}  // namespace

const QStringList& PrusaHalcyMake::makeNames() {
  static const QStringList names = {
      QStringLiteral("Prusa MK4"), QStringLiteral("Prusa MK4S"), QStringLiteral("Prusa Mk3"),
      QStringLiteral("Prusa Mk3S"), QStringLiteral("Prusa Mk2"), QStringLiteral("Prusa Mini"),
      QStringLiteral("Prusa XL"),  QStringLiteral("Prusa CORE One"),
  };
  return names;
}

QString PrusaHalcyMake::toHalcyName(const QString& model) {
  const QString trimmed = model.trimmed();
  if (trimmed.isEmpty()) return prusaDefaultMake;
  if (makeNames().contains(trimmed)) return trimmed;
  if (looksLikeFirmwareTriple(trimmed)) return halcyNameForFirmwareTriple(trimmed).value_or(prusaDefaultMake);

  const QString lowered = trimmed.toLower().replace(u'_', u'-');
  // Here "xl" comes before the MK names (unlike suggestFromHostname).
  if (auto make = firstContained(lowered, {{"coreone", "Prusa CORE One"},
                                           {"core-one", "Prusa CORE One"},
                                           {"xl", "Prusa XL"},
                                           {"mk4s", "Prusa MK4S"},
                                           {"mk4", "Prusa MK4"},
                                           {"mk3s", "Prusa Mk3S"},
                                           {"mk3", "Prusa Mk3"},
                                           {"mk2", "Prusa Mk2"},
                                           {"mini", "Prusa Mini"}})) {
    return *make;
  }

  // Key words split by blanks ("Prusa MK 4S", "Prusa Core One").
  QString joined;
  for (QChar c : trimmed.toLower()) {
    if (!c.isSpace()) joined.append(c);
  }
  static const QHash<QString, QString> joinedNames = {
      {QStringLiteral("prusamk4s"), QStringLiteral("Prusa MK4S")},
      {QStringLiteral("prusamk4"), QStringLiteral("Prusa MK4")},
      {QStringLiteral("prusamk3s"), QStringLiteral("Prusa Mk3S")},
      {QStringLiteral("prusamk3"), QStringLiteral("Prusa Mk3")},
      {QStringLiteral("prusamk2"), QStringLiteral("Prusa Mk2")},
      {QStringLiteral("prusamini"), QStringLiteral("Prusa Mini")},
      {QStringLiteral("prusaxl"), QStringLiteral("Prusa XL")},
      {QStringLiteral("prusacoreone"), QStringLiteral("Prusa CORE One")},
  };
  return joinedNames.value(joined, prusaDefaultMake);
}

bool PrusaHalcyMake::isHalcyMakeName(const QString& text) {
  const QString trimmed = text.trimmed();
  return !trimmed.isEmpty() && makeNames().contains(trimmed);
}

bool PrusaHalcyMake::looksLikeFirmwareTriple(const QString& text) {
  static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
  const QStringList parts = text.trimmed().split(u'.');
  if (parts.size() != 3) return false;
  for (const QString& part : parts) {
    if (!integer.match(part).hasMatch()) return false;
  }
  return true;
}

std::optional<QString> PrusaHalcyMake::halcyNameForFirmwareTriple(const QString& text) {
  const auto it = prusaModelCodes().constFind(text.trimmed());
  if (it == prusaModelCodes().cend()) return std::nullopt;
  return it.value();
}

std::optional<QString> PrusaHalcyMake::resolveLanModel(const Json& info, const Json& version) {
  if (const QString type = trimmedString(info, "printer_type"); !type.isEmpty()) return type;
  if (const QString printer = trimmedString(version, "printer");
      !printer.isEmpty() && looksLikeFirmwareTriple(printer)) {
    return printer;
  }
  if (const QString original = json::text(version, "original"); !original.isEmpty()) {
    return _legacyOriginalToken(original);
  }
  return std::nullopt;
}

std::optional<QString> PrusaHalcyMake::_legacyOriginalToken(const QString& original) {
  return firstContained(original.toUpper(), {{"MK4S", "1.4.0"},
                                             {"MK4", "1.4.0"},
                                             {"MK3S", "1.3.5"},
                                             {"MK3", "1.3.5"},
                                             {"MINI", "2.1.0"},
                                             {"XL", "3.1.0"}});
}

std::optional<QString> PrusaHalcyMake::suggestFromHostname(const QString& hostName) {
  if (hostName.trimmed().isEmpty()) return std::nullopt;
  const QString lowered = hostName.toLower().replace(u'_', u'-');
  return firstContained(lowered, {{"core-one", "Prusa CORE One"},
                                  {"coreone", "Prusa CORE One"},
                                  {"mk4s", "Prusa MK4S"},
                                  {"mk4", "Prusa MK4"},
                                  {"mk3s", "Prusa Mk3S"},
                                  {"mk3", "Prusa Mk3"},
                                  {"mk2", "Prusa Mk2"},
                                  {"mini", "Prusa Mini"},
                                  {"xl", "Prusa XL"}});
}
