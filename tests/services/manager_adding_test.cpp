#include <gtest/gtest.h>

#include "core/logger.h"
#include "services/manager_network_fakes.h"

using namespace manager_fakes;

namespace {

const QString bambuSerial = QStringLiteral("01P00A000000001");

struct AddCase {
  const char* title;
  DiscoveredDevice device;
  QString credential;
  QString typedSerial;
  // The model picked from the Bambu, Klipper or Prusa list (at most one).
  std::optional<QString> bambuModel, moonrakerModel, prusaModel;
  QString user;
  std::function<void(ScriptedChecks&)> script;
  QString refusal;       // empty: the printer is added
  QStringList checks;    // the checks run, in order
  // What is stored on success.
  QString serial{};
  std::optional<QString> model{};
  std::optional<QString> storedName{};
  std::optional<PrusaAuthMode> prusaMode{};
  std::optional<QString> prusaUser{};
};

class ManagerAdding : public ManagerNetworkTest {
 protected:
  PrinterConfig existingBambu = [] {
    PrinterConfig p = printer(PrinterType::bambu, bambuSerial, QStringLiteral("192.168.1.10"));
    p.accessCredential = QStringLiteral("11112222");
    p.name = QStringLiteral("Workshop X1");
    return p;
  }();
  PrinterConfig existingQidi = [] {
    PrinterConfig p = printer(PrinterType::qidi, QStringLiteral("QIDIBOARD7"), QStringLiteral("192.168.1.20"));
    p.model = QStringLiteral("Qidi Q1 Pro");
    return p;
  }();
};

}  // namespace

