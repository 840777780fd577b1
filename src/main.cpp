#include "main.h"

#include <QApplication>

#include "core/logger.h"

int runBridgeApplication(int argc, char** argv) {
  QApplication app(argc, argv);
  AppLogger::instance().info(QStringLiteral("Ventrix Bridge starting"));
  return 0;
}
