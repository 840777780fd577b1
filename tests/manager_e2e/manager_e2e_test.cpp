// The bridge manager end to end: the real manager, sessions, LAN finders and family
// checks, with the cloud double, against fake printers on loopback addresses of this
// program's own network namespace (its only "LAN" is 127.0.9.0/24).

#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "core/json.h"
#include "discovery/loopback_network.h"
#include "discovery/udp_responder.h"
#include "printers/bambu/link/bambu_printer_simulator.h"
#include "printers/printer_family.h"
#include "printers/lan_families.h"
#include "support/e2e_bridge.h"
#include "support/elegoo_cc2_peers.h"
#include "support/fake_centauri_carbon.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusalink.h"
#include "support/mqtt_peers.h"
#include "support/netns_lab.h"
#include "ui/wizard/add_printer_wizard_model.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const QString bambuAddress = QStringLiteral("127.0.9.10");
const QString cc1Address = QStringLiteral("127.0.9.11");
const QString cc2Address = QStringLiteral("127.0.9.12");
const QString klipperAddress = QStringLiteral("127.0.9.13");
const QString prusaAddress = QStringLiteral("127.0.9.14");

const QString bambuSerial = QStringLiteral("01P00C424242424");
const QString bambuCode = QStringLiteral("12345678");

QByteArray sdcpAnswer(const QString& mainboard) {
  const Json attributes = {{"MainboardID", json::str(mainboard)}, {"MachineName", "Centauri Carbon"}};
  return json::bytes(Json{{"Id", "x"}, {"Data", {{"Attributes", attributes}}}});
}
const QByteArray sdcpQuestion = QByteArrayLiteral("M99999");

DiscoveredDevice device(PrinterType brand, const QString& serial, const QString& ip,
                        std::optional<QString> model = std::nullopt,
                        std::optional<ElegooProtocol> protocol = std::nullopt) {
  return DiscoveredDevice{brand, serial, QString(), ip, std::move(model), protocol};
}

// Hears on `listenAddress` and answers every datagram with `reply` sent from
// `replyFrom`: with the wildcard address it answers broadcasts only, for another host.
class UdpAnswerer {
 public:
  UdpAnswerer(const QString& listenAddress, quint16 port, const QString& replyFrom, QByteArray reply)
      : _reply(std::move(reply)) {
    if (!_listen.bind(QHostAddress(listenAddress), port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint) ||
        !_send.bind(QHostAddress(replyFrom), 0)) {
      throw std::runtime_error("UDP answerer cannot bind: " + _listen.errorString().toStdString());
    }
    QObject::connect(&_listen, &QUdpSocket::readyRead, &_listen, [this] {
      while (_listen.hasPendingDatagrams()) {
        const QNetworkDatagram question = _listen.receiveDatagram();
        _send.writeDatagram(_reply, question.senderAddress(), static_cast<quint16>(question.senderPort()));
      }
    });
  }

 private:
  QByteArray _reply;
  QUdpSocket _listen;
  QUdpSocket _send;
};

class ManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString reason = netns::unavailableReason();
    if (!reason.isEmpty()) GTEST_FAIL() << reason.toStdString();
    network = std::make_unique<LoopbackNetwork>(QStringList{QStringLiteral("127.0.9.1")});

    LanFamilyTimings families;
    families.prusa.mdns.listenTime = 300ms;
    families.bambu.connectionTest.settle = 50ms;
    bridge.seams.families = lanPrinterFamilies(families);
    BridgeManagerTimings& t = bridge.seams.timings;
    t.movedWatchInterval = 1h;
    t.bambuListen = 300ms;
    t.elegooListen = 600ms;
    t.subnetStagePause = 1ms;
    t.relocationBambuListen = 300ms;
    t.relocationElegooListen = 400ms;
    t.quickSearchLimit = 5s;
    t.sweepLimit = 10s;
  }

  BridgeManager& manager() { return *bridge.manager; }
  std::optional<PrinterConfig> configOf(const QString& serial) {
    for (const PrinterConfig& p : manager().printers()) {
      if (p.lanSerial == serial) return p;
    }
    return std::nullopt;
  }
  std::optional<PrinterConfig> storedConfigOf(const QString& id) {
    for (const PrinterConfig& p : runTask(bridge.store.loadPrinters())) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }

  std::unique_ptr<LoopbackNetwork> network;
  EndToEndBridge bridge;
};

