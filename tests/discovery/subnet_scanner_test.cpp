#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "printers/bambu/bambu_ssdp.h"
#include "discovery/loopback_network.h"
#include "printers/moonraker/moonraker_discovery.h"
#include "lan/network_utils.h"
#include "printers/prusa/prusa_mdns.h"
#include "lan/subnet_scanner.h"
#include "printers/bambu/bambu_sweep.h"
#include "printers/prusa/prusa_sweep.h"
#include "discovery/udp_responder.h"
#include "printers/printer_family.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusalink.h"
#include "support/netns_lab.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono;

const QString scannedBambuSerial = QStringLiteral("01P00A391820574");
const QString scannerPeersDir = QStringLiteral(VENTRIX_TESTS_DIR "/discovery/peers/");

// ---------------------------------------------------------------------------------------
// Host lists

TEST(SubnetHosts, FromCidr) {
  auto range = [](const QString& base, int from, int to) {
    QStringList hosts;
    for (int i = from; i <= to; ++i) hosts << base + QString::number(i);
    return hosts;
  };
  struct Case {
    QString cidr;
    QStringList hosts;
  };
  const std::vector<Case> cases = {
      {"192.168.1.0/24", range("192.168.1.", 1, 254)},
      {"10.0.0.0/16", range("10.0.0.", 1, 254)},
      {"192.168.1.128/25", range("192.168.1.", 129, 254)},
      {"192.168.1.200/24", range("192.168.1.", 201, 254)},
      {"192.168.1.0/31", {}},
      {"192.168.1.0/32", {}},
      {"192.168.1.0", {}},
      {"192.168.1.0/24/1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SubnetScanner::_hostsFromCidr(c.cidr), c.hosts) << c.cidr.toStdString();
  for (const char* bad : {"192.168.x.0/24", "192.168.1/24", "192.168.1.0/abc", "192.168.1.0/33"}) {
    EXPECT_THROW(SubnetScanner::_hostsFromCidr(QString::fromLatin1(bad)), std::invalid_argument) << bad;
  }
}

// ---------------------------------------------------------------------------------------
// On a test network. The app side is 198.18.1.1/24; every other address of that /24
// belongs to the lan namespace, so closed ports answer at once. In-process fakes
// listen on further app-side addresses (.20 and up).

class TcpPorts {
 public:
  TcpPorts(const QString& address, std::initializer_list<quint16> ports) {
    for (quint16 port : ports) {
      auto server = std::make_unique<QTcpServer>();
      if (!server->listen(QHostAddress(address), port)) throw std::runtime_error("cannot listen");
      QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [s = server.get()] {
        while (auto* socket = s->nextPendingConnection()) socket->deleteLater();
      });
      _servers.push_back(std::move(server));
    }
  }

 private:
  std::vector<std::unique_ptr<QTcpServer>> _servers;
};

QByteArray bambuSsdpAnswer() {
  return "HTTP/1.1 200 OK\r\nUSN: uuid:01P00A391820574::urn:bambulab-com:device:3dprinter:1\r\n"
         "DevName.bambu.com: Workshop\r\nDevModel.bambu.com: C12\r\n\r\n";
}

class Sweeps : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_NAMESPACE();
    lab = std::make_unique<netns::Lab>();
    lan = &lab->addLan(QStringLiteral("198.18.1.1/24"), QStringLiteral("198.18.1.254/24"), true);
    for (int host = 20; host <= 23; ++host) lab->addAppAddress(QStringLiteral("198.18.1.%1").arg(host));
    for (int host = 30; host <= 31; ++host) lab->addAppAddress(QStringLiteral("198.18.1.%1").arg(host));
    for (int host = 40; host <= 44; ++host) lab->addAppAddress(QStringLiteral("198.18.1.%1").arg(host));
  }
  void TearDown() override {
    NetworkUtils::setInterfaceSource({});
    peers.clear();
    lab.reset();
  }

  std::unique_ptr<netns::Lab> lab;
  const netns::Lab::Lan* lan = nullptr;
  std::vector<std::unique_ptr<PeerProcess>> peers;
};

