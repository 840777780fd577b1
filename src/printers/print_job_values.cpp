#include "printers/print_job_values.h"

#include <limits>

#include "core/log_format.h"

namespace jobvalue {

QString text(const Json& value) { return logfmt::value(value); }

std::optional<qint64> parseInt(QStringView text) {
  const QStringView t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    negative = t[i] == u'-';
    ++i;
  }
  if (i == t.size()) return std::nullopt;
  // Accumulate as a negative number so that the lowest 64-bit value still reads.
  qint64 acc = 0;
  constexpr qint64 lowest = std::numeric_limits<qint64>::min();
  for (; i < t.size(); ++i) {
    const char16_t c = t[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    if (acc < (lowest + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (!negative) {
    if (acc == lowest) return std::nullopt;
    return -acc;
  }
  return acc;
}

std::optional<qint64> intOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
  return parseInt(text(value));
}

std::optional<double> parseDecimal(QStringView text) {
  const QStringView t = text.trimmed();
  qsizetype i = 0;
  auto digits = [&] {
    const qsizetype start = i;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
  qsizetype mantissa = digits();
  if (i < t.size() && t[i] == u'.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    ++i;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The syntax is checked above, so a conversion that reports failure is an overflow
  // (infinity) or an underflow (zero), both of which are the right values.
  bool ok = false;
  return t.toString().toDouble(&ok);
}

const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

}  // namespace jobvalue
