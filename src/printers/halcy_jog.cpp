#include "printers/halcy_jog.h"

#include <QStringList>
#include <charconv>
#include <cmath>

#include "core/errors.h"
#include "printers/print_job_values.h"

namespace {

bool namesNonFinite(QString text) {
  text = text.trimmed().toLower();
  if (text.startsWith(u'+') || text.startsWith(u'-')) text.remove(0, 1);
  return text == u"nan" || text == u"inf" || text == u"infinity";
}

// A request value as a number: a number as it is, otherwise its text read as a decimal
// number, 0 when it does not read. A G-code move by nan or inf is never sent.
double _num(const Json& request, const char* key) {
  const Json* value = jobvalue::present(request, key);
  double number = 0;
  if (value && value->is_number()) {
    number = value->get<double>();
  } else if (value) {
    const QString text = jobvalue::text(*value);
    if (namesNonFinite(text))
      number = std::nan("");
    else
      number = jobvalue::parseDecimal(text).value_or(0);
  }
  if (!std::isfinite(number)) {
    throw BridgeException(
        QStringLiteral("Jog refused: \"%1\" is not a finite number").arg(QString::fromLatin1(key)));
  }
  return number;
}

// Shortest text that reads back as the same number, with ".0" after a whole number;
// exponent form only below 1e-6 and from 1e21 in magnitude (1e-7, 1e+21).
QString real(double v) {
  char buf[64];
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    QString text = QString::fromLatin1(buf, end - buf);
    // "1e-07" -> "1e-7"
    const qsizetype e = text.indexOf(u'e');
    qsizetype digits = e + 2;
    while (digits < text.size() - 1 && text[digits] == u'0') text.remove(digits, 1);
    return text;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  QString text = QString::fromLatin1(buf, end - buf);
  if (!text.contains(u'.')) text += QStringLiteral(".0");
  return text;
}

// The G-code text of a request, or none when it sends nothing.
std::optional<QString> jogGcode(const Json& request) {
  const Json* commandValue = jobvalue::present(request, "command");
  if (!commandValue) return std::nullopt;
  const QString command = jobvalue::text(*commandValue);

  if (command == u"jog") {
    const double x = _num(request, "x");
    const double y = _num(request, "y");
    const double z = _num(request, "z");
    return QStringLiteral("G91\nG0 X%1 Y%2 Z%3 F6000\nG90\n").arg(real(x), real(y), real(z));
  }
  if (command == u"home") {
    QStringList axes;
    const Json* list = jobvalue::present(request, "axes");
    if (list && list->is_array()) {
      for (const Json& element : *list) {
        const QString axis = jobvalue::text(element).trimmed().toUpper();
        if (!axis.isEmpty()) axes << axis.left(1);
      }
    } else {
      axes << QStringLiteral("X") << QStringLiteral("Y") << QStringLiteral("Z");
    }
    return QStringLiteral("G28 ") + axes.join(u' ') + u'\n';
  }
  if (command == u"feedrate") {
    const double percent = std::round(_num(request, "factor") * 100);
    if (!std::isfinite(percent)) {
      throw BridgeException(QStringLiteral("Jog refused: \"factor\" is not a finite number"));
    }
    // Whole number text without a sign on zero (a factor of -0.001 is "S0").
    return QStringLiteral("M220 S") + QString::number(percent == 0 ? 0.0 : percent, 'f', 0) + u'\n';
  }
  if (command == u"extrude") {
    return QStringLiteral("G91\nG0 E%1 F300\nG90\n").arg(real(_num(request, "amount")));
  }
  return std::nullopt;
}

}  // namespace

QCoro::Task<> applyHalcyJog(GcodeSender sender, Json request) {
  const std::optional<QString> gcode = jogGcode(request);
  if (!gcode) co_return;
  co_await sender(*gcode);
}
