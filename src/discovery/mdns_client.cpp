#include "discovery/mdns_client.h"

#include <QHostAddress>

#include "core/async.h"
#include "core/logger.h"
#include "discovery/network_utils.h"
#include "discovery/udp_socket.h"
#include "platform/local_network.h"

namespace {

const QHostAddress& mdnsGroup() {
  static const QHostAddress group(QStringLiteral("224.0.0.251"));
  return group;
}

bool matches(const DnsRecord& record, const DnsQuestion& question) {
  return record.type == question.type && record.name == question.name;
}

bool sameRecord(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && a.name == b.name && a.rdata == b.rdata;
}

}  // namespace

// ---------------------------------------------------------------------------------------

MdnsLookup::MdnsLookup(MdnsClient* client, DnsQuestion question) : _client(client), _question(std::move(question)) {
  _end.setSingleShot(true);
  connect(&_end, &QTimer::timeout, this, &MdnsLookup::_finish);
  connect(client, &MdnsClient::recordReceived, this, &MdnsLookup::_deliver);
  connect(client, &MdnsClient::stopped, this, &MdnsLookup::_finish);
}

void MdnsLookup::_deliver(const DnsRecord& heard) {
  if (!_finished && matches(heard, _question)) emit record(heard);
}

void MdnsLookup::_finish() {
  if (_finished) return;
  _finished = true;
  _end.stop();
  _resends.clear();
  if (_client) disconnect(_client, nullptr, this, nullptr);
  emit finished();
}

void MdnsLookup::cancel() { _finish(); }

// ---------------------------------------------------------------------------------------

MdnsClient::MdnsClient(Timings timings) : _timings(std::move(timings)) {}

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
  for (const DnsRecord& record : message->records()) {
    const auto held = std::find_if(_cache.begin(), _cache.end(), [&](const DnsRecord& r) { return sameRecord(r, record); });
    if (record.ttl == 0) {  // a goodbye: the record is withdrawn
      if (held != _cache.end()) _cache.erase(held);
      continue;
    }
    if (held != _cache.end()) {
      *held = record;
    } else {
      _cache.append(record);
    }
    emit recordReceived(record);
  }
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
  // Held records are handed over from the loop, once the caller has connected.
  QList<DnsRecord> held;
  for (const DnsRecord& record : _cache) {
    if (matches(record, question)) held.append(record);
  }
  QPointer<MdnsLookup> guard(lookup.get());
  QTimer::singleShot(0, lookup.get(), [guard, held] {
    for (const DnsRecord& record : held) {
      if (!guard) return;
      guard->_deliver(record);
    }
  });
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
  DnsQuestion question{name, type, 1};
  for (const DnsRecord& record : _cache) {
    if (matches(record, question)) co_return record;
  }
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
