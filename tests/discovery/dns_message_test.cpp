#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <ldns/ldns.h>
#include <random>

#include "discovery/dns_message.h"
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

void expectSameRecords(const QList<DnsRecord>& ours, const ldns_rr_list* theirs) {
  ASSERT_EQ(static_cast<size_t>(ours.size()), theirs ? ldns_rr_list_rr_count(theirs) : 0u);
  for (qsizetype i = 0; i < ours.size(); ++i) {
    const DnsRecord& record = ours[i];
    const ldns_rr* rr = ldns_rr_list_rr(theirs, static_cast<size_t>(i));
    SCOPED_TRACE(record.name.toString().toStdString());
    EXPECT_EQ(wireName(record.name), rdfBytes(ldns_rr_owner(rr)));
    EXPECT_EQ(record.type, ldns_rr_get_type(rr));
    EXPECT_EQ(record.ttl, ldns_rr_ttl(rr));
    EXPECT_EQ(record.recordClass | (record.cacheFlush ? 0x8000 : 0), ldns_rr_get_class(rr));
    switch (record.type) {
      case DnsType::a: {
        const QByteArray a = rdfBytes(ldns_rr_rdf(rr, 0));
        EXPECT_EQ(record.address, QStringLiteral("%1.%2.%3.%4")
                                      .arg(quint8(a[0]))
                                      .arg(quint8(a[1]))
                                      .arg(quint8(a[2]))
                                      .arg(quint8(a[3])));
        break;
      }
      case DnsType::ptr:
        EXPECT_EQ(wireName(record.target), rdfBytes(ldns_rr_rdf(rr, 0)));
        break;
      case DnsType::srv:
        EXPECT_EQ(record.priority, ldns_rdf2native_int16(ldns_rr_rdf(rr, 0)));
        EXPECT_EQ(record.weight, ldns_rdf2native_int16(ldns_rr_rdf(rr, 1)));
        EXPECT_EQ(record.port, ldns_rdf2native_int16(ldns_rr_rdf(rr, 2)));
        EXPECT_EQ(wireName(record.target), rdfBytes(ldns_rr_rdf(rr, 3)));
        break;
      case DnsType::txt: {
        ASSERT_EQ(static_cast<size_t>(record.strings.size()), ldns_rr_rd_count(rr));
        for (qsizetype s = 0; s < record.strings.size(); ++s) {
          EXPECT_EQ(rdfBytes(ldns_rr_rdf(rr, static_cast<size_t>(s))).mid(1), record.strings[s]);
        }
        break;
      }
      default:
        break;
    }
  }
}

TEST(DnsMessage, AgreesWithLdnsOnRealPackets) {
  for (const QString& name : allFixtures) {
    SCOPED_TRACE(name.toStdString());
    const QByteArray packet = fixture(name);
    ldns_pkt* reference = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&reference, reinterpret_cast<const uint8_t*>(packet.constData()), packet.size()),
              LDNS_STATUS_OK);
    const auto ours = DnsMessage::parse(packet);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->id, ldns_pkt_id(reference));
    EXPECT_EQ(ours->isResponse(), ldns_pkt_qr(reference));
    EXPECT_EQ(static_cast<size_t>(ours->questions.size()), ldns_pkt_qdcount(reference));
    expectSameRecords(ours->answers, ldns_pkt_answer(reference));
    expectSameRecords(ours->authorities, ldns_pkt_authority(reference));
    expectSameRecords(ours->additionals, ldns_pkt_additional(reference));
    ldns_pkt_free(reference);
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
// of bounds (the sanitizers watch) nor take long, whatever it makes of them.
TEST(DnsMessage, SurvivesMutatedPackets) {
  std::mt19937 random(20240611u);
  QElapsedTimer clock;
  clock.start();
  int parsed = 0;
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
      if (const auto message = DnsMessage::parse(packet)) {
        for (const DnsRecord& record : message->records()) parsed += record.name.labels.size() >= 0 ? 1 : 0;
      }
    }
  }
  EXPECT_GT(parsed, 0);
  EXPECT_LT(clock.elapsed(), 20000);
}

}  // namespace
