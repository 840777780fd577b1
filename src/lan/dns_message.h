#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// A DNS name as its labels (a label may itself contain dots, as mDNS instance names
// often do). Labels compare without regard to ASCII case.
struct DnsName {
  QList<QByteArray> labels;

  static DnsName fromDotted(const QString& text);  // "_http._tcp.local"
  QString toString() const;                         // labels joined by "."
  bool operator==(const DnsName& other) const;
  bool isEmpty() const { return labels.isEmpty(); }
  // The labels, each after its length, with ASCII letters in lower case: equal for
  // names that compare equal, so it serves as a hash key.
  QByteArray key() const;
};

namespace DnsType {
inline constexpr quint16 a = 1;
inline constexpr quint16 ptr = 12;
inline constexpr quint16 txt = 16;
inline constexpr quint16 srv = 33;
}  // namespace DnsType

struct DnsQuestion {
  DnsName name;
  quint16 type = 0;
  quint16 recordClass = 1;
};

// One resource record. The typed fields are filled for the types discovery reads
// (PTR, SRV, A, TXT); other types keep only their raw data.
struct DnsRecord {
  DnsName name;
  quint16 type = 0;
  quint16 recordClass = 1;  // without mDNS's cache-flush bit
  bool cacheFlush = false;
  quint32 ttl = 0;
  QByteArray rdata;

  DnsName target;  // PTR, SRV
  quint16 priority = 0, weight = 0, port = 0;  // SRV
  QString address;  // A, dotted
  QList<QByteArray> strings;  // TXT character strings, in order
};

// A DNS message read leniently, as multicast-DNS responders really send them: any
// question count, records in every section, compression, the cache-flush bit. A record
// that cannot be read ends the reading; what came before it is kept.
struct DnsMessage {
  quint16 id = 0;
  quint16 flags = 0;
  QList<DnsQuestion> questions;
  QList<DnsRecord> answers;
  QList<DnsRecord> authorities;
  QList<DnsRecord> additionals;

  bool isResponse() const { return flags & 0x8000; }
  // Answers, authorities and additionals, in that order.
  QList<DnsRecord> records() const { return answers + authorities + additionals; }

  // None only when not even the 12-byte header is there.
  static std::optional<DnsMessage> parse(const QByteArray& packet);
  // A standard query (id 0, no flags) asking the questions.
  static QByteArray query(const QList<DnsQuestion>& questions);
};
