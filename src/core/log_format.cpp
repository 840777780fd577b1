#include "core/log_format.h"

#include <QLocale>
#include <cmath>
#include <vector>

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

namespace {

QString scalar(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return flag(j.get<bool>());
    case Json::value_t::number_float: return real(j.get<double>());
    case Json::value_t::number_integer: return QString::number(j.get<qint64>());
    case Json::value_t::number_unsigned: return QString::number(j.get<quint64>());
    case Json::value_t::string: return json::qstr(j.get_ref<const std::string&>());
    default: return QStringLiteral("null");
  }
}

}  // namespace

// Walks with its own stack: values come from printers and the cloud, and their nesting
// must not decide how deep the call stack goes.
QString value(const Json& j) {
  if (!j.is_structured()) return scalar(j);
  struct Open {
    Json::const_iterator next, end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  QString out;
  auto enter = [&](const Json& node) {
    if (!node.is_structured()) {
      out += scalar(node);
      return;
    }
    out += node.is_object() ? u'{' : u'[';
    open.push_back(Open{node.cbegin(), node.cend(), node.is_object(), true});
  };
  enter(j);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      out += top.object ? u'}' : u']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += QStringLiteral(", ");
    top.first = false;
    const auto item = top.next++;
    if (top.object) out += json::qstr(item.key()) + QStringLiteral(": ");
    enter(item.value());  // may grow `open`: `top` is not used after this
  }
  return out;
}

}  // namespace logfmt
