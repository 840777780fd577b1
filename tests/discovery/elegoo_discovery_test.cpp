#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QDir>

#include "core/json.h"
#include "printers/elegoo/elegoo_discovery.h"
#include "discovery/loopback_network.h"
#include "lan/udp_probe.h"
#include "discovery/udp_responder.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono;

const QByteArray sdcpRequest = QByteArrayLiteral("M99999");
const QByteArray cc2Request = QByteArrayLiteral(R"({"id":0,"method":7000})");

QByteArray sdcpAnswer(const QString& serial, const QString& machine, const QString& name = {}) {
  Json attributes = {{"MainboardID", json::str(serial)}, {"MachineName", json::str(machine)}};
  if (!name.isEmpty()) attributes["Name"] = json::str(name);
  return json::bytes(Json{{"Id", "x"}, {"Data", {{"Attributes", attributes}}}});
}

QByteArray cc2Answer(const QString& sn, const QString& host) {
  return json::bytes(Json{{"id", 0}, {"result", {{"sn", json::str(sn)}, {"machine_model", "Centauri Carbon 2"},
                                                    {"host_name", json::str(host)}, {"token_status", 1}}}});
}

int openDescriptors() { return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size()); }

// ---------------------------------------------------------------------------------------
// Answer readers

TEST(ElegooParse, SdcpAnswers) {
  const QString from = QStringLiteral("192.168.1.40");
  struct Case {
    const char* what;
    QByteArray datagram;
    QString sender;
    std::optional<QString> serial, name, model, ip;
  };
  const std::vector<Case> cases = {
      {"attributes object", sdcpAnswer("ABC123", "Centauri Carbon"), from, "ABC123", "Centauri Carbon",
       "Centauri Carbon", from},
      {"empty attributes hide Data's own fields",
       R"({"Data":{"Attributes":{},"MainboardID":"ABC","Name":"X"}})", from, {}, {}, {}, {}},
      {"fields in Data when Attributes is no object",
       R"({"Data":{"Attributes":"n/a","MainboardID":"D1","MachineName":"CC"}})", from, "D1", "CC", "CC", from},
      {"only a name: placeholder serial, default model", R"({"Data":{"Attributes":{"Name":"Lab"}}})", from,
       "elegoo-192.168.1.40", "Lab", "Centauri Carbon", from},
      {"numeric serial in decimal, blank machine name missing",
       R"({"Data":{"Attributes":{"MainboardID":123456,"MachineName":"  "}}})", from, "123456", "Centauri Carbon",
       "Centauri Carbon", from},
      {"no sender: MainboardIP", R"({"Data":{"Attributes":{"MainboardID":"S","MainboardIP":" 10.0.0.9 "}}})", "",
       "S", "Centauri Carbon", "Centauri Carbon", "10.0.0.9"},
      {"no sender, no MainboardIP", R"({"Data":{"Attributes":{"MainboardID":"S"}}})", "", {}, {}, {}, {}},
      {"blank serial counts as missing", R"({"Data":{"Attributes":{"MainboardID":" ","Name":"N"}}})", from,
       "elegoo-192.168.1.40", "N", "Centauri Carbon", from},
      {"array", R"([{"Data":{}}])", from, {}, {}, {}, {}},
      {"not JSON", "M99999", from, {}, {}, {}, {}},
      {"no Data", R"({"Attributes":{"MainboardID":"S"}})", from, {}, {}, {}, {}},
      {"malformed UTF-8 is replaced, not refused", "{\"Data\":{\"Name\":\"Lab\xff\"}}", from,
       "elegoo-192.168.1.40", QStringLiteral("Lab\uFFFD"), "Centauri Carbon", from},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto device = ElegooSdcpDiscovery::parseResponse(c.datagram, c.sender);
    ASSERT_EQ(device.has_value(), c.serial.has_value());
    if (!device) continue;
    EXPECT_EQ(device->brand, PrinterType::elegoo);
    EXPECT_EQ(device->serial, *c.serial);
    EXPECT_EQ(device->name, *c.name);
    EXPECT_EQ(device->model, c.model);
    EXPECT_EQ(device->ip, *c.ip);
    EXPECT_EQ(device->elegooProtocol, ElegooProtocol::cc1);
  }
}

