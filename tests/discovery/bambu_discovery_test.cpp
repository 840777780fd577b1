#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "printers/bambu/bambu_mdns.h"
#include "printers/bambu/bambu_ssdp.h"
#include "discovery/loopback_network.h"
#include "lan/udp_socket.h"
#include "support/netns_lab.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono;

const QString serial = QStringLiteral("01P00A391820574");
const QString peersDir = QStringLiteral(VENTRIX_TESTS_DIR "/discovery/peers/");

// ---------------------------------------------------------------------------------------
// Reading answers

TEST(BambuSsdpParse, Answers) {
  const QString from = QStringLiteral("192.168.1.40");
  const QString full = QStringLiteral(
      "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n"
      "USN: uuid:01P00A391820574::urn:bambulab-com:device:3dprinter:1\r\n"
      "DevName.bambu.com: Workshop\r\nDevModel.bambu.com: C12\r\n\r\n");
  struct Case {
    const char* what;
    QString text;
    std::optional<QString> serial, name, model;
  };
  const std::vector<Case> cases = {
      {"full answer", full, serial, "Workshop", "C12"},
      {"no DevName: make name of the model",
       QString(full).remove(QStringLiteral("DevName.bambu.com: Workshop\r\n")), serial, "Bambu P1S", "C12"},
      {"a UUID is no LAN serial",
       QStringLiteral("NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n"
                      "USN: uuid:123e4567-e89b-12d3-a456-426614174000\r\n\r\n"),
       "unknown-192.168.1.40", "unknown-192.168.1.40", std::nullopt},
      {"header names in any case, bare USN, LF only",
       QStringLiteral("usn:01P00A391820574\ndevname.BAMBU.com:  Lab \ndevmodel.bambu.com: N2S\nbambu"), serial,
       "Lab", "N2S"},
      {"a blank DevName does not take the next line",
       QStringLiteral("USN: 01P00A391820574\r\nDevName.bambu.com: \r\nDevModel.bambu.com: C12\r\nbambu\r\n"),
       serial, "Bambu P1S", "C12"},
      {"not a Bambu answer", QStringLiteral("HTTP/1.1 200 OK\r\nUSN: uuid:01P00A391820574\r\n\r\n"), {}, {}, {}},
      {"our own M-SEARCH coming back", BambuSsdpDiscovery::_mSearchMessage(QStringLiteral("239.255.255.250")), {},
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto device = BambuSsdpDiscovery::parseResponse(c.text, from);
    ASSERT_EQ(device.has_value(), c.serial.has_value());
    if (!device) continue;
    EXPECT_EQ(device->brand, PrinterType::bambu);
    EXPECT_EQ(device->serial, *c.serial);
    EXPECT_EQ(device->name, *c.name);
    EXPECT_EQ(device->model, c.model);
    EXPECT_EQ(device->ip, from);
    EXPECT_FALSE(device->elegooProtocol);
  }
}

TEST(BambuSsdpParse, SearchRequestIsExactlyFiveLines) {
  const QByteArray request = BambuSsdpDiscovery::_mSearchMessage(QStringLiteral("239.255.255.250")).toUtf8();
  EXPECT_EQ(request,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:2021\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
            "ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n");
  EXPECT_EQ(request.size(), 121);
}

TEST(BambuMdnsParse, SerialFromInstanceLabel) {
  struct Case {
    QString label;
    QString serial;
  };
  const std::vector<Case> cases = {
      {"Workshop-01P00A391820574", serial},
      {"Workshop_01P00A391820574", serial},
      {"01P00A391820574", serial},
      {"Workshop", ""},
      {"01P00A391820574-Workshop", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BambuMdnsDiscovery::_serialFromServiceName(c.label), c.serial) << c.label.toStdString();
}

// ---------------------------------------------------------------------------------------
// On a test network: the app side 198.18.1.1, the printer 198.18.1.2 in a lan namespace.

class BambuOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_NAMESPACE();
    lab = std::make_unique<netns::Lab>();
    lan = &lab->addLan(QStringLiteral("198.18.1.1/24"), QStringLiteral("198.18.1.2/24"));
  }
  void TearDown() override {
    peers.clear();
    lab.reset();
  }

  PeerProcess& startInLan(const QStringList& command) {
    PeerProcess::Options options;
    options.program = QStringLiteral("ip");
    options.arguments = netns::Lab::execIn(*lan, command);
    options.readyPattern = QStringLiteral("^ready");
    peers.push_back(std::make_unique<PeerProcess>(options));
    peers.back()->start();
    return *peers.back();
  }
  PeerProcess& startSsdpPrinter(const QStringList& extra = {}) {
    return startInLan(QStringList{QStringLiteral("/usr/bin/python3"), peersDir + "ssdp_responder.py", "--address",
                                  lan->lanAddress, "--usn", "uuid:" + serial + "::urn:bambulab-com:device:3dprinter:1",
                                  "--name", "Workshop", "--model", "C12"} +
                      extra);
  }

  std::unique_ptr<netns::Lab> lab;
  const netns::Lab::Lan* lan = nullptr;
  std::vector<std::unique_ptr<PeerProcess>> peers;
};