TEST_F(ManagerAdding, AddPrinterPerFamily) {
  start({existingBambu, existingQidi});
  const QString ip = QStringLiteral("192.168.1.50");
  const auto cc2 = ElegooProtocol::cc2;
  const auto moon = ElegooProtocol::moonraker;
  const MoonrakerConnectionResult identified{std::nullopt, MoonrakerIdentity{QStringLiteral("NEWBOARD9"), {}}};
  const MoonrakerConnectionResult duplicate{std::nullopt, MoonrakerIdentity{QStringLiteral("QIDIBOARD7"), {}}};
  const QString bambuRefused = QStringLiteral("The printer refused the access code.");

  const QList<AddCase> cases = {
      // Bambu Lab.
      {"bambu placeholder without a typed serial", device(PrinterType::bambu, "unknown-" + ip, ip), "87654321", " ",
       {}, {}, {}, {}, {},
       QStringLiteral("Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer."), {}},
      {"bambu cloud id typed", device(PrinterType::bambu, "unknown-" + ip, ip), "87654321", "BMBU12345678", {}, {}, {},
       {}, {},
       QStringLiteral("\u201cBMBU12345678\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN \u2192 LAN on the "
                      "printer \u2014 not the Halcy Cloud id (BMBU\u2026)."),
       {}},
      {"bambu refused with another printer's code", device(PrinterType::bambu, "01P00A000000002", ip), " 11112222 ",
       "", {}, {}, {}, {}, [&](ScriptedChecks& c) { c.bambuReason = bambuRefused; },
       QStringLiteral("That is the access code already saved for the printer at 192.168.1.10 (Workshop X1). Each Bambu "
                      "printer has its own code \u2014 read it on the printer at the IP you are adding (Settings "
                      "\u2192 Network / WLAN)."),
       {"bambu  11112222  192.168.1.50 01P00A000000002 devMode=true"}},
      {"bambu refused with its own code", device(PrinterType::bambu, "01P00A000000002", ip), "99990000", "", {}, {},
       {}, {}, [&](ScriptedChecks& c) { c.bambuReason = bambuRefused; }, bambuRefused,
       {"bambu 99990000 192.168.1.50 01P00A000000002 devMode=true"}},
      {"bambu typed serial and chosen model", device(PrinterType::bambu, "unknown-" + ip, ip, {}, " Garage "),
       "99990000", " 01S00C000000003 ", QStringLiteral(" Bambu P1S "), {}, {}, {}, {}, {},
       {"bambu 99990000 192.168.1.50 01S00C000000003 devMode=true"}, "01S00C000000003", QStringLiteral("Bambu P1S"),
       QStringLiteral("Garage")},
      {"bambu model from the device", device(PrinterType::bambu, "01P00A000000004", "192.168.1.51", "C11"),
       "99990000", "", QStringLiteral("  "), {}, {}, {}, {}, {},
       {"bambu 99990000 192.168.1.51 01P00A000000004 devMode=true"}, "01P00A000000004",
       QStringLiteral("Bambu P1P")},
      // Elegoo over SDCP and the Centauri Carbon 2.
      {"cc1 without a MainboardID", device(PrinterType::elegoo, "elegoo-" + ip, ip), "", "", {}, {}, {}, {}, {},
       QStringLiteral("Could not read the printer's MainboardID. Re-run discovery, or check the printer is reachable "
                      "at 192.168.1.50."),
       {}},
      {"cc1 refused", device(PrinterType::elegoo, "F01ABC", ip), "", "", {}, {}, {}, {},
       [](ScriptedChecks& c) { c.elegooReason = QStringLiteral("The printer closed the control connection before answering."); },
       QStringLiteral("The printer closed the control connection before answering."), {"elegoo 192.168.1.50"}},
      {"cc1 added", device(PrinterType::elegoo, "F01ABC", ip, QStringLiteral("Centauri Carbon")), "", "", {}, {}, {},
       {}, {}, {}, {"elegoo 192.168.1.50"}, "F01ABC", QStringLiteral("Elegoo Centauri Carbon")},
      {"cc2 without a code", device(PrinterType::elegoo, "E2SERIAL", "192.168.1.52", {}, {}, cc2), "  ", "", {}, {},
       {}, {}, {}, QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen."), {}},
      {"cc2 added with the trimmed code", device(PrinterType::elegoo, "E2SERIAL", "192.168.1.52", {}, {}, cc2),
       " 123456 ", "", {}, {}, {}, {}, {}, {}, {"cc2 123456 192.168.1.52 E2SERIAL"}, "E2SERIAL",
       QStringLiteral("Elegoo Centauri Carbon 2")},
      // Klipper printers.
      {"klipper without a model", device(PrinterType::qidi, "qidi-" + ip, ip), "", "", {}, QStringLiteral(" "), {},
       {}, {}, QStringLiteral("Pick the printer model first."), {}},
      {"klipper identify fails", device(PrinterType::qidi, "qidi-" + ip, ip), "key", "", {},
       QStringLiteral("Qidi Q1 Pro"), {}, {},
       [](ScriptedChecks& c) {
         c.moonraker = {QStringLiteral("The printer rejected that API key. Copy it again from the printer's web page "
                                       "(http://192.168.1.50) settings."),
                        std::nullopt};
       },
       QStringLiteral("The printer rejected that API key. Copy it again from the printer's web page "
                      "(http://192.168.1.50) settings."),
       {"moonraker key 192.168.1.50"}},
      {"klipper already added", device(PrinterType::qidi, "qidi-" + ip, ip), "", "", {}, QStringLiteral("Qidi Q1 Pro"),
       {}, {}, [&](ScriptedChecks& c) { c.moonraker = duplicate; },
       QStringLiteral("This printer is already added (Qidi Q1 Pro (QIDIBOARD7))."), {"moonraker  192.168.1.50"}},
      {"klipper serial from its identity", device(PrinterType::elegoo, "elegoo-" + ip, ip, {}, {}, moon), "", "TYPED",
       {}, QStringLiteral(" Elegoo Neptune 4 Pro "), {}, {}, [&](ScriptedChecks& c) { c.moonraker = identified; }, {},
       {"moonraker  192.168.1.50"}, "NEWBOARD9", QStringLiteral("Elegoo Neptune 4 Pro")},
      // PrusaLink.
      {"prusa without a serial", device(PrinterType::prusa, "prusa-" + ip, ip), "pw", "", {}, {}, {}, "maker", {},
       QStringLiteral("Could not read the Prusa serial number. Enter the PrusaLink password/API key and tap Check IP, "
                      "or verify PrusaLink is enabled."),
       {}},
      {"prusa refused", device(PrinterType::prusa, "CZPX0001", ip), "pw", "", {}, {}, {}, " bob ",
       [](ScriptedChecks& c) { c.prusaMode = std::nullopt; },
       QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and username (default: "
                      "maker), and confirm PrusaLink is enabled under Connect \u2192 Settings."),
       {"prusa 192.168.1.50 pw bob"}},
      {"prusa added with an empty user name", device(PrinterType::prusa, "CZPX0002", "192.168.1.53", "MK4S"), "pw", "", {},
       {}, {}, "  ", [](ScriptedChecks& c) { c.prusaMode = PrusaAuthMode::apiKey; }, {},
       {"prusa 192.168.1.53 pw maker"}, "CZPX0002", QStringLiteral("Prusa MK4S"), {}, PrusaAuthMode::apiKey,
       QStringLiteral("maker")},
      {"prusa with a chosen model", device(PrinterType::prusa, "CZPX0003", "192.168.1.54", "MK4S"), "pw", "", {}, {},
       QStringLiteral("Prusa XL"), "bob", {}, {}, {"prusa 192.168.1.54 pw bob"}, "CZPX0003", QStringLiteral("Prusa XL"),
       {}, PrusaAuthMode::digest, QStringLiteral("bob")},
  };

  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.title);
    *checks = ScriptedChecks{};
    if (c.script) c.script(*checks);
    const int before = static_cast<int>(manager->printers().size());
    const std::optional<QString> model = c.bambuModel ? c.bambuModel : c.moonrakerModel ? c.moonrakerModel : c.prusaModel;
    const QString failure = refusal(manager->addPrinter(addRequest(c.device, c.credential, model, c.typedSerial, c.user)));
    EXPECT_EQ(failure.toStdString(), c.refusal.toStdString());
    EXPECT_EQ(checks->calls, c.checks);
    if (!c.refusal.isEmpty()) {
      EXPECT_EQ(manager->printers().size(), before);
      continue;
    }
    ASSERT_EQ(manager->printers().size(), before + 1);
    const PrinterConfig added = manager->printers().last();
    EXPECT_EQ(added.type, c.device.brand);
    EXPECT_EQ(added.lanSerial, c.serial);
    EXPECT_EQ(added.ipAddress, c.device.ip);
    EXPECT_EQ(added.accessCredential, c.credential);
    EXPECT_EQ(added.model, c.model);
    EXPECT_EQ(added.name, c.storedName);
    EXPECT_EQ(added.elegooProtocol, c.device.elegooProtocol);
    EXPECT_EQ(added.prusaAuthMode, c.prusaMode);
    EXPECT_EQ(added.prusaUsername, c.prusaUser);
    EXPECT_EQ(added.mac, registrationMacFor(added.type, added.lanSerial));
    EXPECT_FALSE(added.registered);
    EXPECT_FALSE(added.cloudSerial.has_value());
    EXPECT_FALSE(QUuid::fromString(added.id).isNull());
  }
}

