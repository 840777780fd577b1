#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <ldns/ldns.h>
#include <cstdlib>
#include <random>

#include "lan/dns_message.h"
#include "support/test_support.h"

namespace {

QByteArray fixture(const QString& name) {
  QFile file(QStringLiteral(VENTRIX_TESTS_DIR "/discovery/fixtures/") + name);
  if (!file.open(QIODevice::ReadOnly)) ADD_FAILURE() << "missing fixture " << name.toStdString();
  return file.readAll();
}

const QStringList allFixtures = {"mdns-bambu.bin", "mdns-prusa.bin", "mdns-goodbye.bin", "dns-query.bin",
                                 "dns-response.bin"};

// A name in uncompressed wire form, as ldns keeps it.
QByteArray wireName(const DnsName& name) {
  QByteArray out;
  for (const QByteArray& label : name.labels) out.append(static_cast<char>(label.size())).append(label);
  out.append('\0');
  return out;
}

QByteArray rdfBytes(const ldns_rdf* rdf) {
  return QByteArray(reinterpret_cast<const char*>(ldns_rdf_data(rdf)), static_cast<int>(ldns_rdf_size(rdf)));
}

QString dotted(const QByteArray& a) {
  return QStringLiteral("%1.%2.%3.%4").arg(quint8(a[0])).arg(quint8(a[1])).arg(quint8(a[2])).arg(quint8(a[3]));
}

// The first way our reading of one section differs from ldns's, or an empty text.
QString sectionDifference(const char* section, const QList<DnsRecord>& ours, const ldns_rr_list* theirs) {
  const size_t count = theirs ? ldns_rr_list_rr_count(theirs) : 0u;
  if (static_cast<size_t>(ours.size()) != count) {
    return QStringLiteral("%1: %2 records, ldns %3").arg(section).arg(ours.size()).arg(count);
  }
  for (qsizetype i = 0; i < ours.size(); ++i) {
    const DnsRecord& record = ours[i];
    const ldns_rr* rr = ldns_rr_list_rr(theirs, static_cast<size_t>(i));
    const QString where = QStringLiteral("%1 record %2 (%3): ").arg(section).arg(i).arg(record.name.toString());
    if (wireName(record.name) != rdfBytes(ldns_rr_owner(rr))) return where + "owner";
    if (record.type != ldns_rr_get_type(rr)) return where + "type";
    if (record.ttl != ldns_rr_ttl(rr)) return where + "ttl";
    if ((record.recordClass | (record.cacheFlush ? 0x8000 : 0)) != ldns_rr_get_class(rr)) return where + "class";
    // Empty data (as in update messages) or data too short for the type's fields: ldns
    // keeps what it could read, ours must read no typed field from it.
    const size_t fields = ldns_rr_rd_count(rr);
    const size_t needed = record.type == DnsType::srv ? 4 : (record.type == DnsType::a || record.type == DnsType::ptr);
    if (fields == 0 || fields < needed) {
      if (!record.address.isEmpty() || !record.target.isEmpty() || record.priority || record.weight || record.port ||
          (fields == 0 && (!record.rdata.isEmpty() || !record.strings.isEmpty()))) {
        return where + "typed fields from incomplete data";
      }
      continue;
    }
    switch (record.type) {
      case DnsType::a:
        if (record.address != dotted(rdfBytes(ldns_rr_rdf(rr, 0)))) return where + "address";
        break;
      case DnsType::ptr:
        if (wireName(record.target) != rdfBytes(ldns_rr_rdf(rr, 0))) return where + "PTR target";
        break;
      case DnsType::srv:
        if (record.priority != ldns_rdf2native_int16(ldns_rr_rdf(rr, 0)) ||
            record.weight != ldns_rdf2native_int16(ldns_rr_rdf(rr, 1)) ||
            record.port != ldns_rdf2native_int16(ldns_rr_rdf(rr, 2))) {
          return where + "SRV numbers";
        }
        if (wireName(record.target) != rdfBytes(ldns_rr_rdf(rr, 3))) return where + "SRV target";
        break;
      case DnsType::txt: {
        if (static_cast<size_t>(record.strings.size()) != ldns_rr_rd_count(rr)) return where + "TXT count";
        for (qsizetype s = 0; s < record.strings.size(); ++s) {
          if (rdfBytes(ldns_rr_rdf(rr, static_cast<size_t>(s))).mid(1) != record.strings[s]) return where + "TXT";
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// ldns reads the packet whole, or it is not well formed: then none. Otherwise the first
// way our reading differs from ldns's, or an empty text.
std::optional<QString> differenceFromLdns(const QByteArray& packet) {
  ldns_pkt* reference = nullptr;
  if (ldns_wire2pkt(&reference, reinterpret_cast<const uint8_t*>(packet.constData()), packet.size()) !=
      LDNS_STATUS_OK) {
    return std::nullopt;
  }
  QString difference;
  const auto ours = DnsMessage::parse(packet);
  if (!ours) {
    difference = QStringLiteral("not read");
  } else if (ours->id != ldns_pkt_id(reference) || ours->isResponse() != bool(ldns_pkt_qr(reference))) {
    difference = QStringLiteral("header");
  } else if (static_cast<size_t>(ours->questions.size()) != ldns_pkt_qdcount(reference)) {
    difference = QStringLiteral("question count");
  } else {
    for (qsizetype i = 0; i < ours->questions.size() && difference.isEmpty(); ++i) {
      const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(reference), static_cast<size_t>(i));
      if (wireName(ours->questions[i].name) != rdfBytes(ldns_rr_owner(question)) ||
          ours->questions[i].type != ldns_rr_get_type(question)) {
        difference = QStringLiteral("question %1").arg(i);
      }
    }
    if (difference.isEmpty()) difference = sectionDifference("answer", ours->answers, ldns_pkt_answer(reference));
    if (difference.isEmpty()) {
      difference = sectionDifference("authority", ours->authorities, ldns_pkt_authority(reference));
    }
    if (difference.isEmpty()) {
      // ldns lifts EDNS's OPT record out of the additional section into its header fields.
      QList<DnsRecord> additionals = ours->additionals;
      additionals.removeIf([](const DnsRecord& record) { return record.type == 41; });
      difference = sectionDifference("additional", additionals, ldns_pkt_additional(reference));
    }
  }
  ldns_pkt_free(reference);
  return difference;
}

// The packet as ldns reads it, written out again by ldns: a well-formed packet (every
// record's length matches its data), or none when ldns cannot read or write it. ldns
// itself reads leniently where a record's length exceeds its fields, so mutants are
// judged in this form.
std::optional<QByteArray> rewrittenByLdns(const QByteArray& packet) {
  ldns_pkt* read = nullptr;
  if (ldns_wire2pkt(&read, reinterpret_cast<const uint8_t*>(packet.constData()), packet.size()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status written = ldns_pkt2wire(&wire, read, &size);
  ldns_pkt_free(read);
  if (written != LDNS_STATUS_OK) return std::nullopt;
  QByteArray out(reinterpret_cast<const char*>(wire), static_cast<qsizetype>(size));
  std::free(wire);
  return out;
}

TEST(DnsMessage, AgreesWithLdnsOnRealPackets) {
  for (const QString& name : allFixtures) {
    SCOPED_TRACE(name.toStdString());
    const std::optional<QString> difference = differenceFromLdns(fixture(name));
    ASSERT_TRUE(difference) << "ldns rejects the fixture";
    EXPECT_EQ(*difference, QString());
  }
}

TEST(DnsMessage, ReadsZeroconfAnswerAsAResponderSendsIt) {
  const auto message = DnsMessage::parse(fixture(QStringLiteral("mdns-prusa.bin")));
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->isResponse());
  EXPECT_TRUE(message->questions.isEmpty());
  const auto records = message->records();
  ASSERT_EQ(records.size(), 6);  // PTR, SRV, TXT, A and two NSEC
  // The instance label keeps its blanks; the SRV target names the host with the A record.
  EXPECT_EQ(records[0].target.labels.first(), "Prusa MK4 (Lab 2)");
  const DnsName otherCase{{"prusa mk4 (lab 2)", "_HTTP", "_tcp", "local"}};
  EXPECT_EQ(records[0].target, otherCase);
  EXPECT_EQ(records[1].target, DnsName::fromDotted(QStringLiteral("prusa-mk4.local")));
  EXPECT_EQ(records[1].port, 80);
  EXPECT_TRUE(records[1].cacheFlush);
  EXPECT_EQ(records[1].recordClass, 1);
  EXPECT_EQ(records[2].strings, (QList<QByteArray>{"path=/", "model=MK4"}));
  EXPECT_EQ(records[3].name, records[1].target);
  EXPECT_EQ(records[3].address, "198.18.1.7");
}

TEST(DnsMessage, QueryIsAStandardQuestion) {
  const QByteArray query =
      DnsMessage::query({DnsQuestion{DnsName::fromDotted(QStringLiteral("_http._tcp.local")), DnsType::ptr, 1}});
  // As dnspython writes it, but without its recursion-desired flag.
  EXPECT_EQ(query.mid(0, 4), QByteArray(4, '\0'));
  EXPECT_EQ(query.mid(4), fixture(QStringLiteral("dns-query.bin")).mid(4));
}

TEST(DnsMessage, CutOrLoopingPacketsKeepWhatCameBefore) {
  const QByteArray packet = fixture(QStringLiteral("mdns-bambu.bin"));
  // Cut inside the TXT record: PTR and SRV survive.
  const auto cut = DnsMessage::parse(packet.left(0x80));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->records().size(), 2);
  EXPECT_FALSE(DnsMessage::parse(packet.left(11)));
  // A name pointing at itself ends the reading instead of looping.
  QByteArray loop = QByteArray::fromHex("000084000000000100000000c00c000c000100000078000200c0");
  loop[12] = char(0xC0);
  loop[13] = 12;
  const auto looping = DnsMessage::parse(loop);
  ASSERT_TRUE(looping);
  EXPECT_TRUE(looping->records().isEmpty());
}

// Real packets, mutated with a fixed seed: the reader must neither crash nor read out
// of bounds (the sanitizers watch) nor take long, and wherever ldns finds a mutant well
// formed, ours must read the same records from it.
TEST(DnsMessage, MutatedPacketsAreSafeAndAgreeWithLdnsWhenWellFormed) {
  std::mt19937 random(20240611u);
  QElapsedTimer clock;
  clock.start();
  int judged = 0;
  QStringList disagreements;
  for (const QString& name : allFixtures) {
    const QByteArray original = fixture(name);
    for (int round = 0; round < 3000; ++round) {
      QByteArray packet = original;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !packet.isEmpty(); ++e) {
        const int at = static_cast<int>(random() % static_cast<unsigned>(packet.size()));
        switch (random() % 5) {
          case 0: packet[at] = static_cast<char>(random()); break;
          case 1: packet[at] = static_cast<char>(packet[at] ^ (1 << (random() % 8))); break;
          case 2: packet.truncate(at); break;
          case 3: packet[at] = static_cast<char>(0xC0 | (random() % 4)); break;  // a compression pointer
          case 4: packet.insert(at, packet.mid(static_cast<int>(random() % static_cast<unsigned>(packet.size())), 8)); break;
        }
      }
      (void)DnsMessage::parse(packet);
      const std::optional<QByteArray> wellFormed = rewrittenByLdns(packet);
      if (!wellFormed) continue;
      if (const std::optional<QString> difference = differenceFromLdns(*wellFormed)) {
        ++judged;
        if (!difference->isEmpty() && disagreements.size() < 5) {
          disagreements << QStringLiteral("%1 round %2: %3 [%4]")
                               .arg(name)
                               .arg(round)
                               .arg(*difference, QString::fromLatin1(wellFormed->toHex()));
        }
      }
    }
  }
  EXPECT_TRUE(disagreements.isEmpty()) << disagreements.join(u'\n').toStdString();
  // The oracle must have had something to judge, or the comparison proves nothing.
  EXPECT_GT(judged, 1000);
  EXPECT_LT(clock.elapsed(), 20000);
}

}  // namespace
