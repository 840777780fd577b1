#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Every wire, stored and served document uses insertion-ordered JSON: the cloud and
// the printers care about key order, and reals must stay reals (25.0, not 25).
using Json = nlohmann::ordered_json;

namespace json {

inline std::string str(const QString& s) { return s.toStdString(); }
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Parses strictly; returns nullopt for malformed text instead of throwing.
inline std::optional<Json> tryParse(const QByteArray& bytes) {
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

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
