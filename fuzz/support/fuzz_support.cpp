#include "support/fuzz_support.h"

#include <QCoreApplication>

#include "core/logger.h"

namespace fuzz {

void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // The log stays in memory (its ring is still exercised) but is not printed.
  AppLogger::instance().setEchoToStdout(false);
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

void drain() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace fuzz
