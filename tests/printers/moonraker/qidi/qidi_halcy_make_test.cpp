#include <gtest/gtest.h>

#include "printers/moonraker/qidi/qidi_halcy_make.h"

TEST(QidiHalcyMake, ToHalcyName) {
  const struct {
    const char* model;
    const char* make;
  } cases[] = {
      {"qidi q1 pro", "Qidi Q1 Pro"},  // through the normalised test
      {" Qidi Plus 4 ", "Qidi Plus 4"},
      {"X-Smart3", "Qidi X-Smart 3"},
      {"x_plus 3", "Qidi X-Plus 3"},
      {"X-Max 3", "Qidi X-Max 3"},
      {"Max4", "Qidi Max 4"},
      {"Q2C Combo", "Qidi Q2C"},
      {"Q2 Combo", "Qidi Q2C"},  // Q2COMBO contains Q2C
      {"Q2", "Qidi Q2"},
      {"Max 3", "Qidi Q1 Pro"},
      {"", "Qidi Q1 Pro"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QidiHalcyMake::toHalcyName(QString::fromUtf8(c.model)), QString::fromUtf8(c.make))
        << c.model;
  }
  EXPECT_EQ(QidiHalcyMake::toHalcyName(QString()), QStringLiteral("Qidi Q1 Pro"));
}

TEST(QidiHalcyMake, Names) {
  const QStringList& names = QidiHalcyMake::makeNames();
  ASSERT_EQ(names.size(), 8);
  EXPECT_EQ(names.first(), QStringLiteral("Qidi Q1 Pro"));
  for (const QString& name : names) {
    EXPECT_TRUE(QidiHalcyMake::isHalcyMakeName(name));
    EXPECT_EQ(QidiHalcyMake::toHalcyName(name), name);
  }
  EXPECT_TRUE(QidiHalcyMake::isHalcyMakeName(QStringLiteral(" Qidi Q2 ")));
  EXPECT_FALSE(QidiHalcyMake::isHalcyMakeName(QStringLiteral("qidi q2")));
  EXPECT_FALSE(QidiHalcyMake::isHalcyMakeName(QStringLiteral(" ")));
}
