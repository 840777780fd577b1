#include <gtest/gtest.h>

#include "core/ipv4.h"
#include "support/test_support.h"

TEST(StrictIpv4, AcceptsOnlyFourDecimalParts) {
  struct Case {
    const char* text;
    std::optional<QString> canonical;
  };
  const std::vector<Case> cases = {
      {"192.168.1.40", QStringLiteral("192.168.1.40")},
      {" 10.0.0.1\t", QStringLiteral("10.0.0.1")},
      {"0.0.0.0", QStringLiteral("0.0.0.0")},
      {"255.255.255.255", QStringLiteral("255.255.255.255")},
      // Leading zeros are decimal, never octal.
      {"192.168.001.010", QStringLiteral("192.168.1.10")},
      {"192.168.1", std::nullopt},
      {"192.168.1.40.5", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"192.168.1.0400", std::nullopt},
      {"192.168..1", std::nullopt},
      {"192.168.1.", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"3232235777", std::nullopt},
      {"192.168.1.+4", std::nullopt},
      {"192.168.1.-4", std::nullopt},
      {"192.168.1 .4", std::nullopt},
      {"１９２.168.1.4", std::nullopt},  // full-width digits
      {"printer.local", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalIpv4(QString::fromUtf8(c.text)), c.canonical) << c.text;
  }
  EXPECT_EQ(parseIpv4(QStringLiteral("192.168.1.40")), 0xC0A80128u);
}
