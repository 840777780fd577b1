#include <gtest/gtest.h>

#include "printers/prusa/prusa_halcy_make.h"

namespace {
std::optional<QString> none = std::nullopt;
std::optional<QString> some(const char* text) { return QString::fromUtf8(text); }
}  // namespace

TEST(PrusaHalcyMake, ToHalcyName) {
  const struct {
    const char* model;
    const char* make;
  } cases[] = {
      {"1.4.0", "Prusa MK4"},
      {"5.1.0", "Prusa XL"},
      {"7.1.0", "Prusa CORE One"},
      {"9.9.9", "Prusa MK4"},          // a triple not in the table
      {"prusa_core_one", "Prusa CORE One"},
      {"Original Prusa MK3S+", "Prusa Mk3S"},
      {"Prusa MK4S", "Prusa MK4S"},
      {" Prusa Mk2 ", "Prusa Mk2"},
      {"Prusa Core One", "Prusa CORE One"},  // not exact; joined key
      {"prusa mk 3", "Prusa Mk3"},
      {"Prusa MK 4S", "Prusa MK4S"},
      {"PRUSA MINI+", "Prusa Mini"},
      {"xl-mk4 hybrid", "Prusa XL"},   // "xl" before the MK names here
      {"Ender", "Prusa MK4"},
      {"", "Prusa MK4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrusaHalcyMake::toHalcyName(QString::fromUtf8(c.model)), QString::fromUtf8(c.make))
        << c.model;
  }
  EXPECT_EQ(PrusaHalcyMake::toHalcyName(QString()), QStringLiteral("Prusa MK4"));
}

TEST(PrusaHalcyMake, NamesTriplesAndHostNames) {
  ASSERT_EQ(PrusaHalcyMake::makeNames().size(), 8);
  for (const QString& name : PrusaHalcyMake::makeNames()) {
    EXPECT_TRUE(PrusaHalcyMake::isHalcyMakeName(name));
  }
  EXPECT_TRUE(PrusaHalcyMake::isHalcyMakeName(QStringLiteral("  Prusa XL ")));
  EXPECT_FALSE(PrusaHalcyMake::isHalcyMakeName(QStringLiteral("prusa xl")));
  EXPECT_FALSE(PrusaHalcyMake::isHalcyMakeName(QStringLiteral("Prusa MK3")));  // "Mk3"
  EXPECT_FALSE(PrusaHalcyMake::isHalcyMakeName(QString()));

  EXPECT_TRUE(PrusaHalcyMake::looksLikeFirmwareTriple(QStringLiteral(" 1.4.0 ")));
  for (const char* text : {"1.4", "1.4.0.1", "1.a.0", "1..0", "MK4"}) {
    EXPECT_FALSE(PrusaHalcyMake::looksLikeFirmwareTriple(QString::fromUtf8(text))) << text;
  }
  EXPECT_EQ(PrusaHalcyMake::halcyNameForFirmwareTriple(QStringLiteral("2.1.0")), some("Prusa Mini"));
  EXPECT_EQ(PrusaHalcyMake::halcyNameForFirmwareTriple(QStringLiteral("9.9.9")), none);

  const struct {
    const char* host;
    std::optional<QString> make;
  } hosts[] = {
      {"prusa-core_one", some("Prusa CORE One")},
      {"xl-mk4", some("Prusa MK4")},  // "xl" last here, unlike toHalcyName
      {"PrusaMK3S", some("Prusa Mk3S")},
      {"my-mini", some("Prusa Mini")},
      {"xl", some("Prusa XL")},
      {"printer", none},
      {" ", none},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(PrusaHalcyMake::suggestFromHostname(QString::fromUtf8(h.host)), h.make) << h.host;
  }
}

TEST(PrusaHalcyMake, ResolveLanModel) {
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel({{"printer_type", " MK4 "}}), some("MK4"));
  // A version "printer" that is not a triple is skipped.
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel(Json::object(), {{"printer", "MK4"}}), none);
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel({{"printer_type", ""}}, {{"printer", "1.3.5"}}),
            some("1.3.5"));
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel(Json::object(),
                                            {{"printer", "MK4"}, {"original", "Original Prusa MINI"}}),
            some("2.1.0"));
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel(Json::object(), {{"original", "Prusa i3 MK3S"}}),
            some("1.3.5"));
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel(Json::object(), {{"original", "Ender"}}), none);
  // Values of the wrong type count as absent.
  EXPECT_EQ(PrusaHalcyMake::resolveLanModel({{"printer_type", 7}}, Json()), none);
}
