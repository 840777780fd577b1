#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/clock.h"
#include "lan/dns_message.h"

class MdnsClient;

// One running lookup: hands over every matching record, those the client already
// holds first, until it ends (after the client's lookup time) or is cancelled.
class MdnsLookup : public QObject {
  Q_OBJECT
 public:
  ~MdnsLookup() override;
  void cancel();
  bool isFinished() const { return _finished; }

 signals:
  void record(const DnsRecord& record);
  void finished();

 private:
  friend class MdnsClient;
  MdnsLookup(MdnsClient* client, DnsQuestion question);
  void _deliver(const DnsRecord& heard);
  void _finish();

  QPointer<MdnsClient> _client;
  DnsQuestion _question;
  bool _finished = false;
  QTimer _end;
  std::vector<std::unique_ptr<QTimer>> _resends;
};

// Durations of MdnsClient; tests shrink them.
struct MdnsClientTimings {
  std::chrono::milliseconds lookupTimeout{5000};
  // When a lookup asks again while it has no answer (continuous querying).
  QList<std::chrono::milliseconds> resendAfter{std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};
};

// A small multicast-DNS querier: listens on port 5353 (shared with other responders
// and queriers on this machine), joined to 224.0.0.251 on every local interface, asks
// ordinary multicast questions on every interface and keeps the records it hears until
// their time to live runs out. Any host on the network may send anything: records are
// held and handed to lookups through hash tables, and both are bounded in number.
class MdnsClient : public QObject, public std::enable_shared_from_this<MdnsClient> {
  Q_OBJECT
 public:
  using Timings = MdnsClientTimings;

  static constexpr quint16 port = 5353;
  // Records held at once: far more than a network's printers announce. Past it, the
  // record heard first is let go for a new one.
  static constexpr qsizetype maxHeldRecords = 1024;
  // Lookups running at once; more end at once without an answer.
  static constexpr qsizetype maxLookups = 256;

  explicit MdnsClient(Timings timings = {}, const Clock& clock = Clock::system());
  ~MdnsClient() override;

  // Opens the sockets; raises SocketError when none can be opened.
  void start();
  // Closes the sockets; every running lookup ends.
  void stop();
  bool isRunning() const { return !_sockets.empty(); }

  // A lookup of `name` / `type`, owned by the caller.
  std::unique_ptr<MdnsLookup> lookup(const DnsName& name, quint16 type);
  // The first matching record (held or arriving), or none when the lookup ends.
  QCoro::Task<std::optional<DnsRecord>> first(DnsName name, quint16 type);

  // Records held now, in the order they were first heard (for tests and diagnostics).
  QList<DnsRecord> cache() const;
  qsizetype runningLookups() const { return _lookups.size(); }

  // What `_handle` does with one datagram (public for the fuzz target).
  void handleDatagram(const QByteArray& packet) { _handle(packet); }

 signals:
  void stopped();

 private:
  friend class MdnsLookup;
  // Records of one name and type; the name as DnsName::key.
  struct Slot {
    QByteArray name;
    quint16 type = 0;
    bool operator==(const Slot& other) const { return type == other.type && name == other.name; }
  };
  friend size_t qHash(const Slot& slot, size_t seed) { return qHashMulti(seed, slot.name, slot.type); }
  struct Held {
    DnsRecord record;
    Clock::TimePoint expires;
    quint64 order = 0;
  };
  static Slot _slotOf(const DnsName& name, quint16 type) { return Slot{name.key(), type}; }

  void _ask(const DnsQuestion& question);
  void _handle(const QByteArray& packet);
  void _hold(const Slot& slot, const DnsRecord& record, Clock::TimePoint now);
  void _forget(const Slot& slot, const QByteArray& rdata);
  void _prune(Clock::TimePoint now);
  QList<DnsRecord> _heldFor(const Slot& slot) const;
  void _unregister(MdnsLookup* lookup);

  Timings _timings;
  const Clock* _clock;
  std::vector<std::unique_ptr<QUdpSocket>> _sockets;
  // Held records by name and type, then by their data; and by the order they came in.
  QHash<Slot, QHash<QByteArray, Held>> _held;
  std::map<quint64, std::pair<Slot, QByteArray>> _byAge;
  quint64 _nextOrder = 0;
  Clock::TimePoint _nextPrune{};
  QMultiHash<Slot, MdnsLookup*> _lookups;
  bool _lookupLimitLogged = false;
};
