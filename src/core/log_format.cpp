#include "core/log_format.h"

#include <QLocale>
#include <cmath>

namespace logfmt {

QString real(double v) {
  if (std::isnan(v)) return QStringLiteral("NaN");
  if (std::isinf(v)) return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  if (std::fabs(v) >= 1e21) {
    return QString::number(v, 'e', QLocale::FloatingPointShortest);
  }
  QString s = QString::number(v, 'f', QLocale::FloatingPointShortest);
  if (!s.contains(QLatin1Char('.'))) s += QStringLiteral(".0");
  return s;
}

QString value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::boolean: return flag(j.get<bool>());
    case Json::value_t::number_float: return real(j.get<double>());
    case Json::value_t::number_integer: return QString::number(j.get<qint64>());
    case Json::value_t::number_unsigned: return QString::number(j.get<quint64>());
    case Json::value_t::string: return json::qstr(j.get<std::string>());
    case Json::value_t::array: {
      QStringList items;
      for (const auto& item : j) items << value(item);
      return list(items);
    }
    case Json::value_t::object: {
      QStringList items;
      for (const auto& [k, v] : j.items()) items << json::qstr(k) + QStringLiteral(": ") + value(v);
      return QStringLiteral("{") + items.join(QStringLiteral(", ")) + QStringLiteral("}");
    }
    default: return QStringLiteral("null");
  }
}

}  // namespace logfmt