TEST_F(Sweeps, BambuSweepFindsCandidatesReportsProgressAndMakesPlaceholders) {
  TcpPorts answering(QStringLiteral("198.18.1.20"), {990, 8883});
  UdpResponder ssdp(QStringLiteral("198.18.1.20"), BambuSsdpDiscovery::printerPort, {}, {bambuSsdpAnswer()}, false);
  TcpPorts silentToSsdp(QStringLiteral("198.18.1.21"), {990, 8883});
  TcpPorts onlyFtps(QStringLiteral("198.18.1.22"), {990});

  QList<std::pair<int, int>> progress;
  const auto found = runTask(BambuSweep().scanSubnet(
      QStringLiteral("198.18.1.0/24"), {QStringLiteral("198.18.1.1")}, nullptr,
      [&](int done, int total) { progress.append({done, total}); }));
  ASSERT_EQ(found.size(), 2);
  std::map<QString, DiscoveredDevice> byIp;
  for (const auto& device : found) byIp[device.ip] = device;
  EXPECT_EQ(byIp["198.18.1.20"].serial, scannedBambuSerial);
  EXPECT_EQ(byIp["198.18.1.20"].name, "Workshop");
  EXPECT_EQ(byIp["198.18.1.21"].serial, "unknown-198.18.1.21");
  EXPECT_EQ(byIp["198.18.1.21"].name, "Bambu printer");
  EXPECT_FALSE(byIp["198.18.1.21"].model);
  EXPECT_FALSE(byIp.count("198.18.1.22"));

  // 253 hosts (one known) in batches of 6: 6, 12, … 252, 253.
  ASSERT_EQ(progress.size(), 43);
  EXPECT_EQ(progress.front(), std::make_pair(6, 253));
  EXPECT_EQ(progress[41], std::make_pair(252, 253));
  EXPECT_EQ(progress.back(), std::make_pair(253, 253));

  QSet<QString> everyone;
  for (const QString& host : SubnetScanner::_hostsFromCidr(QStringLiteral("198.18.1.0/24"))) everyone.insert(host);
  progress.clear();
  EXPECT_TRUE(runTask(BambuSweep().scanSubnet(QStringLiteral("198.18.1.0/24"), everyone, nullptr,
                                                      [&](int done, int total) { progress.append({done, total}); }))
                  .isEmpty());
  EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 0}}));
}

TEST_F(Sweeps, BambuSweepStopsAtTheNextBatchWhenCancelled) {
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  int batches = 0;
  const QString failure = failureOf(BambuSweep().scanSubnet(
      QStringLiteral("198.18.1.0/24"), {}, cancellation, [&](int, int) {
        if (++batches == 3) cancellation->cancel();
      }));
  EXPECT_EQ(failure, "Discovery cancelled");
  EXPECT_EQ(batches, 3);
}

TEST_F(Sweeps, SingleAddressChecks) {
  TcpPorts bambu(QStringLiteral("198.18.1.20"), {990, 8883});
  TcpPorts control(QStringLiteral("198.18.1.21"), {990});
  fake_prusalink::Options options;
  options.address = QHostAddress(QStringLiteral("198.18.1.20"));
  options.auth = fake_prusalink::Auth::none;
  fake_prusalink::FakePrusaLink prusa(options);

  SubnetScanner::Timings quick;
  quick.singleSsdpQuery = 500ms;
  // One host answering both families: each family's probe finds its own.
  const auto bambuThere = runTask(BambuSweep(quick).probeHost(QStringLiteral("198.18.1.20")));
  ASSERT_EQ(bambuThere.size(), 1);
  EXPECT_EQ(bambuThere[0].serial, "unknown-198.18.1.20");
  const auto prusaThere =
      runTask(PrusaSweep(quick).probeHost(QStringLiteral("198.18.1.20"), std::nullopt, QStringLiteral("maker")));
  ASSERT_EQ(prusaThere.size(), 1);
  EXPECT_EQ(prusaThere[0].brand, PrinterType::prusa);
  EXPECT_EQ(prusaThere[0].serial, "CZPX4720X004XK12345");
  EXPECT_TRUE(runTask(BambuSweep().probeHost(QStringLiteral("198.18.1.33"))).isEmpty());
  EXPECT_TRUE(
      runTask(PrusaSweep().probeHost(QStringLiteral("198.18.1.33"), QStringLiteral("s"), QStringLiteral("maker")))
          .isEmpty());
  // A protected printer at the typed address is read with the password; one that
  // refuses it says so instead of "nothing there".
  options.address = QHostAddress(QStringLiteral("198.18.1.22"));
  options.auth = fake_prusalink::Auth::digest;
  fake_prusalink::FakePrusaLink digest(options);
  const auto read = runTask(
      PrusaSweep().probeHost(QStringLiteral("198.18.1.22"), QStringLiteral("pass-1234"), QStringLiteral("maker")));
  ASSERT_EQ(read.size(), 1);
  EXPECT_EQ(read[0].serial, "CZPX4720X004XK12345");
  EXPECT_EQ(failureOf(PrusaSweep().probeHost(QStringLiteral("198.18.1.22"), QStringLiteral("nope"),
                                             QStringLiteral("maker"))),
            "PrusaLink rejected the credential at 198.18.1.22. Check the password/API key and username (default: "
            "maker).");

  EXPECT_TRUE(runTask(BambuSweep().hasControlPort(QStringLiteral("198.18.1.21"))));
  EXPECT_FALSE(runTask(BambuSweep().hasControlPort(QStringLiteral("198.18.1.33"))));
}

