#include <gtest/gtest.h>

#include "core/fnv.h"
#include "support/cloud_client_fixture.h"

namespace {

class RealTimeTest : public CloudClientFixture {};

}  // namespace

// On the product's own timings: an idle printer is reported every 30 s, and the
// announcements follow the authentication after the serial's own delay.
TEST_F(RealTimeTest, IdleCadenceAndAnnouncementsOnTheDefaultTimings) {
  timings = HalcySocketClient::Timings{};
  hubTimings = HalcyCloudHub::Timings{};
  connect();
  const QString serial = *client->serialNumber();
  const qint64 jitter = fnv1a32(serial) % 8000;
  LogCapture log;
  spin(65s);

  const auto events = sentSince(0);
  std::vector<qint64> statusTimes;
  std::map<QString, qint64> firstAt;
  std::map<QString, size_t> firstIndex;  // the sending order; times may tie on a loaded machine
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == u"status") statusTimes.push_back(e.at);
    if (!firstAt.count(e.name)) {
      firstAt[e.name] = e.at;
      firstIndex[e.name] = i;
    }
  }
  ASSERT_EQ(statusTimes.size(), 3u);
  const qint64 t0 = statusTimes[0];
  // Margins allow a loaded machine; the order of the announcements is exact.
  EXPECT_NEAR(statusTimes[1] - t0, 30000, 3000);
  EXPECT_NEAR(statusTimes[2] - t0, 60000, 3000);
  EXPECT_NEAR(firstAt[QStringLiteral("halcyBoxPrinterType")] - t0, 0, 1000);
  // The announcements keep their spacing to the millisecond scale, whatever the
  // serial's delay: seconds-long timers must not drift by their coarse 5 %.
  const qint64 capabilities = firstAt[QStringLiteral("capabilities")];
  const qint64 commands = firstAt[QStringLiteral("customCommandList")];
  const qint64 version = firstAt[QStringLiteral("setVersion")];
  EXPECT_NEAR(capabilities - t0, jitter + 750, 100);
  EXPECT_NEAR(commands - t0, jitter + 1500, 100);
  EXPECT_NEAR(version - t0, jitter + 2000, 100);
  EXPECT_NEAR(commands - capabilities, 750, 100);
  EXPECT_NEAR(version - capabilities, 1250, 100);
  EXPECT_LT(firstIndex[QStringLiteral("capabilities")], firstIndex[QStringLiteral("customCommandList")]);
  EXPECT_LT(firstIndex[QStringLiteral("customCommandList")], firstIndex[QStringLiteral("setVersion")]);
  EXPECT_TRUE(uploaderCalls.contains(QStringLiteral("start true none false")));

  // The unchanged statusUpdate is logged again with each 30 s send.
  EXPECT_EQ(log.count(serial + QStringLiteral(" statusUpdate (30s) status=0")), 2);
}
