#include <gtest/gtest.h>

#include <QUdpSocket>

#include "core/clock.h"
#include "discovery/loopback_network.h"
#include "lan/mdns_client.h"
#include "support/test_support.h"

// The mDNS client on port 5353 of this program's private namespace, fed datagrams over
// real UDP on loopback by a "host on the network" that may send anything.
namespace {

using namespace std::chrono;

QByteArray u16(quint16 v) {
  QByteArray out;
  out.append(static_cast<char>(v >> 8)).append(static_cast<char>(v & 0xFF));
  return out;
}
QByteArray u32(quint32 v) { return u16(static_cast<quint16>(v >> 16)) + u16(static_cast<quint16>(v & 0xFFFF)); }

QByteArray wireName(const QString& dotted) {
  QByteArray out;
  for (const QString& label : dotted.split(u'.', Qt::SkipEmptyParts)) {
    out += static_cast<char>(label.toUtf8().size()) + label.toUtf8();
  }
  return out + '\0';
}

// One record; `name` is wire bytes (a full name or a compression pointer).
QByteArray record(const QByteArray& name, quint16 type, quint32 ttl, const QByteArray& rdata) {
  return name + u16(type) + u16(1) + u32(ttl) + u16(static_cast<quint16>(rdata.size())) + rdata;
}

QByteArray response(int count, const QByteArray& records) {
  return u16(0) + u16(0x8400) + u16(0) + u16(static_cast<quint16>(count)) + u16(0) + u16(0) + records;
}

const QString service = QStringLiteral("_bambu-tunnel._tcp.local");
const QByteArray atFirstName = "\xC0\x0C";  // a pointer to the first record's name

// 2,000 distinct records (type NULL, two bytes of data) under one name: 28 KB.
QByteArray manyRecordsInOne() {
  QByteArray records = record(wireName(service), 10, 4500, u16(0));
  for (int i = 1; i < 2000; ++i) records += record(atFirstName, 10, 4500, u16(static_cast<quint16>(i)));
  return response(2000, records);
}

// Datagrams of 1,466 bytes, each of 63 records under names of their own.
QList<QByteArray> manyNamesInMany(int datagrams) {
  QList<QByteArray> out;
  int n = 0;
  for (int d = 0; d < datagrams; ++d) {
    QByteArray records = record(wireName(QStringLiteral("h%1.local").arg(n++, 5, 10, QChar(u'0'))), 1, 4500,
                                QByteArray("\x0A\x00\x00\x01", 4));
    for (int i = 1; i < 63; ++i) {
      // "h12345" then a pointer to the first record's "local".
      records += static_cast<char>(6) + QStringLiteral("h%1").arg(n++, 5, 10, QChar(u'0')).toUtf8() + "\xC0\x13" +
                 u16(1) + u16(1) + u32(4500) + u16(4) + QByteArray("\x0A\x00\x00\x02", 4);
    }
    out << response(63, records);
  }
  return out;
}

// A printer's answer: PTR, SRV, TXT and A records of one instance.
QByteArray printerAnswer(const QString& instance, const QString& host, quint32 ttl = 120) {
  const QString full = instance + QLatin1Char('.') + service;
  QByteArray records = record(wireName(service), 12, ttl, wireName(full));
  records += record(wireName(full), 33, ttl, u16(0) + u16(0) + u16(990) + wireName(host));
  records += record(wireName(full), 16, ttl, QByteArray("\x0Fsn=01P00A000001", 16));
  records += record(wireName(host), 1, ttl, QByteArray("\xC6\x12\x01\x02", 4));
  return response(4, records);
}

bool holds(const MdnsClient& client, const QString& name, quint16 type) {
  const DnsName wanted = DnsName::fromDotted(name);
  const QList<DnsRecord> held = client.cache();
  return std::any_of(held.begin(), held.end(), [&](const DnsRecord& r) { return r.type == type && r.name == wanted; });
}

class MdnsOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_NAMESPACE();
    network = std::make_unique<LoopbackNetwork>();
    sender.bind(QHostAddress(QStringLiteral("127.0.8.2")), 0);
  }
  std::shared_ptr<MdnsClient> startClient(const Clock& clock = Clock::system()) {
    MdnsClientTimings timings;
    timings.lookupTimeout = 300ms;
    timings.resendAfter = {};
    auto client = std::make_shared<MdnsClient>(timings, clock);
    client->start();
    return client;
  }
  void send(const QByteArray& datagram) {
    ASSERT_EQ(sender.writeDatagram(datagram, QHostAddress::LocalHost, MdnsClient::port), datagram.size());
  }
  // The instance's SRV and A records, looked up as a finder does.
  std::optional<QString> resolve(const std::shared_ptr<MdnsClient>& client, const QString& instance) {
    const auto srv = runTask(client->first(DnsName::fromDotted(instance + QLatin1Char('.') + service), 33));
    if (!srv) return std::nullopt;
    const auto a = runTask(client->first(srv->target, 1));
    return a ? std::optional<QString>(a->address) : std::nullopt;
  }

  std::unique_ptr<LoopbackNetwork> network;
  QUdpSocket sender;
};

}  // namespace

