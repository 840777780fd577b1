#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "core/printer_mac.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_link_credentials.h"

namespace {

PrinterConfig bareConfig(PrinterType type = PrinterType::bambu) {
  PrinterConfig c;
  c.id = QStringLiteral("3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b");
  c.type = type;
  c.lanSerial = QStringLiteral("03W00A2C7701945");
  c.ipAddress = QStringLiteral("192.168.1.40");
  c.accessCredential = QStringLiteral("12345678");
  return c;
}

}  // namespace

TEST(PrinterConfig, DisplayModelLabelAndMake) {
  PrinterConfig bambu = bareConfig();
  EXPECT_EQ(displayModel(bambu), QStringLiteral("Bambu"));
  EXPECT_EQ(halcyPrinterMake(bambu), QStringLiteral("Bambu A1 Mini"));
  EXPECT_EQ(printerLabel(bambu), QStringLiteral("Bambu (03W00A2C7701945)"));
  bambu.model = QStringLiteral("C12");
  bambu.cloudSerial = QStringLiteral("VTX0042");
  EXPECT_EQ(displayModel(bambu), QStringLiteral("Bambu P1S"));
  EXPECT_EQ(printerLabel(bambu), QStringLiteral("Bambu P1S (VTX0042)"));
  EXPECT_EQ(bambu.mfg(), QStringLiteral("bambu"));

  const struct {
    PrinterType type;
    const char* family;
    const char* defaultMake;
  } families[] = {
      {PrinterType::bambu, "Bambu", "Bambu A1 Mini"},
      {PrinterType::prusa, "Prusa", "Prusa MK4"},
      {PrinterType::elegoo, "Elegoo", "Elegoo Centauri Carbon"},
      {PrinterType::qidi, "QIDI", "Qidi Q1 Pro"},
      {PrinterType::snapmaker, "Snapmaker", "Snapmaker U1"},
  };
  for (const auto& f : families) {
    PrinterConfig c = bareConfig(f.type);
    EXPECT_EQ(displayModel(c), QString::fromUtf8(f.family));
    EXPECT_EQ(halcyPrinterMake(c), QString::fromUtf8(f.defaultMake));
    c.model = QString();
    EXPECT_EQ(displayModel(c), QString::fromUtf8(f.family));
  }

  PrinterConfig elegoo = bareConfig(PrinterType::elegoo);
  elegoo.elegooProtocol = ElegooProtocol::cc2;
  EXPECT_EQ(halcyPrinterMake(elegoo), QStringLiteral("Elegoo Centauri Carbon 2"));
  elegoo.model = QStringLiteral("something else");
  EXPECT_EQ(displayModel(elegoo), QStringLiteral("Elegoo Centauri Carbon 2"));
}

