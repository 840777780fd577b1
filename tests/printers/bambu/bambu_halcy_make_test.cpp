#include <gtest/gtest.h>

#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"

TEST(BambuLanSerial, Shape) {
  const struct {
    const char* text;
    bool isLanSerial;
  } cases[] = {
      {"03W00A2C7701945", true},
      {"  03W00A2C7701945\t", true},        // blanks around are ignored
      {"01P00A123456", true},               // 12 characters
      {"01P00A12345678901234", true},       // 20 characters
      {"01P00A1234567890123X5", false},     // 21 characters
      {"01P00A12345", false},               // 11 characters
      {"BMBU12345678", false},              // cloud id
      {"bmbu1234567890", false},            // cloud id in lower case
      {"VTX000000000001", false},
      {"PRSA00000000001", false},
      {"hx0000000000001", false},
      {"03W00A2C-7701945", false},
      {"03W00A2C 7701945", false},
      {"03W00A2C77019\u00e945", false},     // non-ASCII letter
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BambuMqttProbe::looksLikeBambuLanSerial(QString::fromUtf8(c.text)), c.isLanSerial)
        << c.text;
  }
}

TEST(BambuHalcyMake, ToHalcyName) {
  const struct {
    const char* model;
    const char* make;
  } cases[] = {
      {"C12", "Bambu P1S"},
      {"c13", "Bambu X1 Enterprise"},
      {"BL-P001", "Bambu X1C"},
      {"bl-p002", "Bambu X1"},
      {"N2S", "Bambu A1"},
      {"N6", "Bambu X2D"},
      {"O1C2", "Bambu H2C"},
      {"O1E", "Bambu H2D Pro"},
      {" N7 ", "Bambu P2S"},
      {"Bambu X1", "Bambu X1"},     // already a make name
      {" Bambu H2S ", "Bambu H2S"},
      {"bambu x1", "Bambu X1C"},    // not a make name in that case; contains X1
      {"X1 Carbon", "Bambu X1C"},
      {"X1E", "Bambu X1 Enterprise"},
      {"A1 mini", "Bambu A1 Mini"},
      {"A1", "Bambu A1"},
      {"P1S combo", "Bambu P1S"},
      {"P1", "Bambu P1P"},
      {"P2S", "Bambu P2S"},
      {"X2D", "Bambu X2D"},
      {"H2D Pro", "Bambu H2D Pro"},
      {"H2D", "Bambu H2D"},
      {"H2C", "Bambu H2C"},
      {"Ender 3", "Bambu A1 Mini"},
      {"", "Bambu A1 Mini"},
      {"   ", "Bambu A1 Mini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BambuHalcyMake::toHalcyName(QString::fromUtf8(c.model)), QString::fromUtf8(c.make))
        << c.model;
  }
  EXPECT_EQ(BambuHalcyMake::toHalcyName(QString()), QStringLiteral("Bambu A1 Mini"));
}

TEST(BambuHalcyMake, MakeNamesAndTest) {
  const QStringList& names = BambuHalcyMake::makeNames();
  ASSERT_EQ(names.size(), 13);
  EXPECT_EQ(names.first(), QStringLiteral("Bambu A1 Mini"));
  EXPECT_EQ(names.last(), QStringLiteral("Bambu H2S"));
  for (const QString& name : names) {
    EXPECT_TRUE(BambuHalcyMake::isHalcyMakeName(name)) << name.toStdString();
    EXPECT_EQ(BambuHalcyMake::toHalcyName(name), name);
  }
  EXPECT_TRUE(BambuHalcyMake::isHalcyMakeName(QStringLiteral("  Bambu P1S ")));
  EXPECT_FALSE(BambuHalcyMake::isHalcyMakeName(QStringLiteral("bambu p1s")));
  EXPECT_FALSE(BambuHalcyMake::isHalcyMakeName(QString()));
  EXPECT_FALSE(BambuHalcyMake::isHalcyMakeName(QStringLiteral("  ")));
}
