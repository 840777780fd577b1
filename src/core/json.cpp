#include "core/json.h"

#include <QHash>
#include <QHashFunctions>
#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

#include "core/log_throttle.h"
#include "core/logger.h"

namespace {

using Members = Json::object_t::Container;

// Below this many members a key is looked up by a plain scan; above, through a hash
// index of the member positions. Most objects stay small and never build one.
constexpr std::size_t indexFrom = 16;

// Seeded per process, so a peer cannot choose keys that all land in one bucket.
std::size_t keyHash(const std::string& key) {
  return qHash(QByteArrayView(key.data(), static_cast<qsizetype>(key.size())), QHashSeed::globalSeed());
}

// Appends a null member. An ordered_json object's keys are const, so its list copies
// every member, whole, each time it grows; here it grows by moving the values (and
// copying only the keys).
Json& appendMember(Members& members, std::string&& key) {
  if (members.size() == members.capacity()) {
    Members grown;
    grown.reserve(std::max<std::size_t>(8, members.capacity() * 2));
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    members.swap(grown);
  }
  members.emplace_back(std::move(key), Json());
  return members.back().second;
}

// Member positions of one object in an open-addressing table (linear probing, at most
// half full), found by their keys' hashes and then their keys.
class MemberIndex {
 public:
  explicit MemberIndex(Members& members) : _members(members) {
    _slots.assign(std::bit_ceil(members.size() * 4 + 16), Slot{});
    for (std::size_t i = 0; i < members.size(); ++i) {
      _place(static_cast<quint32>(keyHash(members[i].first)), static_cast<quint32>(i));
    }
  }

  // The value under `key`, appended as null when the object has no such member.
  Json& slot(std::string&& key) {
    const auto hash = static_cast<quint32>(keyHash(key));
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = hash & mask;
    for (; _slots[i].position != empty; i = (i + 1) & mask) {
      if (_slots[i].hash == hash && _members[_slots[i].position].first == key) {
        return _members[_slots[i].position].second;
      }
    }
    Json& added = appendMember(_members, std::move(key));
    _slots[i] = Slot{hash, static_cast<quint32>(_members.size() - 1)};
    if (_members.size() * 2 > _slots.size()) _grow();
    return added;
  }

 private:
  // Positions fit in 32 bits: a document holds far fewer values.
  static constexpr quint32 empty = std::numeric_limits<quint32>::max();
  struct Slot {
    quint32 hash = 0;
    quint32 position = empty;
  };

  void _place(quint32 hash, quint32 position) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = hash & mask;
    while (_slots[i].position != empty) i = (i + 1) & mask;
    _slots[i] = Slot{hash, position};
  }
  void _grow() {
    std::vector<Slot> old(_slots.size() * 2, Slot{});
    old.swap(_slots);
    for (const Slot& slot : old) {
      if (slot.position != empty) _place(slot.hash, slot.position);
    }
  }

  Members& _members;
  std::vector<Slot> _slots;
};

// The value under `key` in `members`, appended as null when absent: a scan while the
// object is small, the index (made on first need) once it is not.
Json& memberSlot(Members& members, std::unique_ptr<MemberIndex>& index, std::string&& key) {
  if (!index) {
    if (members.size() < indexFrom) {
      for (auto& member : members) {
        if (member.first == key) return member.second;
      }
      return appendMember(members, std::move(key));
    }
    index = std::make_unique<MemberIndex>(members);
  }
  return index->slot(std::move(key));
}

