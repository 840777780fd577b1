#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "discovery/dns_message.h"

class MdnsClient;

// One running lookup: hands over every matching record, those the client already
// holds first, until it ends (after the client's lookup time) or is cancelled.
class MdnsLookup : public QObject {
  Q_OBJECT
 public:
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
// ordinary multicast questions on every interface and keeps the records it hears.
class MdnsClient : public QObject, public std::enable_shared_from_this<MdnsClient> {
  Q_OBJECT
 public:
  using Timings = MdnsClientTimings;

  static constexpr quint16 port = 5353;

  explicit MdnsClient(Timings timings = {});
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

  // Records heard so far (for tests and diagnostics).
  const QList<DnsRecord>& cache() const { return _cache; }

 signals:
  void recordReceived(const DnsRecord& record);
  void stopped();

 private:
  friend class MdnsLookup;
  void _ask(const DnsQuestion& question);
  void _handle(const QByteArray& packet);

  Timings _timings;
  std::vector<std::unique_ptr<QUdpSocket>> _sockets;
  QList<DnsRecord> _cache;
};