TEST_F(Sweeps, MoonrakerSweepProbesHostsOnPort7125) {
  FakeMoonraker open(QStringLiteral("198.18.1.30"), 7125, std::nullopt);
  FakeMoonraker locked(QStringLiteral("198.18.1.31"), 7125, std::nullopt);
  locked.apiKey = QByteArray("secret-key");
  // Two networks: a malformed one fails alone, the real one is still swept.
  NetworkUtils::setInterfaceSource([] {
    Ipv4InterfaceAddress broken, real;
    broken.address = QStringLiteral("198.18.x.1");
    real.address = QStringLiteral("198.18.1.1");
    return QList<Ipv4InterfaceAddress>{broken, real};
  });
  LogCapture log;
  const auto hosts = runTask(MoonrakerDiscovery().scanLocalSubnets({}));
  EXPECT_EQ(log.count(QStringLiteral("Moonraker scan failed for 198.18.x.0/24: ")), 1);
  ASSERT_EQ(hosts.size(), 2);
  std::map<QString, MoonrakerHost> byIp;
  for (const auto& host : hosts) byIp[host.ip] = host;

  const DiscoveredDevice q = MoonrakerDiscovery::toDevice(byIp["198.18.1.30"], PrinterType::qidi);
  EXPECT_EQ(q.serial, "00000000a1b2c3d4");
  EXPECT_EQ(q.name, "klipper-printer");
  EXPECT_FALSE(q.model);
  EXPECT_FALSE(q.elegooProtocol);
  EXPECT_EQ(MoonrakerDiscovery::toDevice(byIp["198.18.1.30"], PrinterType::elegoo).elegooProtocol,
            ElegooProtocol::moonraker);

  EXPECT_TRUE(byIp["198.18.1.31"].result.unauthorized);
  const DiscoveredDevice s = MoonrakerDiscovery::toDevice(byIp["198.18.1.31"], PrinterType::snapmaker);
  EXPECT_EQ(s.serial, "snapmaker-198.18.1.31");
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(hasKnownSerial(s));

  const auto single = runTask(MoonrakerDiscovery().discoverAt(QStringLiteral("198.18.1.31"), PrinterType::qidi,
                                                              QStringLiteral("secret-key")));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->serial, "00000000a1b2c3d4");
  EXPECT_TRUE(log.contains(QStringLiteral(
      "Moonraker probe 198.18.1.31 → serial=00000000a1b2c3d4 host=klipper-printer unauthorized=false")));
  EXPECT_FALSE(runTask(MoonrakerDiscovery().discoverAt(QStringLiteral("198.18.1.33"), PrinterType::qidi)));

  // A cancelled run ends before its first batch; the per-network error handling lets
  // cancellation through.
  auto cancelled = std::make_shared<DiscoveryCancellation>();
  cancelled->cancel();
  int batches = 0;
  EXPECT_EQ(failureOf(MoonrakerDiscovery().scanLocalSubnets({}, cancelled, [&](int, int) { ++batches; })),
            "Discovery cancelled");
  EXPECT_EQ(batches, 0);
  EXPECT_EQ(log.count(QStringLiteral("Moonraker scan failed for ")), 1);
}

