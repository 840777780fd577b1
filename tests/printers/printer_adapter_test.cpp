#include <gtest/gtest.h>

#include <QUuid>

#include "printers/printer_adapter.h"
#include "printers/printer_errors.h"
#include "support/test_support.h"

// Until a family's adapter is part of the build, its printers get an adapter whose
// connect fails with a text naming the family.
TEST(CreateAdapter, AFamilyNotBuiltFailsToConnectNamingTheFamily) {
  struct Case {
    PrinterType type;
    std::optional<ElegooProtocol> protocol;
    const char* family;
  };
  const Case cases[] = {
      {PrinterType::prusa, std::nullopt, "Prusa (PrusaLink)"},
      {PrinterType::elegoo, std::nullopt, "Elegoo Centauri Carbon"},
      {PrinterType::elegoo, ElegooProtocol::cc1, "Elegoo Centauri Carbon"},
  };
  for (const Case& c : cases) {
    auto config = std::make_shared<PrinterConfig>();
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = c.type;
    config->elegooProtocol = c.protocol;
    const std::shared_ptr<PrinterAdapter> adapter = createAdapter(config, {});
    ASSERT_TRUE(adapter);
    try {
      runTask(adapter->connect());
      ADD_FAILURE() << c.family << " connected";
    } catch (const PrinterFamilyUnavailable& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.family) +
                                 QStringLiteral(" printers are not supported by this version of the bridge"));
    }
    runTask(adapter->disconnect());
  }
}

TEST(PrinterErrors, AccessCodeRejectionsNameTheReturnCode) {
  EXPECT_EQ(ElegooCc2AccessCodeRejected(5).message(), QStringLiteral("Printer rejected the access code (MQTT notAuthorized)"));
  EXPECT_EQ(ElegooCc2AccessCodeRejected(std::nullopt).message(),
            QStringLiteral("Printer rejected the access code (MQTT noneSpecified)"));
  EXPECT_EQ(BambuAccessCodeRejected(4).message(),
            QStringLiteral("Printer rejected the access code (MQTT badUsernameOrPassword)"));
  EXPECT_EQ(BambuAccessCodeRejected(4).returnCode(), 4);
}
