#include "lan/mdns_client.h"

#include <QHostAddress>
#include <algorithm>

#include "core/async.h"
#include "core/logger.h"
#include "lan/network_utils.h"
#include "lan/udp_socket.h"
#include "platform/local_network.h"

namespace {

const QHostAddress& mdnsGroup() {
  static const QHostAddress group(QStringLiteral("224.0.0.251"));
  return group;
}

// How often held records are checked for expiry: often enough that a full cache
// frees up soon, rarely enough that a flood of datagrams costs no repeated sweeps.
constexpr std::chrono::seconds pruneEvery{1};

}  // namespace

// ---------------------------------------------------------------------------------------

MdnsLookup::MdnsLookup(MdnsClient* client, DnsQuestion question) : _client(client), _question(std::move(question)) {
  _end.setSingleShot(true);
  connect(&_end, &QTimer::timeout, this, &MdnsLookup::_finish);
  connect(client, &MdnsClient::stopped, this, &MdnsLookup::_finish);
}

MdnsLookup::~MdnsLookup() {
  if (_client) _client->_unregister(this);
}

void MdnsLookup::_deliver(const DnsRecord& heard) {
  if (!_finished) emit record(heard);
}

void MdnsLookup::_finish() {
  if (_finished) return;
  _finished = true;
  _end.stop();
  _resends.clear();
  if (_client) {
    _client->_unregister(this);
    disconnect(_client, nullptr, this, nullptr);
  }
  emit finished();
}

void MdnsLookup::cancel() { _finish(); }

// ---------------------------------------------------------------------------------------

MdnsClient::MdnsClient(Timings timings, const Clock& clock) : _timings(std::move(timings)), _clock(&clock) {}

MdnsClient::~MdnsClient() { stop(); }

void MdnsClient::start() {
  if (isRunning()) return;
  const auto interfaces = NetworkUtils::localIPv4Interfaces();
  // Port 5353 hears the multicast answers and announcements; when another program
  // holds it exclusively, questions from a free port still get unicast answers.
  std::unique_ptr<QUdpSocket> socket;
  try {
    socket = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), port,
                           {.reuseAddress = true, .reusePort = true, .broadcast = false});
  } catch (const SocketError& error) {
    appLog().debug(QStringLiteral("mDNS bind on port %1 failed: %2").arg(port).arg(error.message()));
    socket = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 0,
                           {.reuseAddress = true, .reusePort = false, .broadcast = false});
  }
  for (const auto& entry : interfaces) {
    try {
      joinMulticastGroup(*socket, mdnsGroup(), entry.interfaceIndex, QHostAddress(entry.address));
    } catch (const SocketError& error) {
      appLog().warn(QStringLiteral("mDNS multicast join failed: ") + error.message());
    }
  }
  onDatagrams(socket.get(), [this](const QByteArray& bytes, const QString&) { _handle(bytes); });
  _sockets.push_back(std::move(socket));
}

void MdnsClient::stop() {
  if (!isRunning()) return;
  _sockets.clear();
  emit stopped();
}

void MdnsClient::_handle(const QByteArray& packet) {
  const auto message = DnsMessage::parse(packet);
  // Questions (ours coming back, or other queriers' with their known answers) are no
  // news about the network.
  if (!message || !message->isResponse()) return;
  const Clock::TimePoint now = _clock->now();
  if (now >= _nextPrune) _prune(now);
  const QPointer<MdnsClient> self(this);
  for (const QList<DnsRecord>* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (const DnsRecord& record : *section) {
      const Slot slot = _slotOf(record.name, record.type);
      if (record.ttl == 0) {  // a goodbye: the record is withdrawn
        _forget(slot, record.rdata);
        continue;
      }
      _hold(slot, record, now);
      // A lookup's receiver may start or end lookups, or stop this client.
      QList<QPointer<MdnsLookup>> waiting;
      for (MdnsLookup* lookup : _lookups.values(slot)) waiting << lookup;
      for (const QPointer<MdnsLookup>& lookup : waiting) {
        if (lookup) lookup->_deliver(record);
        if (!self) return;
      }
    }
  }
}

void MdnsClient::_hold(const Slot& slot, const DnsRecord& record, Clock::TimePoint now) {
  const Clock::TimePoint expires = now + std::chrono::seconds(record.ttl);
  auto records = _held.find(slot);
  if (records != _held.end()) {
    if (auto held = records->find(record.rdata); held != records->end()) {
      held->record = record;
      held->expires = expires;
      return;
    }
  }
  if (static_cast<qsizetype>(_byAge.size()) >= maxHeldRecords) {
    const auto [oldestSlot, oldestData] = _byAge.begin()->second;
    _forget(oldestSlot, oldestData);
    records = _held.find(slot);
  }
  if (records == _held.end()) records = _held.insert(slot, {});
  const quint64 order = _nextOrder++;
  records->insert(record.rdata, Held{record, expires, order});
  _byAge.emplace(order, std::make_pair(slot, record.rdata));
}