// One printer of each family found on the LAN and added after its own connection test;
// each refusal is the text the user reads.
TEST_F(ManagerEndToEnd, AddsOnePrinterOfEachFamily) {
  MosquittoBroker bambuBroker({bambuAddress, 8883, true, QStringLiteral("bblp"), bambuCode});
  bambuBroker.start();
  BambuPrinterSimulator::Options simulated;
  simulated.brokerHost = bambuAddress;
  simulated.serial = bambuSerial;
  simulated.password = bambuCode;
  simulated.reportsFun = true;
  BambuPrinterSimulator bambu(simulated);
  bambu.start();
  FakeCentauriCarbon cc1(cc1Address);
  cc1.start();
  FakeCc2Printer::Options cc2Options;
  cc2Options.address = cc2Address;
  Cc2PrinterPeers cc2(cc2Options);
  cc2.start();
  FakeMoonraker klipper(klipperAddress);
  ASSERT_TRUE(klipper.listening()) << klipper.errorString().toStdString();
  fake_prusalink::Options prusaOptions;
  prusaOptions.address = QHostAddress(prusaAddress);
  prusaOptions.auth = fake_prusalink::Auth::digest;
  fake_prusalink::FakePrusaLink prusa(prusaOptions);

  bridge.start({});
  BridgeManager& m = manager();
  const auto add = [&](QString credential, DiscoveredDevice found, std::optional<QString> bambuModel = std::nullopt,
                       std::optional<QString> klipperModel = std::nullopt, QString user = QStringLiteral("maker")) {
    return m.addPrinter(AddPrinterRequest{found, credential, QString(), bambuModel ? bambuModel : klipperModel, user});
  };

  // Refusals, each before anything is stored.
  struct Refusal {
    const char* what;
    QCoro::Task<> attempt;
    QString text;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({"bambu placeholder serial",
                      add(bambuCode, device(PrinterType::bambu, "unknown-" + bambuAddress, bambuAddress)),
                      QStringLiteral("Enter the Bambu serial number from Settings → WLAN → LAN on the printer.")});
  refusals.push_back({"cc2 without its code",
                      add(QString(), device(PrinterType::elegoo, cc2Options.serial, cc2Address,
                                            QStringLiteral("Centauri Carbon 2"), ElegooProtocol::cc2)),
                      QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen.")});
  refusals.push_back({"prusa wrong password",
                      add(QStringLiteral("wrong"), device(PrinterType::prusa, QStringLiteral("CZPX4720X004XK12345"),
                                                          prusaAddress)),
                      QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and "
                                     "username (default: maker), and confirm PrusaLink is enabled under Connect → "
                                     "Settings.")});
  refusals.push_back({"klipper without a model",
                      add(QString(), device(PrinterType::qidi, "qidi-" + klipperAddress, klipperAddress)),
                      QStringLiteral("Pick the printer model first.")});
  for (Refusal& refusal : refusals) {
    EXPECT_EQ(failureOf(std::move(refusal.attempt), 60s), refusal.text) << refusal.what;
  }
  ASSERT_TRUE(m.printers().isEmpty());

  // A Bambu printer whose code is wrong: the family's own reason.
  EXPECT_FALSE(failureOf(add(QStringLiteral("00000000"), device(PrinterType::bambu, bambuSerial, bambuAddress)), 60s)
                   .isEmpty());
  ASSERT_TRUE(m.printers().isEmpty());

  runTask(add(bambuCode, device(PrinterType::bambu, bambuSerial, bambuAddress, QStringLiteral("BL-P001")),
              QStringLiteral("X1C")),
          60s);
  runTask(add(QString(), device(PrinterType::elegoo, QStringLiteral("CC1MAINBOARD0001"), cc1Address,
                                QStringLiteral("Centauri Carbon"), ElegooProtocol::cc1)),
          60s);
  runTask(add(cc2Options.accessCode, device(PrinterType::elegoo, cc2Options.serial, cc2Address,
                                            QStringLiteral("Centauri Carbon 2"), ElegooProtocol::cc2)),
          60s);
  runTask(add(QString(), device(PrinterType::qidi, "qidi-" + klipperAddress, klipperAddress), std::nullopt,
              QStringLiteral("Q1 Pro")),
          60s);
  runTask(add(QString::fromLatin1(prusaOptions.password),
              device(PrinterType::prusa, QStringLiteral("CZPX4720X004XK12345"), prusaAddress,
                     QStringLiteral("MK4")),
              std::nullopt, std::nullopt, QStringLiteral("  ")),
          60s);

  const QList<PrinterConfig> added = m.printers();
  ASSERT_EQ(added.size(), 5);
  const QList<PrinterConfig> stored = runTask(bridge.store.loadPrinters());
  ASSERT_EQ(stored.size(), 5);
  for (const PrinterConfig& p : added) {
    EXPECT_NE(m.sessionFor(p.id), nullptr) << p.lanSerial.toStdString();
    EXPECT_EQ(p.mac, registrationMacFor(p.type, p.lanSerial));
  }
  EXPECT_EQ(added[0].lanSerial, bambuSerial);
  EXPECT_EQ(added[1].elegooProtocol, ElegooProtocol::cc1);
  EXPECT_EQ(added[2].accessCredential, cc2Options.accessCode);
  // The Klipper printer is stored under the serial it told, not the finder's placeholder.
  const PrinterConfig& qidi = added[3];
  EXPECT_FALSE(qidi.lanSerial.isEmpty());
  EXPECT_NE(qidi.lanSerial, "qidi-" + klipperAddress);
  EXPECT_EQ(qidi.model, QStringLiteral("Q1 Pro"));
  EXPECT_EQ(added[4].prusaUsername, QStringLiteral("maker"));
  EXPECT_EQ(added[4].prusaAuthMode, PrusaAuthMode::digest);

  // The same Klipper printer found again under another placeholder is refused.
  EXPECT_EQ(failureOf(add(QString(), device(PrinterType::qidi, QStringLiteral("qidi-x"), klipperAddress),
                          std::nullopt, QStringLiteral("Q1 Pro")),
                      60s),
            QStringLiteral("This printer is already added (%1).").arg(printerLabel(qidi)));

  // The Bambu printer's session links it to the LAN and the cloud.
  EXPECT_FALSE(bridge.waitUntilOnline(added[0].id).isEmpty());
  bridge.stop();
}

// A user adds Prusa printers as shipped (info page protected) and as sometimes set up
// (info open), in API-key and Digest mode, through the wizard's Check IP on the real
// manager: each is found, registered and comes online. A wrong password is reported as
// refused, not as "no printer found"; a host asking for Basic, or a web server that is
// no PrusaLink, is "no printer found". Every request the printers received is recorded:
// no secret travels in clear to anything but an API-key PrusaLink printer.
TEST_F(ManagerEndToEnd, PrusaPrintersAreCheckedAndAddedThroughTheWizard) {
  using fake_prusalink::Auth;
  struct Case {
    const char* name;
    const char* address;
    Auth auth;
    bool openInfo;
    QString typed;                      // what the user types as password / API key
    std::optional<PrusaAuthMode> mode;  // added with this mode; none: not added
    QString message{};                  // the Check IP message when not added
    bool otherServer = false;           // answers 200 with a document that is no PrusaLink's
  };
  const auto noPrinter = [](const char* address) {
    return QStringLiteral("No printer found at %1\n\nConfirm PrusaLink is enabled and the password/username are "
                          "correct.")
        .arg(QString::fromLatin1(address));
  };
  const auto refused = [](const char* address) {
    return QStringLiteral("PrusaLink rejected the credential at %1. Check the password/API key and username "
                          "(default: maker).")
        .arg(QString::fromLatin1(address));
  };
  const QString key = QStringLiteral("key-1234");
  const QString password = QStringLiteral("pass-1234");
  const std::vector<Case> cases = {
      {"api key, info protected", "127.0.9.40", Auth::apiKey, false, key, PrusaAuthMode::apiKey},
      {"api key, info open", "127.0.9.41", Auth::apiKey, true, key, PrusaAuthMode::apiKey},
      {"digest, info protected", "127.0.9.42", Auth::digest, false, password, PrusaAuthMode::digest},
      {"digest, info open", "127.0.9.43", Auth::digest, true, password, PrusaAuthMode::digest},
      {"digest, wrong password", "127.0.9.44", Auth::digest, false, QStringLiteral("nope"), {}, refused("127.0.9.44")},
      {"api key, wrong key", "127.0.9.45", Auth::apiKey, false, QStringLiteral("nope"), {}, refused("127.0.9.45")},
      {"basic only", "127.0.9.46", Auth::basicOnly, false, password, {}, noPrinter("127.0.9.46")},
      {"another web server", "127.0.9.47", Auth::none, false, password, {}, noPrinter("127.0.9.47"), true},
  };
  std::vector<std::unique_ptr<fake_prusalink::FakePrusaLink>> printers;
  for (size_t i = 0; i < cases.size(); ++i) {
    fake_prusalink::Options o;
    o.address = QHostAddress(QString::fromLatin1(cases[i].address));
    o.auth = cases[i].auth;
    o.openInfo = cases[i].openInfo;
    auto printer = std::make_unique<fake_prusalink::FakePrusaLink>(o);
    printer->info["serial"] = QStringLiteral("CZPX4720X004XK0004%1").arg(i).toStdString();
    if (cases[i].otherServer) printer->info = Json{{"name", "router"}, {"model", "AX3000"}};
    printers.push_back(std::move(printer));
  }
  LogCapture log;
  bridge.start({});

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fake_prusalink::FakePrusaLink& printer = *printers[i];
    SCOPED_TRACE(c.name);
    AddPrinterWizardModel wizard(manager());
    QStringList notices;
    QObject::connect(&wizard, &AddPrinterWizardModel::notice, [&](const QString& text) { notices << text; });
    wizard.selectBrand(PrinterType::prusa);
    ASSERT_EQ(wizard.currentStep(), AddPrinterWizardModel::Step::credential);
    wizard.setCredential(c.typed);
    wizard.next();
    ASSERT_EQ(wizard.currentStep(), AddPrinterWizardModel::Step::find);
    wizard.setIp(QString::fromLatin1(c.address));
    runTask(wizard.checkIp(), 60s);
    const QString message = wizard.message().value_or(QString());

    if (c.mode) {
      EXPECT_TRUE(message.startsWith(QStringLiteral("Found ")) && message.endsWith(QStringLiteral(" at %1.").arg(c.address)))
          << message.toStdString();
      ASSERT_TRUE(wizard.canAdvance()) << message.toStdString();
      wizard.next();
      ASSERT_EQ(wizard.currentStep(), AddPrinterWizardModel::Step::confirm);
      ASSERT_TRUE(wizard.canAdd());
      runTask(wizard.addPrinter(false), 60s);
      EXPECT_TRUE(notices.isEmpty()) << notices.join(u'\n').toStdString();
      const std::optional<PrinterConfig> added = configOf(QString::fromStdString(printer.info["serial"].get<std::string>()));
      ASSERT_TRUE(added) << "not added";
      EXPECT_EQ(added->ipAddress, QString::fromLatin1(c.address));
      EXPECT_EQ(added->prusaAuthMode, c.mode);
      EXPECT_FALSE(bridge.waitUntilOnline(added->id).isEmpty()) << "not online and registered";
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_TRUE(wizard.messageIsError());
      EXPECT_FALSE(wizard.canAdvance());
    }

    // The wire: asked without a credential first; a Digest printer never gets its
    // password as a key; nothing else ever gets a key or any authorization.
    ASSERT_FALSE(printer.requests.isEmpty());
    EXPECT_FALSE(printer.requests[0].hasHeader("X-Api-Key") || printer.requests[0].hasHeader("Authorization"));
    EXPECT_FALSE(printer.sawBasicAuthorization);
    for (const auto& r : printer.requests) {
      if (c.auth != Auth::apiKey) { EXPECT_FALSE(r.carriesClearSecret()) << r.method.toStdString() << ' ' << r.target.toStdString(); }
      if (c.auth == Auth::basicOnly || c.otherServer) { EXPECT_FALSE(r.hasHeader("Authorization")); }
    }
    if (c.auth == Auth::basicOnly) { EXPECT_EQ(printer.requests.size(), 1); }
  }
  EXPECT_EQ(manager().printers().size(), 4);
  for (const QString& line : log.lines()) {
    EXPECT_FALSE(line.contains(key) || line.contains(password)) << line.toStdString();
  }
  bridge.stop();
}

// A printer that turned up at another address is found by its serial and moved, a
// stale answer naming a printer's serial where another printer now answers is
// rejected, and discover-and-reconnect reports both.
TEST_F(ManagerEndToEnd, MovedPrintersAreFoundAndStaleAnswersRejected) {
  const QString movedSerial = QStringLiteral("CC1MAINBOARDA");
  const QString staleSerial = QStringLiteral("CC1MAINBOARDB");
  const QString oldAddress = QStringLiteral("127.0.9.21");
  const QString newAddress = QStringLiteral("127.0.9.22");
  const QString staleAddress = QStringLiteral("127.0.9.32");

  // The moved printer answers at its new address; at the stale address another printer
  // answers when asked there, while an old answer on the broadcast still names B.
  UdpResponder moved(newAddress, 3000, sdcpQuestion, {sdcpAnswer(movedSerial)});
  UdpAnswerer staleBroadcast(QStringLiteral("0.0.0.0"), 3000, staleAddress, sdcpAnswer(staleSerial));
  UdpAnswerer otherPrinter(staleAddress, 3000, staleAddress, sdcpAnswer(QStringLiteral("CC1MAINBOARDC")));

  const auto cc1 = [](const QString& serial, const QString& ip) {
    PrinterConfig config;
    config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config.type = PrinterType::elegoo;
    config.elegooProtocol = ElegooProtocol::cc1;
    config.lanSerial = serial;
    config.ipAddress = ip;
    config.model = QStringLiteral("Centauri Carbon");
    config.mac = registrationMacFor(PrinterType::elegoo, serial);
    return config;
  };
  const PrinterConfig a = cc1(movedSerial, oldAddress);
  const PrinterConfig b = cc1(staleSerial, QStringLiteral("127.0.9.31"));

  BridgeManagerTimings& t = bridge.seams.timings;
  t.movedWatchInterval = 100ms;
  t.offlineGrace = 200ms;
  t.relocateCooldown = 300ms;
  LogCapture log;
  bridge.start({a, b});
  BridgeManager& m = manager();
  BridgeSession* before = m.sessionFor(a.id);

  // The watch moves A: saved, session restarted at the new address.
  ASSERT_TRUE(waitUntil([&] { return configOf(movedSerial)->ipAddress == newAddress; }, 30s));
  EXPECT_TRUE(waitUntil([&] { return storedConfigOf(a.id)->ipAddress == newAddress; }));
  // (Named by its cloud serial once the cloud registered it.)
  EXPECT_TRUE(log.contains(QStringLiteral(" moved: %1 → %2 — reconnecting").arg(oldAddress, newAddress)));
  ASSERT_NE(m.sessionFor(a.id), nullptr);
  EXPECT_NE(m.sessionFor(a.id), before);

  // B is not moved to where another printer answers.
  ASSERT_TRUE(waitUntil([&] {
    return log.contains(QStringLiteral(" was reported at %1 but not confirmed there (the printer there reports "
                                       "serial CC1MAINBOARDC)")
                            .arg(staleAddress));
  }, 30s));
  ASSERT_TRUE(waitUntil([&] { return m.searchStatusFor(b.id) == PrinterSearchStatus::notFound; }));
  EXPECT_EQ(configOf(staleSerial)->ipAddress, b.ipAddress);

  // Neither is on the LAN (no Centauri Carbon answers their control port), so
  // discover-and-reconnect retries A in place and cannot confirm B.
  const DiscoverySummary summary = runTask(m.discoverAndReconnect(), 60s);
  const QString labelA = printerLabel(*configOf(movedSerial));
  const QString labelB = printerLabel(*configOf(staleSerial));
  EXPECT_EQ(summary.found, 2);
  EXPECT_TRUE(summary.moved.isEmpty());
  EXPECT_EQ(summary.reconnecting, QStringList{labelA});
  EXPECT_EQ(summary.notFound, QStringList{labelB});
  EXPECT_EQ(summary.message(),
            QStringLiteral("Found 2 printers. Reconnecting %1. Couldn't find %2 — check it's turned on and on the "
                           "same network as this computer.")
                .arg(labelA, labelB));
  EXPECT_FALSE(summary.allGood());
  EXPECT_EQ(configOf(staleSerial)->ipAddress, b.ipAddress);
  bridge.stop();
}

}  // namespace