TEST(ElegooParse, Cc2Answers) {
  const QString from = QStringLiteral("192.168.1.41");
  struct Case {
    const char* what;
    QByteArray datagram;
    QString sender;
    std::optional<QString> serial, name, model;
  };
  const std::vector<Case> cases = {
      {"full answer", cc2Answer("CC2A78F00000000", "Lab CC2"), from, "CC2A78F00000000", "Lab CC2",
       "Centauri Carbon 2"},
      {"empty sn", R"({"result":{"sn":"","host_name":"Lab CC2"}})", from, "elegoo-192.168.1.41", "Lab CC2",
       "Centauri Carbon 2"},
      {"model names it without host name", R"({"result":{"sn":"S","machine_model":"CC2 Pro"}})", from, "S",
       "CC2 Pro", "CC2 Pro"},
      {"nothing known", R"({"result":{"token_status":1}})", from, {}, {}, {}},
      {"no sender", R"({"result":{"sn":"S"}})", "", {}, {}, {}},
      {"no result", R"({"sn":"S"})", from, {}, {}, {}},
      {"result no object", R"({"result":[1]})", from, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto device = ElegooCc2Discovery::parseResponse(c.datagram, c.sender);
    ASSERT_EQ(device.has_value(), c.serial.has_value());
    if (!device) continue;
    EXPECT_EQ(device->serial, *c.serial);
    EXPECT_EQ(device->name, *c.name);
    EXPECT_EQ(device->model, c.model);
    EXPECT_EQ(device->ip, from);
    EXPECT_EQ(device->elegooProtocol, ElegooProtocol::cc2);
  }
  LogCapture log;
  ElegooCc2Discovery::parseResponse(R"({"result":{"sn":"S","lan_status":"ok"}})", from);
  EXPECT_TRUE(log.contains(
      QStringLiteral("Elegoo CC2 at 192.168.1.41 → sn=S model=? token_status=null lan_status=ok")));
}

TEST(ElegooParse, RequestsAreExactBytes) {
  EXPECT_EQ(ElegooSdcpDiscovery::_payload(), sdcpRequest);
  EXPECT_EQ(ElegooCc2Discovery::_payload(), cc2Request);
  EXPECT_EQ(ElegooCc2Discovery::_payload().size(), 22);
}

// ---------------------------------------------------------------------------------------
// Probes on loopback (inside the program's private namespace)

TEST(UdpProbeBroadcast, FindsPrintersOnEverySocketOnceAndResendsEverySecond) {
  REQUIRE_TEST_NAMESPACE();
  LoopbackNetwork network;
  UdpResponder sdcp(QStringLiteral("127.0.8.40"), ElegooSdcpDiscovery::port, sdcpRequest,
                    {sdcpAnswer("SDCP1", "Centauri Carbon", "Garage")});
  UdpResponder cc2(QStringLiteral("127.0.8.41"), ElegooCc2Discovery::port, cc2Request,
                   {cc2Answer("CC2A78F00000000", "Lab CC2")});
  LogCapture log;
  const auto found = runTask(ElegooDiscovery().discover(2500ms));
  ASSERT_EQ(found.size(), 2);
  EXPECT_EQ(found[0].serial, "SDCP1");
  EXPECT_EQ(found[0].name, "Garage");
  EXPECT_EQ(found[0].ip, "127.0.8.40");
  EXPECT_EQ(found[1].serial, "CC2A78F00000000");
  EXPECT_EQ(found[1].elegooProtocol, ElegooProtocol::cc2);
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo SDCP (:3000) discovered 1 printer(s)")));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 (:52700) discovered 1 printer(s)")));

  // Two sockets (wildcard and 127.0.8.1), each sending at about 0, 1 and 2 s.
  QMap<quint16, QList<qint64>> sends;
  for (const auto& heard : sdcp.heard()) sends[heard.senderPort] << heard.atMs;
  ASSERT_EQ(sends.size(), 2);
  for (const auto& times : sends) {
    ASSERT_EQ(times.size(), 3);
    EXPECT_NEAR(times[1] - times[0], 1000, 150);
    EXPECT_NEAR(times[2] - times[1], 1000, 150);
  }
}

