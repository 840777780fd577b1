#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

#include "discovery/loopback_network.h"
#include "support/netns_lab.h"

// A thread back in the namespace the program started in (the machine's own on CI)
// is refused: the tests it would run fail instead of sending anything.
TEST(NamespaceGuard, RefusesAThreadOutsideTheTestNamespace) {
  REQUIRE_TEST_NAMESPACE();
  ASSERT_GE(netns::startingNamespaces().startedFd, 0);
  QString reason;
  std::string failure;
  std::thread thread([&] {
    if (::setns(netns::startingNamespaces().startedFd, CLONE_NEWNET) != 0) {
      failure = std::string("setns: ") + std::strerror(errno);
      return;
    }
    reason = netns::unavailableReason();
  });
  thread.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(reason.contains(QStringLiteral("own network namespace"))) << reason.toStdString();
  EXPECT_TRUE(netns::unavailableReason().isEmpty());
}
