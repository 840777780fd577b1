#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

// Values inside log lines are written one way throughout: null for an absent value,
// true/false for flags, "[a, b]" for lists, "{k: v}" for maps, reals with at least one
// decimal (25.0).
namespace logfmt {

QString real(double value);
inline QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString value(const Json& j);

template <typename T>
QString optional(const std::optional<T>& v) {
  if (!v) return QStringLiteral("null");
  if constexpr (std::is_same_v<T, double>) return real(*v);
  else if constexpr (std::is_same_v<T, bool>) return flag(*v);
  else if constexpr (std::is_same_v<T, QString>) return *v;
  else return QString::number(*v);
}

inline QString list(const QStringList& items) {
  return QStringLiteral("[") + items.join(QStringLiteral(", ")) + QStringLiteral("]");
}

}  // namespace logfmt