TEST_F(BambuOnLan, SsdpSearchFindsThePrinterAndTwoRunsShareOneListener) {
  auto& printer = startSsdpPrinter();
  BambuSsdpDiscovery ssdp;
  // Two searches at once (a scan and a moved-printer search): both hear the answer.
  const auto [first, second] = runTask(whenBoth(ssdp.discover(3500ms), ssdp.discover(1500ms)));
  for (const auto& found : {first, second}) {
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].serial, serial);
    EXPECT_EQ(found[0].name, "Workshop");
    EXPECT_EQ(found[0].model, "C12");
    EXPECT_EQ(found[0].ip, "198.18.1.2");
  }
  // Sent from port 2021, again after 3 s by the longer search.
  const QStringList searches = printer.output().split(u'\n').filter(QStringLiteral("M-SEARCH from 198.18.1.1:2021"));
  EXPECT_EQ(searches.size(), 3);
}

TEST_F(BambuOnLan, SsdpSearchHearsAnnouncementsAndIsCancelledWithinATick) {
  startSsdpPrinter({"--notify"});
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  QTimer::singleShot(1500ms, [cancellation] { cancellation->cancel(); });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(failureOf(BambuSsdpDiscovery().discover(5s, cancellation)), "Discovery cancelled");
  EXPECT_LT(clock.elapsed(), 1500 + 250);
  // The listener on 2021 was released: it can be bound exclusively again.
  EXPECT_NO_THROW(openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 2021, {.reuseAddress = false}));
}

TEST_F(BambuOnLan, SsdpSearchFallsBackToAFreePortWhen2021IsTaken) {
  startSsdpPrinter();
  auto blocker = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 2021, {.reuseAddress = false});
  LogCapture log;
  const auto found = runTask(BambuSsdpDiscovery().discover(1200ms));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].serial, serial);
  EXPECT_EQ(log.count(QStringLiteral("SSDP bind on port 2021 failed (bind: Address already in use), trying alternate port")), 1);
}

TEST_F(BambuOnLan, SsdpUnicastSendsFourTimesAndReportsSilence) {
  auto& printer = startSsdpPrinter();
  LogCapture log;
  QElapsedTimer clock;
  clock.start();
  const auto device = runTask(BambuSsdpDiscovery().discoverAt(QStringLiteral("198.18.1.2"), 3s));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, serial);
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_TRUE(waitUntil([&] { return printer.output().count(QStringLiteral("M-SEARCH from 198.18.1.1")) == 4; }, 2s));
  EXPECT_TRUE(log.contains(QStringLiteral("SSDP unicast 198.18.1.2 → serial=01P00A391820574 model=C12")));

  clock.restart();
  EXPECT_FALSE(runTask(BambuSsdpDiscovery().discoverAt(QStringLiteral("198.18.1.77"), 800ms)));
  EXPECT_NEAR(clock.elapsed(), 800, 150);
  EXPECT_TRUE(log.contains(QStringLiteral("SSDP unicast to 198.18.1.77 returned no Bambu response")));

  auto cancelled = std::make_shared<DiscoveryCancellation>();
  cancelled->cancel();
  EXPECT_EQ(failureOf(BambuSsdpDiscovery().discoverAt(QStringLiteral("198.18.1.2"), 800ms, cancelled)),
            "Discovery cancelled");
}

QString bambuService(const QString& instance, const QString& address, const QString& txt) {
  return QStringLiteral("_bambu-tunnel._tcp.local.|%1|bambu-%2.local.|%2|990|%3").arg(instance, address, txt);
}

TEST_F(BambuOnLan, MdnsBrowseResolvesThroughSrvAndTxt) {
  lab->addLanAddress(*lan, QStringLiteral("198.18.1.3/24"));
  startInLan({"/usr/bin/python3", peersDir + "mdns_responder.py", "--interface", lan->lanAddress,
              bambuService("Garage", "198.18.1.2", "sn=" + serial + ",model=C12,name=Workshop,note=a=b"),
              bambuService("Shed-01S00C123456789", "198.18.1.3", "md=N2S"),
              bambuService("NoSerial", "198.18.1.3", "model=C12")});
  LogCapture log;
  const auto found = runTask(BambuMdnsDiscovery().discover(2500ms));
  ASSERT_EQ(found.size(), 2);
  std::map<QString, DiscoveredDevice> byIp;
  for (const auto& device : found) byIp[device.ip] = device;
  EXPECT_EQ(byIp["198.18.1.2"].serial, serial);
  EXPECT_EQ(byIp["198.18.1.2"].name, "Workshop");
  EXPECT_EQ(byIp["198.18.1.2"].model, "C12");
  EXPECT_EQ(byIp["198.18.1.3"].serial, "01S00C123456789");
  EXPECT_EQ(byIp["198.18.1.3"].name, "Shed-01S00C123456789");
  EXPECT_EQ(byIp["198.18.1.3"].model, "N2S");
  EXPECT_TRUE(log.contains(QStringLiteral("Bambu mDNS discovered 2 printer(s)")));

  const auto at = runTask(BambuMdnsDiscovery().lookupAtIp(QStringLiteral("198.18.1.3")));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->serial, "01S00C123456789");
}

TEST_F(BambuOnLan, MdnsBrowseSeesCancellationOnlyWhenItsTimeIsOver) {
  startInLan({"/usr/bin/python3", peersDir + "mdns_responder.py", "--interface", lan->lanAddress,
              bambuService("Garage", "198.18.1.2", "sn=" + serial)});
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  QTimer::singleShot(300ms, [cancellation] { cancellation->cancel(); });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(failureOf(BambuMdnsDiscovery().discover(1500ms, cancellation)), "Discovery cancelled");
  EXPECT_GE(clock.elapsed(), 1500);
}

}  // namespace