TEST(UdpProbeBroadcast, PrinterAnsweringBothRequestsIsOneEntryWithCc2Values) {
  REQUIRE_TEST_NAMESPACE();
  LoopbackNetwork network;
  UdpResponder sdcp(QStringLiteral("127.0.8.42"), ElegooSdcpDiscovery::port, sdcpRequest,
                    {R"({"Data":{"Attributes":{"Name":"Old name"}}})"});
  UdpResponder cc2(QStringLiteral("127.0.8.42"), ElegooCc2Discovery::port, cc2Request,
                   {R"({"result":{"host_name":"New name"}})"});
  const auto found = runTask(ElegooDiscovery().discover(1200ms));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].serial, "elegoo-127.0.8.42");
  EXPECT_EQ(found[0].name, "New name");
  EXPECT_EQ(found[0].model, "Centauri Carbon 2");
  EXPECT_EQ(found[0].elegooProtocol, ElegooProtocol::cc2);
}

TEST(UdpProbeBroadcast, ZeroListeningTimeSendsNothing) {
  REQUIRE_TEST_NAMESPACE();
  LoopbackNetwork network;
  UdpResponder sdcp(QStringLiteral("127.0.8.40"), ElegooSdcpDiscovery::port, sdcpRequest, {sdcpAnswer("S", "C")});
  const int before = openDescriptors();
  EXPECT_TRUE(runTask(ElegooSdcpDiscovery().discover(nullptr, 0ms)).isEmpty());
  spin(200ms);
  EXPECT_TRUE(sdcp.heard().isEmpty());
  EXPECT_EQ(openDescriptors(), before);
}

TEST(UdpProbeBroadcast, CancelledRunRaisesWithinATickAndClosesItsSockets) {
  REQUIRE_TEST_NAMESPACE();
  LoopbackNetwork network;
  UdpResponder sdcp(QStringLiteral("127.0.8.40"), ElegooSdcpDiscovery::port, sdcpRequest, {sdcpAnswer("S", "C")});
  const int before = openDescriptors();
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  QTimer::singleShot(1200ms, [cancellation] { cancellation->cancel(); });
  QElapsedTimer clock;
  clock.start();
  const QString failure = failureOf(ElegooDiscovery().discover(5s, cancellation));
  EXPECT_EQ(failure, "Discovery cancelled");
  EXPECT_LT(clock.elapsed(), 1200 + 250);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(UdpProbeUnicast, AnswerAfterOneSendSilenceAfterThree) {
  REQUIRE_TEST_NAMESPACE();
  int parsed = 0;
  auto parser = [&parsed](const QByteArray& bytes, const QString& sender) {
    ++parsed;
    return ElegooSdcpDiscovery::parseResponse(bytes, sender);
  };
  // Two answers to each request: the second is never read.
  UdpResponder printer(QStringLiteral("127.0.8.43"), 3000, sdcpRequest,
                       {sdcpAnswer("FIRST", "Centauri Carbon"), sdcpAnswer("SECOND", "Centauri Carbon")});
  QElapsedTimer clock;
  clock.start();
  const auto device = runTask(UdpProbe::unicast(QStringLiteral("127.0.8.43"), QStringLiteral("Elegoo SDCP"), parser,
                                                sdcpRequest, 3000));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, "FIRST");
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(printer.heard().size(), 1);
  EXPECT_NEAR(clock.elapsed(), 750, 150);

  UdpResponder silent(QStringLiteral("127.0.8.44"), 3001, sdcpRequest, {});
  clock.restart();
  EXPECT_FALSE(runTask(UdpProbe::unicast(QStringLiteral("127.0.8.44"), QStringLiteral("Elegoo SDCP"), parser,
                                         sdcpRequest, 3001)));
  EXPECT_NEAR(clock.elapsed(), 3000, 200);
  ASSERT_EQ(silent.heard().size(), 3);
  EXPECT_NEAR(silent.heard()[1].atMs - silent.heard()[0].atMs, 750, 100);
  EXPECT_NEAR(silent.heard()[2].atMs - silent.heard()[1].atMs, 750, 100);
}

