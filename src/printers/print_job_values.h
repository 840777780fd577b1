#pragma once

#include <QString>
#include <QStringView>
#include <initializer_list>
#include <optional>

#include "core/json.h"

// Reading loosely typed values of cloud messages and slicer files: the cloud and the
// slicers write numbers sometimes as numbers and sometimes as texts, so every reader
// goes through a value's text form.
namespace jobvalue {

// Text form of a value: a string as it is, an integer in decimal, a real with at least
// one decimal (2.0), null as "null", lists and maps as in log lines.
QString text(const Json& value);

// A whole decimal number with an optional sign; blanks around it are allowed. None when
// the text is anything else or does not fit in 64 bits.
std::optional<qint64> parseInt(QStringView text);

// parseInt of the value's text form; none for null. A real such as 2.0 does not read as
// an integer (its text is "2.0").
std::optional<qint64> intOf(const Json& value);

// A decimal number (digits with an optional point and exponent, optional sign, blanks
// around allowed). Words such as "nan" or "inf" are no decimal numbers; a number too
// large for a double reads as an infinity.
std::optional<double> parseDecimal(QStringView text);

// The value of the first key that is present and not null, or nullptr.
const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys);

// The value under `key` when present and not null, or nullptr.
inline const Json* present(const Json& object, const char* key) {
  return firstPresent(object, {key});
}

}  // namespace jobvalue
