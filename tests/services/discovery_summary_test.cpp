#include <gtest/gtest.h>

#include "services/bridge_manager.h"
#include "services/discovery_summary.h"
#include "support/test_support.h"

namespace {

struct SummaryCase {
  const char* name;
  DiscoverySummary summary;
  QString message;
  bool allGood;
};

const QString x1 = QStringLiteral("Bambu Lab X1 Carbon (01P00A000000001)");
const QString cc = QStringLiteral("Elegoo Centauri Carbon (F01ABC)");
const QString mk4 = QStringLiteral("Prusa MK4 (CZPX1234)");

}  // namespace

TEST(DiscoverySummary, MessagesInSingularAndPlural) {
  const QList<SummaryCase> cases = {
      {"nothing found, nothing configured", {0, {}, {}, {}}, QStringLiteral("No printers found on this network."), true},
      {"all connected", {4, {}, {}, {}},
       QStringLiteral("Found 4 printers. All your printers are connected."), true},
      {"one found", {1, {}, {}, {}}, QStringLiteral("Found 1 printer. All your printers are connected."), true},
      {"one missing", {3, {}, {}, {x1}},
       QStringLiteral("Found 3 printers. Couldn't find Bambu Lab X1 Carbon (01P00A000000001) \u2014 check it's turned "
                      "on and on the same network as this computer."),
       false},
      {"two missing, none found", {0, {}, {}, {x1, mk4}},
       QStringLiteral("No printers found on this network. Couldn't find Bambu Lab X1 Carbon (01P00A000000001) or "
                      "Prusa MK4 (CZPX1234) \u2014 check they're turned on and on the same network as this computer."),
       false},
      {"moved, reconnecting and missing, in that order",
       {2, {{cc, QStringLiteral("192.168.1.77")}, {mk4, QStringLiteral("192.168.1.9")}}, {x1, cc}, {}},
       QStringLiteral("Found 2 printers. Reconnected Elegoo Centauri Carbon (F01ABC) at its new address, "
                      "192.168.1.77. Reconnected Prusa MK4 (CZPX1234) at its new address, 192.168.1.9. Reconnecting "
                      "Bambu Lab X1 Carbon (01P00A000000001) and Elegoo Centauri Carbon (F01ABC)."),
       true},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.summary.message().toStdString(), c.message.toStdString());
    EXPECT_EQ(c.summary.allGood(), c.allGood);
  }
}

TEST(BridgeManagerTimings, DefaultsAreTheSpecifiedValues) {
  const BridgeManagerTimings t;
  EXPECT_EQ(t.movedWatchInterval, 10s);
  EXPECT_EQ(t.offlineGrace, 20s);
  EXPECT_EQ(t.relocateCooldown, 30s);
  EXPECT_EQ(t.quickSearchLimit, 30s);
  EXPECT_EQ(t.sweepLimit, 90s);
  EXPECT_EQ(t.relocationPortBatch, 32);
  EXPECT_EQ(t.relocationBambuListen, 6s);
  EXPECT_EQ(t.relocationElegooListen, 4s);
  EXPECT_EQ(t.bambuListen, 5s);
  EXPECT_EQ(t.discoveryPortBatch, 6);
  EXPECT_EQ(t.subnetStagePause, 32ms);
  EXPECT_EQ(t.elegooListen, 5s);
  EXPECT_EQ(t.identifyBambuSsdp, 3s);
  EXPECT_EQ(t.identifyPrusa, 4s);
  EXPECT_EQ(t.probeBambuSsdp, 5s);
  EXPECT_EQ(t.enrichSsdpListen, 5s);
  EXPECT_EQ(t.enrichMdnsListen, 6s);
}
