#include <gtest/gtest.h>

#include "printers/elegoo/elegoo_halcy_make.h"

TEST(ElegooProtocol, WireTexts) {
  EXPECT_EQ(ElegooProtocol(ElegooProtocol::cc1).wireText(), QStringLiteral("cc1"));
  EXPECT_EQ(ElegooProtocol(ElegooProtocol::cc2).wireText(), QStringLiteral("cc2"));
  EXPECT_EQ(ElegooProtocol(ElegooProtocol::moonraker).wireText(), QStringLiteral("moonraker"));
  EXPECT_EQ(ElegooProtocol(ElegooProtocol::cc2).toString(), QStringLiteral("ElegooProtocol.cc2"));

  EXPECT_EQ(ElegooProtocol::fromWire(QStringLiteral(" cc2 ")), ElegooProtocol::cc2);
  EXPECT_EQ(ElegooProtocol::fromWire(QStringLiteral("moonraker")), ElegooProtocol::moonraker);
  for (const char* text : {"CC2", "", "  ", "cc3", "elegoo_cc2"}) {
    EXPECT_EQ(ElegooProtocol::fromWire(QString::fromUtf8(text)), std::nullopt) << text;
  }
  EXPECT_EQ(ElegooProtocol::fromWire(QString()), std::nullopt);

  // Stored configurations may hold the older prefixed texts.
  EXPECT_EQ(ElegooProtocol::fromStored(QStringLiteral(" elegoo_cc2 ")), ElegooProtocol::cc2);
  EXPECT_EQ(ElegooProtocol::fromStored(QStringLiteral("elegoo_moonraker")), ElegooProtocol::moonraker);
  EXPECT_EQ(ElegooProtocol::fromStored(QStringLiteral("cc1")), ElegooProtocol::cc1);
  EXPECT_EQ(ElegooProtocol::fromStored(QStringLiteral("elegoo_")), std::nullopt);
  EXPECT_EQ(ElegooProtocol::fromStored(QStringLiteral("ELEGOO_CC1")), std::nullopt);
}

TEST(ElegooHalcyMake, ToHalcyName) {
  using P = std::optional<ElegooProtocol>;
  const struct {
    const char* model;
    P protocol;
    const char* make;
  } cases[] = {
      {"  Elegoo Neptune 4 Pro ", std::nullopt, "Elegoo Neptune 4 Pro"},
      {"elegoo neptune 4 plus", std::nullopt, "Elegoo Neptune 4 Plus"},  // through the key
      {"neptune-4_max", std::nullopt, "Elegoo Neptune 4 Max"},
      {"Neptune 4 Pro Max", std::nullopt, "Elegoo Neptune 4 Max"},       // MAX first
      {"Neptune4", ElegooProtocol::cc2, "Elegoo Neptune 4"},
      {"CC2", std::nullopt, "Elegoo Centauri Carbon 2"},
      {"Centauri Carbon 2", ElegooProtocol::cc1, "Elegoo Centauri Carbon 2"},
      {"centauri_carbon", ElegooProtocol::cc2, "Elegoo Centauri Carbon"},
      {"CC1", ElegooProtocol::moonraker, "Elegoo Centauri Carbon"},
      {"Mars 5", ElegooProtocol::cc2, "Elegoo Centauri Carbon 2"},
      {"Mars 5", ElegooProtocol::moonraker, "Elegoo Neptune 4"},
      {"Mars 5", ElegooProtocol::cc1, "Elegoo Centauri Carbon"},
      {"Mars 5", std::nullopt, "Elegoo Centauri Carbon"},
      {"", ElegooProtocol::cc2, "Elegoo Centauri Carbon 2"},
      {" ", ElegooProtocol::moonraker, "Elegoo Neptune 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElegooHalcyMake::toHalcyName(QString::fromUtf8(c.model), c.protocol),
              QString::fromUtf8(c.make))
        << c.model;
  }
  EXPECT_EQ(ElegooHalcyMake::toHalcyName(QString()), QStringLiteral("Elegoo Centauri Carbon"));
}

TEST(ElegooHalcyMake, NamesAndCamera) {
  ASSERT_EQ(ElegooHalcyMake::makeNames().size(), 6);
  for (const QString& name : ElegooHalcyMake::makeNames()) {
    EXPECT_TRUE(ElegooHalcyMake::isHalcyMakeName(name));
  }
  EXPECT_TRUE(ElegooHalcyMake::isHalcyMakeName(QStringLiteral(" Elegoo Neptune 4 ")));
  EXPECT_FALSE(ElegooHalcyMake::isHalcyMakeName(QStringLiteral("elegoo neptune 4")));
  EXPECT_FALSE(ElegooHalcyMake::isHalcyMakeName(QString()));

  const QString unknown = QStringLiteral("Mars 5");
  EXPECT_TRUE(ElegooHalcyMake::hasCamera(unknown));
  EXPECT_TRUE(ElegooHalcyMake::hasCamera(unknown, ElegooProtocol::cc2));
  EXPECT_FALSE(ElegooHalcyMake::hasCamera(unknown, ElegooProtocol::moonraker));
  EXPECT_FALSE(ElegooHalcyMake::hasCamera(QStringLiteral("Neptune 4 Pro")));
}
