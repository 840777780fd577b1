#include <gtest/gtest.h>

#include "printers/bambu/bambu_mdns.h"
#include "printers/bambu/bambu_ssdp.h"
#include "printers/prusa/prusa_mdns.h"
#include "lan/subnet_scanner.h"
#include "lan/udp_probe.h"

namespace {

using namespace std::chrono;

// Tests shrink these; the running bridge must keep the real ones.
TEST(DiscoveryTimings, DefaultsAreTheRealOnes) {
  const UdpProbeTimings udp;
  EXPECT_EQ(udp.tick, 100ms);
  EXPECT_EQ(udp.resendInterval, 1s);
  EXPECT_EQ(udp.unicastLimit, 3s);
  EXPECT_EQ(udp.unicastGap, 750ms);
  EXPECT_EQ(udp.unicastSends, 3);

  const BambuSsdpTimings ssdp;
  EXPECT_EQ(ssdp.tick, 100ms);
  EXPECT_EQ(ssdp.resendInterval, 3s);
  EXPECT_EQ(ssdp.unicastGap, 120ms);
  EXPECT_EQ(ssdp.unicastSends, 4);

  EXPECT_EQ(MdnsClientTimings().lookupTimeout, 5s);
  EXPECT_EQ(BambuMdnsTimings().lookupAtIpLimit, 5s);
  const PrusaMdnsTimings prusa;
  EXPECT_EQ(prusa.listenTime, 4s);
  EXPECT_EQ(prusa.identifyTimeout, 2s);

  const SubnetScannerTimings scan;
  EXPECT_EQ(scan.batchPause, 16ms);
  EXPECT_EQ(scan.bambuPortTimeout, 400ms);
  EXPECT_EQ(scan.bambuSsdpQuery, 800ms);
  EXPECT_EQ(scan.moonrakerPortTimeout, 400ms);
  EXPECT_EQ(scan.moonrakerBatch, 32);
  EXPECT_EQ(scan.prusaBatch, 32);
  EXPECT_EQ(scan.prusaTimeout, 2s);
  EXPECT_EQ(scan.singlePortTimeout, 2s);
  EXPECT_EQ(scan.singleSsdpQuery, 5s);
  EXPECT_EQ(scan.singlePrusaTimeout, 3s);
  EXPECT_EQ(scan.controlPortTimeout, 2s);
}

}  // namespace
