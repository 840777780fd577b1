#include "core/json.h"

#include <QHash>
#include <QHashFunctions>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/log_throttle.h"
#include "core/logger.h"

namespace {

// The members of an object being read: keys that can be moved, so growing the list
// moves values instead of copying them (an ordered_json object's keys are const, and
// its list copies every member, whole, each time it grows).
using OpenMembers = std::vector<std::pair<std::string, Json>>;
using Members = Json::object_t::Container;

// Below this many members a key is looked up by a plain scan; above, through a hash
// index of the member positions. Most objects stay small and never build one.
constexpr std::size_t indexFrom = 16;

// Seeded per process, so a peer cannot choose keys that all land in one bucket.
std::size_t keyHash(const std::string& key) {
  return qHash(QByteArrayView(key.data(), static_cast<qsizetype>(key.size())), QHashSeed::globalSeed());
}

// Member positions of one object, hashed and compared by their keys.
template <typename List>
class MemberIndex {
 public:
  explicit MemberIndex(List& members) : _members(members), _positions(0, Hash{&members}, Equal{&members}) {
    _positions.reserve(members.size() * 2);
    for (std::size_t i = 0; i < members.size(); ++i) _positions.insert(i);
  }

  // The value under `key`, appended as null when the object has no such member.
  Json& slot(std::string&& key) {
    _members.emplace_back(std::move(key), Json());
    const auto [at, added] = _positions.insert(_members.size() - 1);
    if (added) return _members.back().second;
    _members.pop_back();
    return _members[*at].second;
  }

 private:
  struct Hash {
    const List* members;
    std::size_t operator()(std::size_t i) const { return keyHash((*members)[i].first); }
  };
  struct Equal {
    const List* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  List& _members;
  std::unordered_set<std::size_t, Hash, Equal> _positions;
};

// The value under `key` in `members`, appended as null when absent: a scan while the
// object is small, the index (made on first need) once it is not.
template <typename List>
Json& memberSlot(List& members, std::unique_ptr<MemberIndex<List>>& index, std::string&& key) {
  if (!index) {
    if (members.size() < indexFrom) {
      for (auto& member : members) {
        if (member.first == key) return member.second;
      }
      members.emplace_back(std::move(key), Json());
      return members.back().second;
    }
    index = std::make_unique<MemberIndex<List>>(members);
  }
  return index->slot(std::move(key));
}

// nlohmann's SAX events turned into an ordered_json document within the limits. The
// parser drives it without recursion, so nesting costs only this builder's stack; an
// object's members are gathered in a list of their own and moved into the object, in
// order, once it ends.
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
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    Frame& frame = _stack.back();
    Json object = Json::object();
    Members& members = object.get_ref<Json::object_t&>();
    members.reserve(frame.members.size());
    for (auto& [key, value] : frame.members) members.emplace_back(std::move(key), std::move(value));
    *frame.node = std::move(object);
    _stack.pop_back();
    return true;
  }
  bool end_array() {
    _stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (_refusal == json::Refusal::none) _refusal = json::Refusal::malformed;
    return false;
  }

  json::Refusal refusal() const { return _refusal; }

 private:
  struct Frame {
    Json* node;
    bool object;
    OpenMembers members;
    std::unique_ptr<MemberIndex<OpenMembers>> index;
  };

  bool counted() {
    if (++_values <= _limits.maxValues) return true;
    _refusal = json::Refusal::tooManyValues;
    return false;
  }

  Json& slot() {
    if (_stack.empty()) return _root;
    Frame& frame = _stack.back();
    if (frame.object) return memberSlot(frame.members, frame.index, std::move(_key));
    auto& items = frame.node->get_ref<Json::array_t&>();
    items.emplace_back();
    return items.back();
  }

  bool put(Json&& value) {
    if (!counted()) return false;
    slot() = std::move(value);
    return true;
  }

  bool open(bool object) {
    if (!counted()) return false;
    if (_stack.size() >= static_cast<std::size_t>(_limits.maxDepth)) {
      _refusal = json::Refusal::tooDeep;
      return false;
    }
    Json& placed = slot();
    // An object stays null until it ends; an array fills in place.
    if (!object) placed = Json::array();
    _stack.push_back(Frame{&placed, object, {}, nullptr});
    return true;
  }

  Json& _root;
  const json::Limits& _limits;
  // A deque: a frame's member list keeps its place (its index refers to it) as the
  // stack grows.
  std::deque<Frame> _stack;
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
  // Room for every member up front: growing the list would copy every member whole.
  members.reserve(members.size() + source.size());
  std::unique_ptr<MemberIndex<Members>> index;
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
  while (!pending.empty() && count <= limit) {
    const Json* next = pending.back();
    pending.pop_back();
    ++count;
    if (next->is_structured()) {
      for (const Json& item : *next) pending.push_back(&item);
    }
  }
  return count;
}

}  // namespace json