void MdnsClient::_forget(const Slot& slot, const QByteArray& rdata) {
  auto records = _held.find(slot);
  if (records == _held.end()) return;
  if (const auto held = records->constFind(rdata); held != records->cend()) {
    _byAge.erase(held->order);
    records->erase(held);
  }
  if (records->isEmpty()) _held.erase(records);
}

void MdnsClient::_prune(Clock::TimePoint now) {
  _nextPrune = now + pruneEvery;
  for (auto records = _held.begin(); records != _held.end();) {
    for (auto held = records->begin(); held != records->end();) {
      if (held->expires <= now) {
        _byAge.erase(held->order);
        held = records->erase(held);
      } else {
        ++held;
      }
    }
    records = records->isEmpty() ? _held.erase(records) : std::next(records);
  }
}

QList<DnsRecord> MdnsClient::_heldFor(const Slot& slot) const {
  const auto records = _held.constFind(slot);
  if (records == _held.cend()) return {};
  const Clock::TimePoint now = _clock->now();
  std::vector<const Held*> live;
  for (const Held& held : *records) {
    if (held.expires > now) live.push_back(&held);
  }
  std::sort(live.begin(), live.end(), [](const Held* a, const Held* b) { return a->order < b->order; });
  QList<DnsRecord> out;
  for (const Held* held : live) out << held->record;
  return out;
}

QList<DnsRecord> MdnsClient::cache() const {
  QList<DnsRecord> out;
  for (const auto& [order, where] : _byAge) out << _held.value(where.first).value(where.second).record;
  return out;
}

void MdnsClient::_unregister(MdnsLookup* lookup) {
  _lookups.remove(_slotOf(lookup->_question.name, lookup->_question.type), lookup);
}

void MdnsClient::_ask(const DnsQuestion& question) {
  if (!isRunning()) return;
  const QByteArray packet = DnsMessage::query({question});
  QUdpSocket& socket = *_sockets.front();
  const auto interfaces = NetworkUtils::localIPv4Interfaces();
  if (interfaces.isEmpty()) {
    if (socket.writeDatagram(packet, mdnsGroup(), port) < 0) {
      appLog().debug(QStringLiteral("mDNS query failed: ") + socketErrorText(socket));
    }
    return;
  }
  for (const auto& entry : interfaces) {
    try {
      setMulticastInterface(socket, entry.interfaceIndex, QHostAddress(entry.address));
    } catch (const SocketError& error) {
      appLog().debug(QStringLiteral("mDNS query on %1 failed: %2").arg(entry.address, error.message()));
      continue;
    }
    if (socket.writeDatagram(packet, mdnsGroup(), port) < 0) {
      appLog().debug(QStringLiteral("mDNS query on %1 failed: %2").arg(entry.address, socketErrorText(socket)));
    }
  }
}

std::unique_ptr<MdnsLookup> MdnsClient::lookup(const DnsName& name, quint16 type) {
  DnsQuestion question{name, type, 1};
  std::unique_ptr<MdnsLookup> lookup(new MdnsLookup(this, question));
  if (!isRunning()) {
    lookup->_finished = true;
    return lookup;
  }
  if (_lookups.size() >= maxLookups) {
    if (!_lookupLimitLogged) {
      appLog().warn(QStringLiteral("mDNS: more than %1 lookups at once; the others end unanswered").arg(maxLookups));
      _lookupLimitLogged = true;
    }
    lookup->_finished = true;
    return lookup;
  }
  const Slot slot = _slotOf(name, type);
  _lookups.insert(slot, lookup.get());
  // Held records are handed over from the loop, once the caller has connected.
  const QList<DnsRecord> held = _heldFor(slot);
  QPointer<MdnsLookup> guard(lookup.get());
  if (!held.isEmpty()) {
    QTimer::singleShot(0, lookup.get(), [guard, held] {
      for (const DnsRecord& record : held) {
        if (!guard) return;
        guard->_deliver(record);
      }
    });
  }
  _ask(question);
  for (const auto delay : _timings.resendAfter) {
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, lookup.get(), [this, question, guard] {
      if (guard && !guard->isFinished()) _ask(question);
    });
    timer->start(delay);
    lookup->_resends.push_back(std::move(timer));
  }
  lookup->_end.start(_timings.lookupTimeout);
  return lookup;
}

QCoro::Task<std::optional<DnsRecord>> MdnsClient::first(DnsName name, quint16 type) {
  const auto self = shared_from_this();
  if (const QList<DnsRecord> held = _heldFor(_slotOf(name, type)); !held.isEmpty()) co_return held.first();
  auto done = std::make_shared<async_detail::Completion>();
  std::optional<DnsRecord> found;
  auto running = lookup(name, type);
  QObject::connect(running.get(), &MdnsLookup::record, done.get(), [&found, done](const DnsRecord& record) {
    if (done->done) return;
    found = record;
    done->finish();
  });
  QObject::connect(running.get(), &MdnsLookup::finished, done.get(), [done] {
    if (!done->done) done->finish();
  });
  if (!running->isFinished()) {
    co_await async_detail::waitFor(done, done.get(), _timings.lookupTimeout + std::chrono::milliseconds(100));
  }
  running->cancel();
  co_return found;
}
