#include "core/ipv4.h"

#include <QList>
#include <QStringView>

std::optional<quint32> parseIpv4(const QString& text) {
  const QString trimmed = text.trimmed();
  const auto parts = QStringView(trimmed).split(u'.');
  if (parts.size() != 4) return std::nullopt;
  quint32 value = 0;
  for (QStringView part : parts) {
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    int number = 0;
    for (QChar c : part) {
      // QString::toInt would also take signs, blanks and non-ASCII digits.
      if (c < u'0' || c > u'9') return std::nullopt;
      number = number * 10 + (c.unicode() - u'0');
    }
    if (number > 255) return std::nullopt;
    value = (value << 8) | static_cast<quint32>(number);
  }
  return value;
}

std::optional<QString> canonicalIpv4(const QString& text) {
  const auto value = parseIpv4(text);
  if (!value) return std::nullopt;
  return QStringLiteral("%1.%2.%3.%4")
      .arg((*value >> 24) & 0xFF)
      .arg((*value >> 16) & 0xFF)
      .arg((*value >> 8) & 0xFF)
      .arg(*value & 0xFF);
}
