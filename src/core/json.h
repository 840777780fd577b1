#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>

// Every wire, stored and served document uses insertion-ordered JSON: the cloud and
// the printers care about key order, and reals must stay reals (25.0, not 25).
using Json = nlohmann::ordered_json;

namespace json {

inline std::string str(const QString& s) { return s.toStdString(); }
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Bounds for a document read from outside (printers, the cloud, LAN replies, job
// files). The size matches the largest message any link lets through; no real printer
// nests deeper or sends more values.
struct Limits {
  qsizetype maxBytes = 16 * 1024 * 1024;
  int maxDepth = 64;
  qint64 maxValues = 500000;
};

enum class Refusal { none, malformed, tooLarge, tooDeep, tooManyValues };

struct Intake {
  std::optional<Json> value;
  Refusal refusal = Refusal::none;
  // Why a document over the limits was refused; empty otherwise.
  QString reason;
};

// Reads strictly, in one pass and in time linear in the size: nothing is built past a
// limit, and object keys are placed through a hash index instead of the ordered
// object's own linear search. A repeated key keeps its first place and takes the last
// value, as nlohmann's own parser does.
Intake read(QByteArrayView bytes, const Limits& limits = {});

// read() for messages: none for malformed text (silently, as before) and for text over
// the limits, which is logged as WARN naming `source` (throttled per source).
std::optional<Json> tryParse(QByteArrayView bytes, const QString& source = {}, const Limits& limits = {});

// The WARN line for a message refused from `source`: a few a minute per source, then
// a count of the ones held back.
void logRefusal(const QString& source, const QString& reason);

// Writes every member of `source` into the object `target` in time linear in both
// sizes: `assign(held, given)` puts a given value on the member of the same key (a null
// one appended at the end when `target` has none); by default the value replaces it.
using Assign = std::function<void(Json& held, const Json& given)>;
void assignMembers(Json& target, const Json& source, const Assign& assign = {});

// The number of values in `value` (itself, and every member and element at any depth),
// counted without recursion; once it is sure to pass `limit` it stops and gives some
// number over it.
qint64 valueCount(const Json& value, qint64 limit);

inline QByteArray bytes(const Json& j, int indent = -1) {
  return QByteArray::fromStdString(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

// Text of a string member, or `fallback` when absent or not a string.
inline QString text(const Json& obj, const char* key, const QString& fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return qstr(it->get<std::string>());
}

// The member `key` of `obj` (a null value included), or nullptr when absent or `obj` is
// no object.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member read as text: strings as they are, other values in their JSON form; none
// when the member is absent or null.
inline std::optional<QString> memberText(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return qstr(it->get<std::string>());
  return QString::fromUtf8(bytes(*it));
}

}  // namespace json
