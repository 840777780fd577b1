#include <gtest/gtest.h>

#include "printers/lan_families.h"

namespace {

QString familyKey(const PrinterFamilies& families, PrinterType type, std::optional<ElegooProtocol> protocol) {
  const std::shared_ptr<PrinterFamily> family = families.of(type, protocol);
  return family ? family->key() : QStringLiteral("none");
}

QStringList searchedKeys(const PrinterFamilies& families, std::optional<PrinterType> brand) {
  QStringList keys;
  for (const auto& family : families.searchedFor(brand)) keys << family->key();
  return keys;
}

}  // namespace

// The protocol decides the family, not the brand: Elegoo speaks three protocols and
// Moonraker serves three brands.
TEST(PrinterFamilies, EachPrinterHasTheFamilyOfItsProtocol) {
  const PrinterFamiliesPtr families = lanPrinterFamilies();
  struct Case {
    PrinterType type;
    std::optional<ElegooProtocol> protocol;
    const char* family;
  };
  const Case cases[] = {
      {PrinterType::bambu, std::nullopt, "bambu"},
      {PrinterType::prusa, std::nullopt, "prusa"},
      {PrinterType::elegoo, std::nullopt, "elegoo"},
      {PrinterType::elegoo, ElegooProtocol::cc1, "elegoo"},
      {PrinterType::elegoo, ElegooProtocol::cc2, "elegoo"},
      {PrinterType::elegoo, ElegooProtocol::moonraker, "moonraker"},
      {PrinterType::qidi, std::nullopt, "moonraker"},
      {PrinterType::snapmaker, std::nullopt, "moonraker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(valueName(c.type).toStdString() + (c.protocol ? " " + c.protocol->wireText().toStdString() : ""));
    EXPECT_EQ(familyKey(*families, c.type, c.protocol), QString::fromLatin1(c.family));
  }
  EXPECT_EQ(familyKey(PrinterFamilies(), PrinterType::bambu, std::nullopt), QStringLiteral("none"));
}

// A run for every family asks every family but Moonraker (a Klipper sweep only when a
// Klipper brand is chosen), in the table's order.
TEST(PrinterFamilies, ARunAsksTheFamiliesOfItsBrandInTableOrder) {
  const PrinterFamiliesPtr families = lanPrinterFamilies();
  EXPECT_EQ(searchedKeys(*families, std::nullopt), (QStringList{"bambu", "elegoo", "prusa"}));
  EXPECT_EQ(searchedKeys(*families, PrinterType::bambu), QStringList{"bambu"});
  EXPECT_EQ(searchedKeys(*families, PrinterType::elegoo), (QStringList{"elegoo", "moonraker"}));
  EXPECT_EQ(searchedKeys(*families, PrinterType::qidi), QStringList{"moonraker"});
  EXPECT_EQ(searchedKeys(*families, PrinterType::snapmaker), QStringList{"moonraker"});
  EXPECT_EQ(searchedKeys(*families, PrinterType::prusa), QStringList{"prusa"});
}

// Every brand has exactly one guide, in the chooser's order.
TEST(PrinterFamilies, EveryBrandHasOneGuide) {
  QList<PrinterType> brands;
  for (const BrandGuide& guide : brandGuides()) brands << guide.brand;
  EXPECT_EQ(brands, (QList<PrinterType>{PrinterType::bambu, PrinterType::prusa, PrinterType::elegoo, PrinterType::qidi,
                                        PrinterType::snapmaker}));
  for (const PrinterType brand : brands) {
    SCOPED_TRACE(valueName(brand).toStdString());
    const BrandGuide guide = *brandGuide(brand);
    EXPECT_FALSE(guide.dialogTitle.isEmpty());
    EXPECT_FALSE(guide.setupLines.isEmpty());
    ASSERT_TRUE(static_cast<bool>(guide.notFoundAt));
    EXPECT_TRUE(guide.notFoundAt(QStringLiteral("192.168.1.5")).contains(QStringLiteral("192.168.1.5")));
  }
}
