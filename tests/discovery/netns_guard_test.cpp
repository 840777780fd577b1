#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

#include "discovery/loopback_network.h"
#include "support/netns_lab.h"

// A test body run by a thread back in the namespace the program started in (the
// machine's own on CI) fails at its guard and never reaches the code that would send.
TEST(NamespaceGuard, FailsATestThatWouldSendFromOutsideTheTestNamespace) {
  REQUIRE_TEST_NAMESPACE();
  ASSERT_GE(netns::startingNamespaces().startedFd, 0);
  std::string failure;
  bool reachedSend = false;
  ::testing::TestPartResultArray results;
  std::thread thread([&] {
    if (::setns(netns::startingNamespaces().startedFd, CLONE_NEWNET) != 0) {
      failure = std::string("setns: ") + std::strerror(errno);
      return;
    }
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    [&] {
      REQUIRE_TEST_NAMESPACE();
      reachedSend = true;
    }();
  });
  thread.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_FALSE(reachedSend);
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).fatally_failed());
  EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr("own network namespace"));
  // This thread, still in the private namespace, passes the same guard.
  EXPECT_TRUE(netns::unavailableReason().isEmpty());
}
