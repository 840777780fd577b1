#include <gtest/gtest.h>

#include "printers/device_merge.h"
#include "printers/discovered_device_display.h"
#include "lan/discovery_cancellation.h"
#include "support/test_support.h"

namespace {

const QString bambuSerial = QStringLiteral("01P00A391820574");

DiscoveredDevice device(PrinterType brand, QString serial, QString name, QString ip,
                        std::optional<QString> model = std::nullopt,
                        std::optional<ElegooProtocol> protocol = std::nullopt) {
  DiscoveredDevice d;
  d.brand = brand;
  d.serial = std::move(serial);
  d.name = std::move(name);
  d.ip = std::move(ip);
  d.model = std::move(model);
  d.elegooProtocol = protocol;
  return d;
}

struct MergeCase {
  const char* what;
  std::optional<DiscoveredDevice> held;
  DiscoveredDevice incoming;
  // expected fields
  QString serial;
  QString name;
  std::optional<QString> model;
  std::optional<ElegooProtocol> protocol;
};

TEST(DeviceMerge, MergeRules) {
  const QString ip = QStringLiteral("192.168.1.40");
  const QString unknown = QStringLiteral("unknown-192.168.1.40");
  const QString elegooPlaceholder = QStringLiteral("elegoo-192.168.1.40");
  const std::vector<MergeCase> cases = {
      {"nothing held: the new record",
       std::nullopt, device(PrinterType::bambu, unknown, "Bambu printer", ip),
       unknown, "Bambu printer", std::nullopt, std::nullopt},
      {"known held serial beats a new placeholder, unchanged",
       device(PrinterType::bambu, bambuSerial, "Garage", ip, QStringLiteral("C12")),
       device(PrinterType::bambu, unknown, "Bambu printer", ip),
       bambuSerial, "Garage", QStringLiteral("C12"), std::nullopt},
      {"known new serial beats a held placeholder, unchanged",
       device(PrinterType::bambu, unknown, "Garage", ip, QStringLiteral("C12")),
       device(PrinterType::bambu, bambuSerial, "Workshop", ip),
       bambuSerial, "Workshop", std::nullopt, std::nullopt},
      {"two placeholders: older serial, newer name, held model kept",
       device(PrinterType::bambu, unknown, "Garage", ip, QStringLiteral("C12")),
       device(PrinterType::bambu, QStringLiteral("unknown-other"), "Bambu printer", ip),
       unknown, "Bambu printer", QStringLiteral("C12"), std::nullopt},
      {"two known serials: the newer one; an empty new model keeps the held one",
       device(PrinterType::bambu, bambuSerial, "Garage", ip, QStringLiteral("C12")),
       device(PrinterType::bambu, QStringLiteral("01S00C123456789"), "Workshop", ip, QString()),
       QStringLiteral("01S00C123456789"), "Workshop", QStringLiteral("C12"), std::nullopt},
      {"a fallback 'Bambu printer at' name never replaces a real one",
       device(PrinterType::bambu, unknown, "Garage", ip),
       device(PrinterType::bambu, unknown, "Bambu printer at 192.168.1.40", ip),
       unknown, "Garage", std::nullopt, std::nullopt},
      {"both Elegoo placeholders: CC2 fields and protocol win",
       device(PrinterType::elegoo, elegooPlaceholder, "Centauri Carbon", ip,
              QStringLiteral("Centauri Carbon"), ElegooProtocol::cc1),
       device(PrinterType::elegoo, elegooPlaceholder, "Lab CC2", ip,
              QStringLiteral("Centauri Carbon 2"), ElegooProtocol::cc2),
       elegooPlaceholder, "Lab CC2", QStringLiteral("Centauri Carbon 2"), ElegooProtocol::cc2},
      {"a new record without protocol keeps the held protocol",
       device(PrinterType::elegoo, "ABC", "A", ip, std::nullopt, ElegooProtocol::cc1),
       device(PrinterType::elegoo, "ABC", "B", ip),
       "ABC", "B", std::nullopt, ElegooProtocol::cc1},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const DiscoveredDevice merged = mergeDiscoveredDevices(c.held, c.incoming);
    EXPECT_EQ(merged.serial, c.serial);
    EXPECT_EQ(merged.name, c.name);
    EXPECT_EQ(merged.model, c.model);
    EXPECT_EQ(merged.elegooProtocol, c.protocol);
    EXPECT_EQ(merged.ip, ip);
  }
}

TEST(DeviceMerge, PutDiscoveredMergesUnderTheKeyAndKeepsFirstPlace) {
  DiscoveredDeviceMap map;
  putDiscovered(map, device(PrinterType::bambu, bambuSerial, "Garage", "10.0.0.5", QStringLiteral("C12")));
  putDiscovered(map, device(PrinterType::elegoo, "E1", "Carbon", "10.0.0.6"));
  putDiscovered(map, device(PrinterType::bambu, "unknown-10.0.0.5", "Bambu printer", "10.0.0.5"));
  // Same address, other brand: another key.
  putDiscovered(map, device(PrinterType::bambu, "unknown-10.0.0.6", "Bambu printer", "10.0.0.6"));
  ASSERT_EQ(map.size(), 3);
  EXPECT_EQ(map.values()[0].serial, bambuSerial);
  EXPECT_EQ(map.values()[0].name, "Garage");
  EXPECT_EQ(map.values()[1].brand, PrinterType::elegoo);
  EXPECT_EQ(map.values()[2].deviceKey(), "bambu:10.0.0.6");
}

TEST(DeviceMerge, AddressForLanSerial) {
  const QList<DiscoveredDevice> devices = {
      device(PrinterType::elegoo, bambuSerial, "other brand", "10.0.0.1"),
      device(PrinterType::bambu, "unknown-10.0.0.2", "placeholder", "10.0.0.2"),
      device(PrinterType::bambu, bambuSerial, "wanted", "10.0.0.3"),
      device(PrinterType::bambu, bambuSerial, "second match", "10.0.0.4"),
      device(PrinterType::prusa, "prusa-10.0.0.5", "placeholder", "10.0.0.5"),
  };
  struct Case {
    PrinterType brand;
    QString serial;
    std::optional<QString> address;
  };
  const std::vector<Case> cases = {
      {PrinterType::bambu, "  01p00a391820574 \t", QStringLiteral("10.0.0.3")},
      {PrinterType::elegoo, bambuSerial, QStringLiteral("10.0.0.1")},
      {PrinterType::bambu, "unknown-10.0.0.2", std::nullopt},
      {PrinterType::prusa, "PRUSA-10.0.0.5", std::nullopt},
      {PrinterType::bambu, "   ", std::nullopt},
      {PrinterType::qidi, bambuSerial, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial.toStdString());
    EXPECT_EQ(addressForLanSerial(devices, c.brand, c.serial), c.address);
  }
  DiscoveredDeviceMap map;
  for (const auto& d : devices) putDiscovered(map, d);
  EXPECT_EQ(addressForLanSerial(map, PrinterType::bambu, bambuSerial), QStringLiteral("10.0.0.3"));
}

TEST(DeviceDisplay, DisplaySerial) {
  struct Case {
    PrinterType brand;
    QString serial;
    QString shown;
  };
  const std::vector<Case> cases = {
      {PrinterType::elegoo, "CC2A78F00000000", "CC2A78F"},
      {PrinterType::elegoo, "F01A000", "F01A000"},
      {PrinterType::elegoo, "0000", "0000"},
      {PrinterType::elegoo, "A0000B0000", "A0000B"},
      {PrinterType::bambu, "01P00A391820000", "01P00A391820000"},
      {PrinterType::elegoo, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(displaySerial(c.brand, c.serial), c.shown) << c.serial.toStdString();
}

TEST(DeviceDisplay, ListTitlesAndSubtitles) {
  const QString ip = QStringLiteral("192.168.1.40");
  struct Case {
    DiscoveredDevice device;
    QString title;
  };
  const std::vector<Case> titles = {
      {device(PrinterType::snapmaker, "S1", "u1-lab", ip), "Snapmaker U1 (u1-lab)"},
      {device(PrinterType::qidi, "Q1", "  ", ip), "QIDI printer"},
      {device(PrinterType::qidi, "Q1", " q1 ", ip), "QIDI printer (q1)"},
      {device(PrinterType::prusa, "P1", "", ip), "Prusa"},
      {device(PrinterType::prusa, "P1", "", ip, QStringLiteral("  ")), "Prusa"},
      {device(PrinterType::prusa, "P1", "", ip, QStringLiteral("MK4")), "Prusa MK4"},
      {device(PrinterType::elegoo, "E1", "", ip, std::nullopt, ElegooProtocol::moonraker),
       "Elegoo Neptune 4 series"},
      {device(PrinterType::elegoo, "E1", "n4", ip, QStringLiteral("Neptune 4 Pro"), ElegooProtocol::moonraker),
       "Elegoo Neptune 4 series (n4)"},
      {device(PrinterType::elegoo, "E1", "", ip, QStringLiteral(" Centauri Carbon 2 "), ElegooProtocol::cc2),
       "Elegoo Centauri Carbon 2"},
      {device(PrinterType::bambu, bambuSerial, "", ip, QStringLiteral("C12")), "Bambu P1S"},
      {device(PrinterType::bambu, bambuSerial, "", ip), "Bambu A1 Mini"},
  };
  for (const Case& c : titles) EXPECT_EQ(discoveredListTitle(c.device), c.title);

  EXPECT_EQ(discoveredListSubtitle(device(PrinterType::elegoo, "ABC", "", ip)), "192.168.1.40 • ABC");
  EXPECT_EQ(discoveredListSubtitle(device(PrinterType::elegoo, "CC2A78F00000000", "", ip)),
            "192.168.1.40 • CC2A78F");
  EXPECT_EQ(discoveredListSubtitle(device(PrinterType::elegoo, "elegoo-192.168.1.40", "", ip)),
            "192.168.1.40 • serial not found yet");
  EXPECT_EQ(discoveredListSubtitle(device(PrinterType::bambu, "NOTASERIAL", "", ip)),
            "192.168.1.40 • serial not found yet");
}

TEST(DiscoveryCancellation, CancelIsOneWayAndRaisesEveryTime) {
  auto cancellation = std::make_shared<DiscoveryCancellation>();
  EXPECT_NO_THROW(throwIfCancelled(cancellation));
  EXPECT_NO_THROW(throwIfCancelled(nullptr));
  cancellation->cancel();
  cancellation->cancel();
  EXPECT_TRUE(cancellation->cancelled());
  for (int i = 0; i < 2; ++i) {
    try {
      cancellation->throwIfCancelled();
      ADD_FAILURE() << "not raised";
    } catch (const DiscoveryCancelledException& e) {
      EXPECT_STREQ(e.what(), "Discovery cancelled");
    }
  }
}

}  // namespace