bool sentCredentials(const fake_prusalink::FakePrusaLink& host) {
  for (const auto& request : host.requests) {
    if (request.hasHeader("X-Api-Key") || request.hasHeader("Authorization")) return true;
  }
  return false;
}

bool sentKey(const fake_prusalink::FakePrusaLink& host) {
  for (const auto& request : host.requests) {
    if (request.hasHeader("X-Api-Key")) return true;
  }
  return false;
}

fake_prusalink::Options prusaAt(const char* address, fake_prusalink::Auth auth) {
  fake_prusalink::Options o;
  o.address = QHostAddress(QString::fromLatin1(address));
  o.auth = auth;
  return o;
}

QStringList serialsOf(const QList<DiscoveredDevice>& devices) {
  QStringList serials;
  for (const DiscoveredDevice& d : devices) serials << d.serial;
  serials.sort();
  return serials;
}

// Protected printers are found too: a Digest printer is read with the password, an
// API-key printer that cannot be sent the key is listed under its placeholder. The
// secret reaches no other host, and the key no host whose open info is not PrusaLink's.
TEST_F(Sweeps, PrusaSweepFindsProtectedPrintersAndSendsTheSecretOnlyToPrusaLink) {
  fake_prusalink::FakePrusaLink open(prusaAt("198.18.1.40", fake_prusalink::Auth::none));
  fake_prusalink::FakePrusaLink otherWebServer(prusaAt("198.18.1.41", fake_prusalink::Auth::none));
  otherWebServer.info = Json{{"name", "router"}, {"model", "AX3000"}};
  fake_prusalink::FakePrusaLink digest(prusaAt("198.18.1.42", fake_prusalink::Auth::digest));
  digest.info["serial"] = "CZPX4720X004XK00042";
  fake_prusalink::FakePrusaLink apiKey(prusaAt("198.18.1.43", fake_prusalink::Auth::apiKey));
  apiKey.info["serial"] = "CZPX4720X004XK00043";
  fake_prusalink::FakePrusaLink basic(prusaAt("198.18.1.44", fake_prusalink::Auth::basicOnly));

  const auto withoutSecret =
      runTask(PrusaSweep().scanSubnet(QStringLiteral("198.18.1.0/24"), std::nullopt, QString(), "maker"));
  EXPECT_EQ(serialsOf(withoutSecret),
            (QStringList{"CZPX4720X004XK12345", "prusa-198.18.1.42", "prusa-198.18.1.43"}));
  for (const DiscoveredDevice& d : withoutSecret) {
    if (d.ip == "198.18.1.40") { EXPECT_EQ(d.name, "prusa-mk4"); }
    if (d.ip == "198.18.1.42") { EXPECT_EQ(d.name, "Prusa at 198.18.1.42"); }
  }
  for (const auto* host : {&open, &otherWebServer, &digest, &apiKey, &basic}) {
    EXPECT_FALSE(sentCredentials(*host)) << host->host().toStdString();
  }

  const auto withSecret = runTask(PrusaSweep().scanSubnet(
      QStringLiteral("198.18.1.0/24"), std::nullopt, QStringLiteral("  pass-1234 "), "maker"));
  EXPECT_EQ(serialsOf(withSecret),
            (QStringList{"CZPX4720X004XK00042", "CZPX4720X004XK12345", "prusa-198.18.1.43"}));
  EXPECT_TRUE(sentCredentials(open));
  EXPECT_TRUE(sentCredentials(digest));
  EXPECT_FALSE(sentKey(digest)) << digest.paths().join(", ").toStdString();
  EXPECT_FALSE(sentKey(apiKey)) << apiKey.paths().join(", ").toStdString();
  EXPECT_FALSE(sentCredentials(otherWebServer)) << otherWebServer.paths().join(", ").toStdString();
  EXPECT_FALSE(sentCredentials(basic)) << basic.paths().join(", ").toStdString();
  EXPECT_EQ(otherWebServer.requests.size(), 2);
  EXPECT_EQ(basic.requests.size(), 2);
}