// nlohmann's SAX events turned into an ordered_json document within the limits. The
// parser drives it without recursion, so nesting costs only this builder's stack.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, const json::Limits& limits) : _root(root), _limits(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }
  bool key(std::string& key) {
    _key = std::move(key);
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (_refusal == json::Refusal::none) _refusal = json::Refusal::malformed;
    return false;
  }

  json::Refusal refusal() const { return _refusal; }

 private:
  struct Frame {
    Json* node;
    std::unique_ptr<MemberIndex> index;
  };

  bool counted() {
    if (++_values <= _limits.maxValues) return true;
    _refusal = json::Refusal::tooManyValues;
    return false;
  }

  Json& slot() {
    if (_stack.empty()) return _root;
    Frame& frame = _stack.back();
    if (frame.node->is_object()) {
      Members& members = frame.node->get_ref<Json::object_t&>();
      return memberSlot(members, frame.index, std::move(_key));
    }
    auto& items = frame.node->get_ref<Json::array_t&>();
    items.emplace_back();
    return items.back();
  }

  bool put(Json&& value) {
    if (!counted()) return false;
    slot() = std::move(value);
    return true;
  }

  bool open(Json&& container) {
    if (!counted()) return false;
    if (_stack.size() >= static_cast<std::size_t>(_limits.maxDepth)) {
      _refusal = json::Refusal::tooDeep;
      return false;
    }
    Json& placed = slot();
    placed = std::move(container);
    _stack.push_back(Frame{&placed, nullptr});
    return true;
  }

  bool close() {
    _stack.pop_back();
    return true;
  }

  Json& _root;
  const json::Limits& _limits;
  std::vector<Frame> _stack;
  std::string _key;
  qint64 _values = 0;
  json::Refusal _refusal = json::Refusal::none;
};

QString refusalReason(json::Refusal refusal, qsizetype size, const json::Limits& limits) {
  switch (refusal) {
    case json::Refusal::tooLarge:
      return QStringLiteral("%1 bytes, over the limit of %2").arg(size).arg(limits.maxBytes);
    case json::Refusal::tooDeep: return QStringLiteral("nested deeper than %1 levels").arg(limits.maxDepth);
    case json::Refusal::tooManyValues: return QStringLiteral("more than %1 values").arg(limits.maxValues);
    default: return {};
  }
}

}  // namespace

namespace json {

Intake read(QByteArrayView bytes, const Limits& limits) {
  Intake intake;
  if (bytes.size() > limits.maxBytes) {
    intake.refusal = Refusal::tooLarge;
    intake.reason = refusalReason(intake.refusal, bytes.size(), limits);
    return intake;
  }
  Json root;
  BoundedBuilder builder(root, limits);
  const bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder);
  if (ok && builder.refusal() == Refusal::none) {
    intake.value = std::move(root);
    return intake;
  }
  intake.refusal = builder.refusal() == Refusal::none ? Refusal::malformed : builder.refusal();
  intake.reason = refusalReason(intake.refusal, bytes.size(), limits);
  return intake;
}

// A peer that keeps sending refused messages gets a few lines a minute and a count.
void logRefusal(const QString& source, const QString& reason) {
  static QHash<QString, LogThrottle> throttles;
  if (throttles.size() >= 256 && !throttles.contains(source)) throttles.clear();
  auto it = throttles.find(source);
  if (it == throttles.end()) it = throttles.insert(source, LogThrottle(5));
  qint64 held = 0;
  if (!it->allow(held)) return;
  QString line = (source.isEmpty() ? QStringLiteral("JSON") : source) + QStringLiteral(" message refused: ") + reason;
  if (held > 0) line += QStringLiteral(" (%1 more refused before)").arg(held);
  appLog().warn(line);
}

std::optional<Json> tryParse(QByteArrayView bytes, const QString& source, const Limits& limits) {
  Intake intake = read(bytes, limits);
  if (intake.refusal != Refusal::none && intake.refusal != Refusal::malformed) logRefusal(source, intake.reason);
  return std::move(intake.value);
}

void assignMembers(Json& target, const Json& source, const Assign& assign) {
  if (!target.is_object()) target = Json::object();
  if (!source.is_object() || &target == &source) return;
  Members& members = target.get_ref<Json::object_t&>();
  std::unique_ptr<MemberIndex> index;
  for (auto it = source.cbegin(); it != source.cend(); ++it) {
    Json& held = memberSlot(members, index, std::string(it.key()));
    if (assign) {
      assign(held, it.value());
    } else {
      held = it.value();
    }
  }
}

qint64 valueCount(const Json& value, qint64 limit) {
  qint64 count = 0;
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* next = pending.back();
    pending.pop_back();
    ++count;
    if (next->is_structured()) {
      if (count + static_cast<qint64>(next->size()) > limit) return count + static_cast<qint64>(next->size());
      for (const Json& item : *next) pending.push_back(&item);
    }
  }
  return count;
}

}  // namespace json
