#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <cstdio>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "platform/main_event_dispatcher.h"
#include "support/real_discovery_guard.h"

namespace {

// Work that a test left running on its own (a helper process still ending, an
// abandoned grab) gets a moment to finish, so the leak check judges real leaks only.
void drainInFlightWork() {
  QDeadlineTimer deadline(std::chrono::seconds(5));
  while (InFlightWork::count() > 0 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  if (InFlightWork::count() > 0) {
    std::fprintf(stderr, "%d piece(s) of detached work still running at exit\n", InFlightWork::count());
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// Every test program runs with a QApplication (widget tests need one) on the bridge's
// event dispatcher; tests drive the event loop themselves through runTask / waitUntil.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The main thread runs on the bridge's own event dispatcher, as in the application.
  MainEventDispatcher::install();
  QApplication app(argc, argv);
  MainEventDispatcher::attachWindowSystem();
  QCoreApplication::setOrganizationName(QStringLiteral("ventrix_bridge_tests"));
  AppLogger::instance().setEchoToStdout(qEnvironmentVariableIsSet("VENTRIX_TEST_LOG"));
  testing_support::guardRealDiscovery();
  const int result = RUN_ALL_TESTS();
  drainInFlightWork();
  releaseSharedNetworkAccess();
  return result;
}
