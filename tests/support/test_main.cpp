#include <QApplication>
#include <gtest/gtest.h>

#include "core/logger.h"

// Every test program runs with a QApplication (widget tests need one); tests drive
// the event loop themselves through runTask / waitUntil.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("ventrix_bridge_tests"));
  AppLogger::instance().setEchoToStdout(qEnvironmentVariableIsSet("VENTRIX_TEST_LOG"));
  return RUN_ALL_TESTS();
}
