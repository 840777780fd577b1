#include <gtest/gtest.h>

#include <QUuid>

#include "printers/printer_adapter.h"
#include "printers/printer_errors.h"
#include "support/test_support.h"

TEST(PrinterErrors, AccessCodeRejectionsNameTheReturnCode) {
  EXPECT_EQ(ElegooCc2AccessCodeRejected(5).message(), QStringLiteral("Printer rejected the access code (MQTT notAuthorized)"));
  EXPECT_EQ(ElegooCc2AccessCodeRejected(std::nullopt).message(),
            QStringLiteral("Printer rejected the access code (MQTT noneSpecified)"));
  EXPECT_EQ(BambuAccessCodeRejected(4).message(),
            QStringLiteral("Printer rejected the access code (MQTT badUsernameOrPassword)"));
  EXPECT_EQ(BambuAccessCodeRejected(4).returnCode(), 4);
}