// Each flood leaves the client bounded and still serving: a printer that answers
// afterwards is resolved from what the client holds.
TEST_F(MdnsOnLoopback, FloodsLeaveTheCacheBoundedAndAnswersStillResolve) {
  struct Case {
    const char* what;
    QList<QByteArray> datagrams;
  } cases[] = {
      {"2,000 records in one datagram", {manyRecordsInOne()}},
      {"40 datagrams of 63 names each", manyNamesInMany(40)},
      {"a compression pointer loop", {response(3, "\xC0\x0C" + u16(1) + u16(1) + u32(60) + u16(4) + "abcd")}},
  };
  int printer = 0;
  for (const Case& c : cases) {
    auto client = startClient();
    for (const QByteArray& datagram : c.datagrams) send(datagram);
    const QString instance = QStringLiteral("Printer-%1").arg(++printer);
    send(printerAnswer(instance, QStringLiteral("printer-%1.local").arg(printer)));
    ASSERT_TRUE(waitUntil([&] { return holds(*client, instance + QLatin1Char('.') + service, 16); })) << c.what;
    EXPECT_EQ(resolve(client, instance), QStringLiteral("198.18.1.2")) << c.what;
    EXPECT_LE(client->cache().size(), MdnsClient::maxHeldRecords) << c.what;
    client->stop();
  }
}

TEST_F(MdnsOnLoopback, AFullCacheLetsTheOldestRecordsGo) {
  auto client = startClient();
  auto lookup = client->lookup(DnsName::fromDotted(service), 12);
  QList<DnsRecord> heard;
  QObject::connect(lookup.get(), &MdnsLookup::record, [&](const DnsRecord& r) { heard << r; });
  for (const QByteArray& datagram : manyNamesInMany(20)) send(datagram);  // 1,260 records
  send(printerAnswer(QStringLiteral("Late"), QStringLiteral("late.local")));
  ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
  EXPECT_EQ(heard.first().target.toString(), QStringLiteral("Late.") + service);
  const QList<DnsRecord> held = client->cache();
  ASSERT_EQ(held.size(), MdnsClient::maxHeldRecords);
  EXPECT_EQ(held.first().name.toString(), QStringLiteral("h00240.local"));
  EXPECT_EQ(held.last().name.toString(), QStringLiteral("late.local"));
  EXPECT_TRUE(holds(*client, QStringLiteral("h01259.local"), 1));
  EXPECT_FALSE(holds(*client, QStringLiteral("h00239.local"), 1));
}

TEST_F(MdnsOnLoopback, RecordsExpireWithTheirTimeToLiveAndGoodbyesWithdrawThem) {
  ManualClock clock;
  auto client = startClient(clock);
  send(printerAnswer(QStringLiteral("Short"), QStringLiteral("short.local"), 10));
  send(printerAnswer(QStringLiteral("Long"), QStringLiteral("long.local"), 4500));
  ASSERT_TRUE(waitUntil([&] { return client->cache().size() == 8; }));
  EXPECT_EQ(resolve(client, QStringLiteral("Short")), QStringLiteral("198.18.1.2"));

  // Expired records are no answer at once, and are let go with the next datagram.
  clock.advance(11s);
  const auto expired = runTask(client->first(DnsName::fromDotted(QStringLiteral("short.local")), 1));
  EXPECT_FALSE(expired);
  send(printerAnswer(QStringLiteral("Long"), QStringLiteral("long.local"), 4500));
  ASSERT_TRUE(waitUntil([&] { return client->cache().size() == 4; }));

  // A goodbye (time to live 0) withdraws a record at once.
  send(printerAnswer(QStringLiteral("Long"), QStringLiteral("long.local"), 0));
  ASSERT_TRUE(waitUntil([&] { return client->cache().isEmpty(); }));
}

// Every announced instance starts a lookup in a finder; a host announcing thousands
// gets no more than the client's limit running at once, and they end with the client.
TEST_F(MdnsOnLoopback, LookupsAreBoundedInNumber) {
  LogCapture log;
  auto client = startClient();
  auto browse = client->lookup(DnsName::fromDotted(service), 12);
  std::vector<std::unique_ptr<MdnsLookup>> started;
  QObject::connect(browse.get(), &MdnsLookup::record, [&](const DnsRecord& r) {
    started.push_back(client->lookup(r.target, 33));
  });
  QByteArray records;
  for (int i = 0; i < 400; ++i) {
    records += record(i ? atFirstName : wireName(service), 12, 4500,
                      wireName(QStringLiteral("i%1.").arg(i) + service));
  }
  send(response(400, records));
  ASSERT_TRUE(waitUntil([&] { return started.size() == 400; }));
  EXPECT_EQ(client->runningLookups(), MdnsClient::maxLookups);
  const auto unfinished = std::count_if(started.begin(), started.end(), [](const auto& l) { return !l->isFinished(); });
  EXPECT_EQ(unfinished, MdnsClient::maxLookups - 1);
  EXPECT_EQ(log.count(QStringLiteral("mDNS: more than 256 lookups at once; the others end unanswered")), 1);
  client->stop();
  EXPECT_EQ(client->runningLookups(), 0);
  EXPECT_TRUE(std::all_of(started.begin(), started.end(), [](const auto& l) { return l->isFinished(); }));
}