TEST(UdpProbeUnicast, ABroadcastAddressStaysUnicastAndBadHostsRaise) {
  REQUIRE_TEST_NAMESPACE();
  UdpResponder listener(QStringLiteral("127.0.8.45"), 3000, sdcpRequest, {sdcpAnswer("S", "C")});
  LogCapture log;
  UdpProbe::Timings quick;
  quick.unicastLimit = 300ms;
  quick.unicastGap = 50ms;
  EXPECT_FALSE(runTask(UdpProbe::unicast(QStringLiteral("127.255.255.255"), QStringLiteral("Elegoo SDCP"),
                                         &ElegooSdcpDiscovery::parseResponse, sdcpRequest, 3000, quick)));
  spin(100ms);
  EXPECT_TRUE(listener.heard().isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo SDCP send to 127.255.255.255:3000 failed")));
  // QHostAddress would read this as 192.168.0.1.
  EXPECT_THROW(runTask(UdpProbe::unicast(QStringLiteral("192.168.1"), QStringLiteral("Elegoo SDCP"),
                                         &ElegooSdcpDiscovery::parseResponse, sdcpRequest, 3000, quick)),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Combining the two families

class FailingCc2 : public ElegooCc2Discovery {
 public:
  QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString) override {
    throw BridgeException(QStringLiteral("socket exploded"));
    co_return std::nullopt;
  }
  QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryCancellationPtr, milliseconds) override {
    throw BridgeException(QStringLiteral("socket exploded"));
    co_return {};
  }
};

TEST(ElegooDiscoveryCombined, OneFamilysFailureKeepsTheOthersAnswer) {
  REQUIRE_TEST_NAMESPACE();
  LoopbackNetwork network;
  UdpResponder sdcp(QStringLiteral("127.0.8.46"), ElegooSdcpDiscovery::port, sdcpRequest,
                    {sdcpAnswer("SDCP9", "Centauri Carbon")});
  ElegooDiscovery discovery(std::make_shared<ElegooSdcpDiscovery>(), std::make_shared<FailingCc2>());
  LogCapture log;
  const auto device = runTask(discovery.discoverAt(QStringLiteral("127.0.8.46")));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, "SDCP9");
  EXPECT_EQ(log.count(QStringLiteral("Elegoo CC2 probe failed: socket exploded")), 1);
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo probe 127.0.8.46 → cc1 serial=SDCP9 model=Centauri Carbon")));

  const auto found = runTask(discovery.discover(1200ms));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(log.count(QStringLiteral("Elegoo CC2 discovery failed: socket exploded")), 1);
}

TEST(ElegooDiscoveryCombined, UnicastPrefersTheCc2Answer) {
  REQUIRE_TEST_NAMESPACE();
  UdpResponder sdcp(QStringLiteral("127.0.8.47"), ElegooSdcpDiscovery::port, sdcpRequest,
                    {sdcpAnswer("SAME", "Centauri Carbon")});
  UdpResponder cc2(QStringLiteral("127.0.8.47"), ElegooCc2Discovery::port, cc2Request, {cc2Answer("SAME2", "Lab")});
  const auto device = runTask(ElegooDiscovery().discoverAt(QStringLiteral("127.0.8.47")));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, "SAME2");
  EXPECT_EQ(device->elegooProtocol, ElegooProtocol::cc2);
}

}  // namespace