TEST(PrinterConfig, ModelSubtitle) {
  PrinterConfig c = bareConfig();
  c.model = QStringLiteral("Bambu X1C");
  c.cloudSerial = QStringLiteral("VTX0042");
  const struct {
    std::optional<QString> name;
    std::optional<QString> subtitle;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {QStringLiteral("  "), std::nullopt},
      {QStringLiteral(" Garage "), QStringLiteral("Garage")},
      {QStringLiteral("03w00a2c7701945"), std::nullopt},  // the serial in another case
      {QStringLiteral("vtx0042 "), std::nullopt},
      {QStringLiteral("bambu x1c"), std::nullopt},
  };
  for (const auto& k : cases) {
    c.name = k.name;
    EXPECT_EQ(modelSubtitle(c), k.subtitle) << k.name.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(PrinterConfig, PrusaCredentials) {
  PrinterConfig c = bareConfig(PrinterType::prusa);
  PrusaLinkCredentials creds = prusaCredentials(c);
  EXPECT_EQ(creds.secret, QStringLiteral("12345678"));
  EXPECT_EQ(creds.username, QStringLiteral("maker"));
  EXPECT_EQ(creds.mode, std::nullopt);
  c.prusaUsername = QStringLiteral("admin");
  c.prusaAuthMode = PrusaAuthMode::apiKey;
  creds = prusaCredentials(c);
  EXPECT_EQ(creds.username, QStringLiteral("admin"));
  EXPECT_EQ(creds.mode, PrusaAuthMode::apiKey);
  EXPECT_EQ(creds.copyWith(PrusaAuthMode::digest).mode, PrusaAuthMode::digest);
}

TEST(RegistrationMac, FromSerialAndFromStableId) {
  // Bambu and Prusa cut the serial's last ten characters into pairs, case kept.
  EXPECT_EQ(registrationMacFor(PrinterType::bambu, QStringLiteral("01P09A123BC4567")),
            QStringLiteral("HC:A1:23:BC:45:67"));
  EXPECT_EQ(registrationMacFor(PrinterType::prusa, QStringLiteral("a123bc4567")),
            QStringLiteral("HC:a1:23:bc:45:67"));
  // MD5("ABC") = 902fbdd2b1df0c4f70b4a5d23525e932.
  EXPECT_EQ(PrinterMac::fromStableId(QStringLiteral("ABC")), QStringLiteral("HC:90:2f:bd:d2:b1"));
  for (PrinterType type : {PrinterType::elegoo, PrinterType::qidi, PrinterType::snapmaker}) {
    EXPECT_EQ(registrationMacFor(type, QStringLiteral("ABC")), QStringLiteral("HC:90:2f:bd:d2:b1"));
  }
  // Whatever the address, the same Elegoo serial gives the same MAC.
  PrinterConfig a = bareConfig(PrinterType::elegoo);
  PrinterConfig b = a;
  b.ipAddress = QStringLiteral("10.0.0.7");
  EXPECT_EQ(registrationMac(a), registrationMac(b));

  // Serials too short to cut still give a well-formed, stable, distinct MAC.
  static const QRegularExpression shape(QStringLiteral("^HC(:[0-9A-Za-z]{2}){5}$"));
  QSet<QString> macs;
  for (const char* serial : {"", "A", "123456789", "12345678"}) {
    const QString mac = registrationMacFor(PrinterType::bambu, QString::fromLatin1(serial));
    EXPECT_TRUE(shape.match(mac).hasMatch()) << serial << " -> " << mac.toStdString();
    EXPECT_EQ(mac, registrationMacFor(PrinterType::prusa, QString::fromLatin1(serial)));
    macs.insert(mac);
  }
  EXPECT_EQ(macs.size(), 4);
}

TEST(DiscoveredDevice, KnownSerial) {
  const struct {
    PrinterType brand;
    const char* serial;
    bool known;
  } cases[] = {
      {PrinterType::bambu, "03W00A2C7701945", true},
      {PrinterType::bambu, "BMBU12345678", false},
      {PrinterType::bambu, "unknown-192.168.1.4", false},
      {PrinterType::prusa, "", false},
      {PrinterType::prusa, "prusa-192.168.1.4", false},
      {PrinterType::prusa, "CZPX4720X004XK12345", true},
      {PrinterType::elegoo, "elegoo-192.168.1.4", false},
      {PrinterType::elegoo, "qidi-1", true},
      {PrinterType::qidi, "qidi-192.168.1.4", false},
      {PrinterType::snapmaker, "snapmaker-192.168.1.4", false},
      {PrinterType::snapmaker, "unknown-x", false},
      {PrinterType::snapmaker, "U1-0042", true},
  };
  for (const auto& c : cases) {
    DiscoveredDevice d;
    d.brand = c.brand;
    d.serial = QString::fromLatin1(c.serial);
    EXPECT_EQ(hasKnownSerial(d), c.known) << valueName(c.brand).toStdString() << " " << c.serial;
  }
}

TEST(DiscoveredDevice, Json) {
  DiscoveredDevice prusa{PrinterType::prusa, QStringLiteral("prusa-192.168.1.4"), QString(),
                         QStringLiteral("192.168.1.4"), std::nullopt, std::nullopt};
  EXPECT_EQ(discoveredDeviceJson(prusa).dump(),
            R"({"manufacturer":"Prusa","model":null,"ip":"192.168.1.4","serial":null,)"
            R"("connectionState":"discovered"})");

  DiscoveredDevice elegoo{PrinterType::elegoo, QStringLiteral("ABCD1234"), QStringLiteral("Shop CC"),
                          QStringLiteral("192.168.1.5"), QStringLiteral("Centauri Carbon"),
                          ElegooProtocol::cc1};
  EXPECT_EQ(discoveredDeviceJson(elegoo).dump(),
            R"({"manufacturer":"Elegoo","model":"Centauri Carbon","ip":"192.168.1.5",)"
            R"("serial":"ABCD1234","name":"Shop CC","protocol":"cc1","connectionState":"discovered"})");

  DiscoveredDevice qidi{PrinterType::qidi, QStringLiteral("QD1"), QStringLiteral("Q1"),
                        QStringLiteral("192.168.1.6"), QStringLiteral("Q1"), std::nullopt};
  const Json q = discoveredDeviceJson(qidi);
  EXPECT_FALSE(q.contains("name"));  // equal to the model
  EXPECT_EQ(q["protocol"], "moonraker");

  DiscoveredDevice bambu{PrinterType::bambu, QStringLiteral("03W00A2C7701945"), QStringLiteral("X1"),
                         QStringLiteral("192.168.1.7"), std::nullopt, std::nullopt};
  EXPECT_FALSE(discoveredDeviceJson(bambu).contains("protocol"));
  EXPECT_EQ(discoveredDeviceJson(bambu)["name"], "X1");
}