TEST_F(ManagerAdding, AnAddedPrinterIsSavedRememberedAndStarted) {
  start({existingBambu});
  const QString ip = QStringLiteral("192.168.1.52");
  lan->serialAt.insert(ip, QStringLiteral("E2SERIAL"));
  const int before = notified;
  runTask(manager->addPrinter(
      addRequest(device(PrinterType::elegoo, "E2SERIAL", ip, {}, {}, ElegooProtocol::cc2), QStringLiteral("123456"))));
  const PrinterConfig added = manager->printers().last();
  EXPECT_TRUE(storedConfigOf(added.id).has_value());
  EXPECT_EQ(storedConfigOf(added.id)->accessCredential, QStringLiteral("123456"));
  const std::optional<SavedLanCredential> remembered = runTask(manager->savedLanCredentialFor(ip, std::nullopt));
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(remembered->lanSerial, QStringLiteral("E2SERIAL"));
  EXPECT_EQ(remembered->accessCode, QStringLiteral("123456"));
  ASSERT_NE(manager->sessionFor(added.id), nullptr);
  EXPECT_TRUE(manager->runtimeFor(added.id).lanConnected);
  EXPECT_GT(notified, before);
}

TEST_F(ManagerAdding, UpdateAccessCode) {
  PrinterConfig cc2 = printer(PrinterType::elegoo, QStringLiteral("E2SERIAL"), QStringLiteral("192.168.1.30"),
                              ElegooProtocol::cc2);
  PrinterConfig neptune = printer(PrinterType::elegoo, QStringLiteral("NEPBOARD1"), QStringLiteral("192.168.1.31"),
                                  ElegooProtocol::moonraker);
  PrinterConfig mk4 = printer(PrinterType::prusa, QStringLiteral("CZPX0009"), QStringLiteral("192.168.1.32"));
  PrinterConfig x1 = existingBambu;
  PrinterConfig p1 = printer(PrinterType::bambu, QStringLiteral("01P00A000000005"), QStringLiteral("192.168.1.33"));
  p1.cloudSerial = QStringLiteral("BMBU00005");
  start({x1, p1, cc2, neptune, mk4});
  const MoonrakerConnectionResult otherBoard{std::nullopt, MoonrakerIdentity{QStringLiteral("OTHER"), {}}};
  const MoonrakerConnectionResult sameBoard{std::nullopt, MoonrakerIdentity{QStringLiteral("NEPBOARD1"), {}}};

  struct Case {
    const char* name;
    QString id;
    QString code;
    std::function<void(ScriptedChecks&)> script;
    QString refusal;
    QStringList checks;
  };
  const QList<Case> cases = {
      {"unknown printer", QStringLiteral("nope"), "1", {}, QStringLiteral("Printer not found."), {}},
      {"blank code", p1.id, "  ", {}, QStringLiteral("Enter the access code."), {}},
      {"bambu refused", p1.id, "22223333",
       [](ScriptedChecks& c) { c.bambuReason = QStringLiteral("The printer refused the access code."); },
       QStringLiteral("The printer refused the access code."),
       {"bambu 22223333 192.168.1.33 01P00A000000005 devMode=false"}},
      {"bambu refused with the code of another printer", p1.id, " 11112222 ",
       [](ScriptedChecks& c) { c.bambuReason = QStringLiteral("The printer refused the access code."); },
       QStringLiteral("That is the access code already saved for the printer at 192.168.1.10 (Workshop X1). Each Bambu "
                      "printer has its own code \u2014 read it on the printer at the IP you are adding (Settings "
                      "\u2192 Network / WLAN)."),
       {"bambu 11112222 192.168.1.33 01P00A000000005 devMode=false"}},
      {"klipper key of another printer", neptune.id, "key2", [&](ScriptedChecks& c) { c.moonraker = otherBoard; },
       QStringLiteral("The printer at 192.168.1.31 is a different printer."), {"moonraker key2 192.168.1.31"}},
      {"cc2 refused", cc2.id, "654321",
       [](ScriptedChecks& c) {
         c.cc2Reason = QStringLiteral("The printer rejected the access code. Check the code on the printer's LAN Only "
                                      "Mode screen and try again.");
       },
       QStringLiteral("The printer rejected the access code. Check the code on the printer's LAN Only Mode screen and "
                      "try again."),
       {"cc2 654321 192.168.1.30 E2SERIAL"}},
      {"cc2 accepted", cc2.id, " 654321 ", {}, {}, {"cc2 654321 192.168.1.30 E2SERIAL"}},
      {"klipper accepted", neptune.id, "key3", [&](ScriptedChecks& c) { c.moonraker = sameBoard; }, {},
       {"moonraker key3 192.168.1.31"}},
      {"prusa checked by PrusaLink", mk4.id, "newpass", [](ScriptedChecks& c) { c.prusaMode = PrusaAuthMode::apiKey; },
       {}, {"prusa 192.168.1.32 newpass maker"}},
      {"bambu accepted", p1.id, "44445555", {}, {}, {"bambu 44445555 192.168.1.33 01P00A000000005 devMode=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *checks = ScriptedChecks{};
    if (c.script) c.script(*checks);
    const std::optional<PrinterConfig> before = configOf(c.id);
    BridgeSession* oldSession = manager->sessionFor(c.id);
    const int connects = lan->connects.value(c.id);
    LogCapture log;
    EXPECT_EQ(refusal(manager->updateAccessCode(c.id, c.code)).toStdString(), c.refusal.toStdString());
    EXPECT_EQ(checks->calls, c.checks);
    if (!before) continue;
    const PrinterConfig after = *configOf(c.id);
    if (!c.checks.isEmpty()) {
      // Checked or not, the printer runs again with a new session.
      EXPECT_NE(manager->sessionFor(c.id), oldSession);
      EXPECT_GT(lan->connects.value(c.id), connects);
    }
    if (!c.refusal.isEmpty()) {
      EXPECT_EQ(after.accessCredential, before->accessCredential);
      EXPECT_EQ(storedConfigOf(c.id)->accessCredential, before->accessCredential);
      EXPECT_EQ(log.count(QStringLiteral("Access code updated")), 0);
      continue;
    }
    EXPECT_EQ(after.accessCredential, c.code.trimmed());
    EXPECT_EQ(storedConfigOf(c.id)->accessCredential, c.code.trimmed());
    EXPECT_EQ(log.count(QStringLiteral("[EVENT] Access code updated for %1 \u2014 reconnecting")
                            .arg(after.cloudOrLanSerial())),
              1);
    const std::optional<SavedLanCredential> remembered =
        runTask(manager->savedLanCredentialFor(after.ipAddress, after.lanSerial));
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(remembered->accessCode, c.code.trimmed());
  }
  // The mode that PrusaLink accepted with the new secret is kept.
  EXPECT_EQ(configOf(mk4.id)->prusaAuthMode, PrusaAuthMode::apiKey);
  // The Bambu printer's EVENT line named its cloud serial.
}

TEST_F(ManagerAdding, SetPrinterAddress) {
  PrinterConfig cc1 = printer(PrinterType::elegoo, QStringLiteral("F01ABC"), QStringLiteral("192.168.1.40"));
  PrinterConfig x1 = existingBambu;
  start({x1, cc1});

  struct Case {
    const char* name;
    QString id;
    QString address;
    std::function<void(ScriptedDiscovery&)> script;
    QString refusal;
    QString movedTo{};  // empty: not moved
  };
  const QList<Case> cases = {
      {"unknown printer", QStringLiteral("nope"), "192.168.1.9", {}, QStringLiteral("Printer not found.")},
      {"three parts", x1.id, "192.168.1", {}, QStringLiteral("Enter an address like 192.168.1.50.")},
      {"IPv6", x1.id, "fe80::1", {}, QStringLiteral("Enter an address like 192.168.1.50.")},
      {"part above 255", x1.id, "192.168.1.256", {}, QStringLiteral("Enter an address like 192.168.1.50.")},
      {"nothing answers", x1.id, " 192.168.1.60 ", {},
       QStringLiteral("Nothing answered at 192.168.1.60. Check the address on the printer's screen, and that the "
                      "printer is turned on.")},
      {"another elegoo printer, its serial as shown", cc1.id, "192.168.1.61",
       [](ScriptedDiscovery& d) {
         d.at.insert("192.168.1.61", device(PrinterType::elegoo, "F0ABCD00000000", "192.168.1.61"));
       },
       QStringLiteral("The printer at 192.168.1.61 is a different printer (serial F0ABCD).")},
      {"the same elegoo printer, any case", cc1.id, "192.168.1.62",
       [](ScriptedDiscovery& d) { d.at.insert("192.168.1.62", device(PrinterType::elegoo, "f01abc", "192.168.1.62")); },
       {}, "192.168.1.62"},
      {"bambu answering only on its ports", x1.id, "192.168.001.063",
       [](ScriptedDiscovery& d) { d.controlPorts.insert("192.168.1.63"); }, {}, "192.168.1.63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    discovery->calls.clear();
    if (c.script) c.script(*discovery);
    const std::optional<PrinterConfig> before = configOf(c.id);
    LogCapture log;
    EXPECT_EQ(refusal(manager->setPrinterAddress(c.id, c.address)).toStdString(), c.refusal.toStdString());
    if (c.refusal.startsWith(QLatin1String("Enter an address"))) {
      EXPECT_TRUE(discovery->calls.isEmpty()) << discovery->calls.join(u'\n').toStdString();
    }
    if (!before) continue;
    const PrinterConfig after = *configOf(c.id);
    if (c.movedTo.isEmpty()) {
      EXPECT_EQ(after.ipAddress, before->ipAddress);
      continue;
    }
    EXPECT_EQ(after.ipAddress, c.movedTo);
    EXPECT_EQ(storedConfigOf(c.id)->ipAddress, c.movedTo);
    EXPECT_EQ(log.count(QStringLiteral("[EVENT] Printer %1 address set by hand: %2 \u2192 %3 \u2014 reconnecting")
                            .arg(after.lanSerial, before->ipAddress, c.movedTo)),
              1);
    EXPECT_TRUE(waitUntil([&] { return lan->lastAddress.value(c.id) == c.movedTo; }));
  }
  // The Bambu printer was asked by SSDP for 3 s before its ports were tried.
  EXPECT_TRUE(discovery->calls.contains(QStringLiteral("bambuSsdpDiscoverAt 192.168.1.63 3000")));
}

// A PrusaLink printer is asked at the typed address as the user's own (its API key may
// go there), and one that refuses the stored credential says so; the address stays.
TEST_F(ManagerAdding, SetPrinterAddressOfAPrusaPrinter) {
  PrinterConfig mk4 = printer(PrinterType::prusa, QStringLiteral("CZPX0009"), QStringLiteral("192.168.1.32"));
  mk4.accessCredential = QStringLiteral("key-1");
  mk4.prusaAuthMode = PrusaAuthMode::apiKey;
  start({mk4});
  checks->prusaRefusesAt.insert(QStringLiteral("192.168.1.70"));
  EXPECT_EQ(refusal(manager->setPrinterAddress(mk4.id, QStringLiteral("192.168.1.70"))),
            QStringLiteral("PrusaLink rejected the credential at 192.168.1.70. Check the password/API key and "
                           "username (default: maker)."));
  EXPECT_EQ(configOf(mk4.id)->ipAddress, QStringLiteral("192.168.1.32"));
  checks->prusaAt.insert(QStringLiteral("192.168.1.71"),
                         device(PrinterType::prusa, QStringLiteral("CZPX0009"), QStringLiteral("192.168.1.71")));
  EXPECT_EQ(refusal(manager->setPrinterAddress(mk4.id, QStringLiteral("192.168.1.71"))), QString());
  EXPECT_EQ(configOf(mk4.id)->ipAddress, QStringLiteral("192.168.1.71"));
  EXPECT_TRUE(checks->calls.contains(QStringLiteral("prusaDiscoverDevice 192.168.1.71 key-1 maker apiKey 4000 typed")))
      << checks->calls.join(u'\n').toStdString();
}
