#include "printers/moonraker/qidi/qidi_halcy_make.h"

#include <utility>

const QStringList& QidiHalcyMake::makeNames() {
  static const QStringList names = {
      QStringLiteral("Qidi Q1 Pro"),   QStringLiteral("Qidi Q2"),
      QStringLiteral("Qidi Q2C"),      QStringLiteral("Qidi Plus 4"),
      QStringLiteral("Qidi Max 4"),    QStringLiteral("Qidi X-Plus 3"),
      QStringLiteral("Qidi X-Max 3"),  QStringLiteral("Qidi X-Smart 3"),
  };
  return names;
}

QString QidiHalcyMake::toHalcyName(const QString& model) {
  const QString trimmed = model.trimmed();
  if (trimmed.isEmpty()) return makeNames().first();
  if (makeNames().contains(trimmed)) return trimmed;
  QString key;
  for (QChar c : trimmed.toUpper()) {
    if (!c.isSpace() && c != u'_' && c != u'-') key.append(c);
  }
  // "Q2C" before "Q2": a Q2C key also contains Q2.
  static const std::pair<const char*, const char*> rules[] = {
      {"XPLUS3", "Qidi X-Plus 3"}, {"XMAX3", "Qidi X-Max 3"}, {"XSMART3", "Qidi X-Smart 3"},
      {"Q1PRO", "Qidi Q1 Pro"},    {"PLUS4", "Qidi Plus 4"},  {"MAX4", "Qidi Max 4"},
      {"Q2C", "Qidi Q2C"},         {"Q2", "Qidi Q2"},
  };
  for (const auto& [part, make] : rules) {
    if (key.contains(QLatin1String(part))) return QString::fromLatin1(make);
  }
  return makeNames().first();
}

bool QidiHalcyMake::isHalcyMakeName(const QString& text) {
  const QString trimmed = text.trimmed();
  return !trimmed.isEmpty() && makeNames().contains(trimmed);
}