QString httpService(const QString& instance, const QString& host, const QString& address) {
  return QStringLiteral("_http._tcp.local.|%1|%2|%3|80|path=/").arg(instance, host, address);
}

// The printer protects its info page, as shipped.
TEST_F(Sweeps, PrusaMdnsIdentifiesAnnouncedPrinterThroughItsSrvHost) {
  fake_prusalink::FakePrusaLink printer(prusaAt("198.18.1.40", fake_prusalink::Auth::digest));
  fake_prusalink::FakePrusaLink router(prusaAt("198.18.1.41", fake_prusalink::Auth::none));
  router.info = Json{{"name", "router"}, {"model", "AX3000"}};
  PeerProcess::Options peer;
  peer.program = QStringLiteral("ip");
  // The printer announced twice (under two names); a web server that is no printer.
  peer.arguments = netns::Lab::execIn(
      *lan, {"/usr/bin/python3", scannerPeersDir + "mdns_responder.py", "--interface", lan->lanAddress,
             httpService("Prusa MK4", "prusa-mk4.local.", "198.18.1.40"),
             httpService("Prusa MK4 (web)", "prusa-mk4.local.", "198.18.1.40"),
             httpService("Router", "router.local.", "198.18.1.41")});
  peer.readyPattern = QStringLiteral("^ready");
  peers.push_back(std::make_unique<PeerProcess>(peer));
  peers.back()->start();

  PrusaMdnsDiscovery::Timings timings;
  timings.listenTime = 2500ms;
  const auto found =
      runTask(PrusaMdnsDiscovery(timings).discover(QStringLiteral("pass-1234"), QStringLiteral("maker")));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].serial, "CZPX4720X004XK12345");
  EXPECT_EQ(found[0].ip, "198.18.1.40");
  EXPECT_FALSE(sentKey(printer));
  // The announced web server that is no PrusaLink was asked, but never with the secret.
  EXPECT_FALSE(router.requests.isEmpty());
  EXPECT_FALSE(sentCredentials(router)) << router.paths().join(", ").toStdString();

  // Without a secret the protected printer is listed all the same, after the full time.
  QElapsedTimer clock;
  clock.start();
  const auto unread = runTask(PrusaMdnsDiscovery(timings).discover(QStringLiteral("  "), QStringLiteral("maker")));
  EXPECT_GE(clock.elapsed(), 2500);
  ASSERT_EQ(unread.size(), 1);
  EXPECT_EQ(unread[0].serial, "prusa-198.18.1.40");
  EXPECT_FALSE(hasKnownSerial(unread[0]));
  EXPECT_TRUE(unread[0].name.startsWith("Prusa MK4")) << unread[0].name.toStdString();

  // Cancellation is noticed only when the listening time is over.
  timings.listenTime = 1000ms;
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  cancellation->cancel();
  clock.restart();
  EXPECT_EQ(failureOf(PrusaMdnsDiscovery(timings).discover(QStringLiteral("key"), QStringLiteral("maker"), cancellation)),
            "Discovery cancelled");
  EXPECT_GE(clock.elapsed(), 1000);
}

// ---------------------------------------------------------------------------------------
// The machine's own addresses, read from the system.

TEST(NetworkUtilsOnLan, OwnAddressesSkipLoopbackAndLinkLocalAndShareTheirNetwork) {
  REQUIRE_TEST_NAMESPACE();
  netns::Lab lab;
  const auto& lan = lab.addLan(QStringLiteral("198.18.1.1/24"), QStringLiteral("198.18.1.254/24"));
  lab.addAppInterfaceAddress(lan, QStringLiteral("198.18.1.9/24"));
  lab.addAppInterfaceAddress(lan, QStringLiteral("169.254.7.7/16"));
  EXPECT_EQ(NetworkUtils::localIPv4Addresses(), (QStringList{"198.18.1.1", "198.18.1.9"}));
  EXPECT_EQ(NetworkUtils::localSubnets(), (QStringList{"198.18.1.0/24"}));
}

}  // namespace
