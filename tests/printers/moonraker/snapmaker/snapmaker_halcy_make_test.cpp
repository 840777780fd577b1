#include <gtest/gtest.h>

#include "printers/moonraker/snapmaker/snapmaker_halcy_make.h"

TEST(SnapmakerHalcyMake, OnlyTheU1) {
  EXPECT_EQ(SnapmakerHalcyMake::makeNames(), QStringList{QStringLiteral("Snapmaker U1")});
  for (const QString& model : {QString(), QStringLiteral(" "), QStringLiteral(" Snapmaker U1 "),
                               QStringLiteral("J1")}) {
    EXPECT_EQ(SnapmakerHalcyMake::toHalcyName(model), QStringLiteral("Snapmaker U1"));
  }
  EXPECT_TRUE(SnapmakerHalcyMake::isHalcyMakeName(QStringLiteral(" Snapmaker U1 ")));
  EXPECT_FALSE(SnapmakerHalcyMake::isHalcyMakeName(QStringLiteral("snapmaker u1")));
  EXPECT_FALSE(SnapmakerHalcyMake::isHalcyMakeName(QString()));
}
