#include <gtest/gtest.h>

#include "core/logger.h"
#include "services/manager_network_fakes.h"

using namespace manager_fakes;

namespace {

const QString oldIp = QStringLiteral("192.168.1.40");
const QString newIp = QStringLiteral("192.168.1.77");

class ManagerRelocation : public ManagerNetworkTest {
 protected:
  PrinterConfig x1 = printer(PrinterType::bambu, QStringLiteral("01P00A000000040"), oldIp);

  void SetUp() override { discovery->subnets = {QStringLiteral("192.168.1.0/24")}; }

  // Lets the watch tick a few times at the current clock time.
  void ticks() { spin(30ms); }
  void advance(std::chrono::seconds by) {
    clock.advance(by);
    ticks();
  }
  int relocations() const { return discovery->count(QStringLiteral("bambuSsdpDiscover 6000")); }
};

}  // namespace

TEST_F(ManagerRelocation, TheWatchWaitsOutTheGraceAndCoolDown) {
  const PrinterConfig online = printer(PrinterType::bambu, QStringLiteral("01P00A000000041"), QStringLiteral("192.168.1.41"));
  start({x1, online}, {x1.id});
  discovery->ssdp.delay = 100ms;

  ticks();
  advance(10s);
  EXPECT_EQ(relocations(), 0);
  EXPECT_EQ(manager->searchStatusFor(x1.id), std::nullopt);

  // 20 s after the first sighting: a full search, shown as searching meanwhile.
  clock.advance(10s);
  ASSERT_TRUE(waitUntil([&] { return manager->searchStatusFor(x1.id) == PrinterSearchStatus::searching; }));
  ASSERT_TRUE(waitUntil([&] { return manager->searchStatusFor(x1.id) == PrinterSearchStatus::notFound; }));
  EXPECT_EQ(relocations(), 1);
  EXPECT_EQ(discovery->count(QStringLiteral("bambuMdnsDiscover 6000")), 1);
  EXPECT_EQ(discovery->count(QStringLiteral("scanBambuSubnet")), 1);
  EXPECT_EQ(discovery->bambuSweepBatches, QList<int>{32});
  // The sweep skips the printers that are on the LAN.
  EXPECT_EQ(discovery->bambuSweepSkips, QList<QSet<QString>>{{QStringLiteral("192.168.1.41")}});
  EXPECT_EQ(relocations(), 1) << "the printer on the LAN is never searched";

  // At most every 30 s, on the watch's grid, and with the quick search only.
  advance(10s);
  advance(10s);
  EXPECT_EQ(relocations(), 1);
  advance(10s);
  ASSERT_TRUE(waitUntil([&] { return relocations() == 2; }));
  spin(150ms);
  EXPECT_EQ(discovery->count(QStringLiteral("scanBambuSubnet")), 1);
  EXPECT_EQ(manager->searchStatusFor(x1.id), PrinterSearchStatus::notFound);

  // Quiet while a discovery runs.
  discovery->probeDelay = 200ms;
  auto probe = manager->discoverAtIp(QStringLiteral("192.168.1.99"), PrinterType::bambu, std::nullopt);
  advance(60s);
  EXPECT_EQ(relocations(), 2);
  runTask(std::move(probe));
}

TEST_F(ManagerRelocation, FoundAtItsOldAddressTheSessionRetriesAtOnce) {
  start({x1}, {x1.id});
  const int connects = lan->connects.value(x1.id);
  // The printer is back where it was; the session's next retry is 15 s away.
  lan->serialAt.insert(oldIp, x1.lanSerial);
  discovery->ssdp.devices = {device(PrinterType::bambu, x1.lanSerial, oldIp)};
  LogCapture log;
  EXPECT_TRUE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(lan->connects.value(x1.id), connects + 1);
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(x1.id).lanConnected; }));
  EXPECT_EQ(manager->searchStatusFor(x1.id), std::nullopt);
  EXPECT_EQ(storedConfigOf(x1.id)->ipAddress, oldIp);
  EXPECT_FALSE(log.contains(QStringLiteral("reconnecting")));
  // Unicast confirmation is asked only of a new address.
  EXPECT_EQ(discovery->count(QStringLiteral("bambuSsdpDiscoverAt")), 0);
}

TEST_F(ManagerRelocation, AMovedPrinterIsConfirmedThenMovedAndReconnected) {
  start({x1}, {x1.id});
  lan->serialAt.insert(newIp, x1.lanSerial);
  discovery->mdns.devices = {device(PrinterType::bambu, x1.lanSerial.toLower(), newIp)};
  discovery->at.insert(newIp, device(PrinterType::bambu, x1.lanSerial, newIp));
  BridgeSession* before = manager->sessionFor(x1.id);
  LogCapture log;

  // The watch finds it on its own, 20 s after it went missing.
  ticks();
  clock.advance(20s);
  ASSERT_TRUE(waitUntil([&] { return configOf(x1.id)->ipAddress == newIp; }));
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(x1.id).lanConnected; }));
  EXPECT_NE(manager->sessionFor(x1.id), before);
  EXPECT_EQ(lan->lastAddress.value(x1.id), newIp);
  EXPECT_EQ(storedConfigOf(x1.id)->ipAddress, newIp);
  EXPECT_EQ(log.count(QStringLiteral("[EVENT] Printer 01P00A000000040 moved: 192.168.1.40 \u2192 192.168.1.77 \u2014 "
                                     "reconnecting")),
            1);
  EXPECT_TRUE(discovery->calls.contains(QStringLiteral("bambuSsdpDiscoverAt 192.168.1.77 3000")));
  EXPECT_EQ(discovery->count(QStringLiteral("scanBambuSubnet")), 0);
  // The outage is over: a later disappearance starts a new one with its own sweep.
  EXPECT_EQ(manager->searchStatusFor(x1.id), std::nullopt);
}

// A finder's answer that names the printer at an address where another printer now
// answers does not move it there.
TEST_F(ManagerRelocation, AStaleAnswerIsRejected) {
  start({x1}, {x1.id});
  discovery->ssdp.devices = {device(PrinterType::bambu, x1.lanSerial, newIp)};
  discovery->at.insert(newIp, device(PrinterType::bambu, QStringLiteral("01P00A000000099"), newIp));
  lan->serialAt.insert(newIp, QStringLiteral("01P00A000000099"));
  LogCapture log;
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(configOf(x1.id)->ipAddress, oldIp);
  EXPECT_EQ(storedConfigOf(x1.id)->ipAddress, oldIp);
  EXPECT_EQ(manager->searchStatusFor(x1.id), PrinterSearchStatus::notFound);
  EXPECT_EQ(log.count(QStringLiteral("[WARN] Re-resolve: 01P00A000000040 was reported at 192.168.1.77 but not "
                                     "confirmed there (the printer there reports serial 01P00A000000099)")),
            1);

  // Where nothing confirms it (a Bambu printer answering only on its ports), neither.
  discovery->at.clear();
  discovery->controlPorts.insert(newIp);
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(configOf(x1.id)->ipAddress, oldIp);
}

TEST_F(ManagerRelocation, EachFamilyIsSearchedWithItsOwnFinders) {
  const PrinterConfig online = printer(PrinterType::bambu, QStringLiteral("01P00A000000041"), QStringLiteral("192.168.1.41"));
  const PrinterConfig cc1 = printer(PrinterType::elegoo, QStringLiteral("F01ABC"), QStringLiteral("192.168.1.42"));
  const PrinterConfig cc2 = printer(PrinterType::elegoo, QStringLiteral("E2SERIAL"), QStringLiteral("192.168.1.43"),
                                    ElegooProtocol::cc2);
  const PrinterConfig digest = printer(PrinterType::prusa, QStringLiteral("CZPX0044"), QStringLiteral("192.168.1.44"));
  PrinterConfig apiKey = printer(PrinterType::prusa, QStringLiteral("CZPX0045"), QStringLiteral("192.168.1.45"));
  apiKey.prusaAuthMode = PrusaAuthMode::apiKey;
  PrinterConfig qidi = printer(PrinterType::qidi, QStringLiteral("QIDIB46"), QStringLiteral("192.168.1.46"));
  qidi.accessCredential = QStringLiteral("apikey");
  start({online, x1, cc1, cc2, digest, apiKey, qidi}, {x1.id, cc1.id, cc2.id, digest.id, apiKey.id, qidi.id});

  struct Case {
    const char* name;
    PrinterConfig printer;
    QStringList calls;
  };
  const QList<Case> cases = {
      {"bambu: SSDP and mDNS, then the subnet sweep", x1,
       {"bambuSsdpDiscover 6000", "bambuMdnsDiscover 6000", "localSubnets", "scanBambuSubnet 192.168.1.0/24"}},
      {"centauri carbon: its UDP finders only", cc1, {"elegooDiscover 4000"}},
      {"centauri carbon 2: the same", cc2, {"elegooDiscover 4000"}},
      {"prusa with digest: mDNS, then the PrusaLink sweep", digest,
       {"prusaMdnsDiscover 12345678 maker digest", "localSubnets",
        "scanPrusaSubnet 192.168.1.0/24 digest 12345678 maker"}},
      {"prusa with an API key: never searched", apiKey, {}},
      {"klipper: its stored address, then the Moonraker sweep", qidi,
       {"moonrakerDiscoverAt 192.168.1.46 qidi key=apikey", "scanMoonrakerSubnets skip=[192.168.1.41]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    discovery->calls.clear();
    EXPECT_FALSE(runTask(manager->searchForPrinter(c.printer.id)));
    EXPECT_EQ(discovery->calls, c.calls);
    EXPECT_EQ(manager->searchStatusFor(c.printer.id), PrinterSearchStatus::notFound);
  }
  EXPECT_FALSE(runTask(manager->searchForPrinter(QStringLiteral("nope"))));

  // Found by the sweeps: the Klipper printer at a new address, confirmed there with its key.
  const QString moved = QStringLiteral("192.168.1.146");
  discovery->moonrakerHosts = {MoonrakerSighting{moved, MoonrakerIdentity{qidi.lanSerial, {}}}};
  discovery->at.insert(moved, device(PrinterType::qidi, qidi.lanSerial, moved));
  lan->serialAt.insert(moved, qidi.lanSerial);
  LogCapture log;
  EXPECT_TRUE(runTask(manager->searchForPrinter(qidi.id)));
  EXPECT_EQ(configOf(qidi.id)->ipAddress, moved);
  EXPECT_TRUE(discovery->calls.contains(QStringLiteral("moonrakerDiscoverAt 192.168.1.146 qidi key=apikey")));
  EXPECT_EQ(log.count(QStringLiteral("[DEBUG] Moonraker sweep: QIDIB46 at 192.168.1.146")), 1);
}

TEST_F(ManagerRelocation, PrintersOfOneFamilyShareTheirFinderRuns) {
  const PrinterConfig p1 = printer(PrinterType::bambu, QStringLiteral("01P00A000000042"), QStringLiteral("192.168.1.42"));
  start({x1, p1}, {x1.id, p1.id});
  discovery->ssdp.delay = 100ms;
  discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].delay = 100ms;
  auto first = manager->searchForPrinter(x1.id);
  auto second = manager->searchForPrinter(p1.id);
  // A second search for a printer already being searched for gives false at once.
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id), 10ms));
  EXPECT_FALSE(runTask(std::move(first)));
  EXPECT_FALSE(runTask(std::move(second)));
  EXPECT_EQ(discovery->ssdp.calls, 1);
  EXPECT_EQ(discovery->mdns.calls, 1);
  EXPECT_EQ(discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].calls, 1);
  // Finished runs are not reused.
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(discovery->ssdp.calls, 2);
}

TEST_F(ManagerRelocation, LimitsAndFailures) {
  timings.quickSearchLimit = 50ms;
  timings.sweepLimit = 50ms;
  const PrinterConfig mk4 = printer(PrinterType::prusa, QStringLiteral("CZPX0044"), QStringLiteral("192.168.1.44"));
  start({x1, mk4}, {x1.id, mk4.id});
  discovery->ssdp.delay = 300ms;
  discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].delay = 300ms;
  LogCapture log;
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")), QStringList{QStringLiteral("Subnet sweep for 01P00A000000040 timed out")});
  EXPECT_EQ(manager->searchStatusFor(x1.id), PrinterSearchStatus::notFound);
  // The searches behind the limits ran on: the next search joins the one in flight.
  EXPECT_FALSE(runTask(manager->searchForPrinter(x1.id)));
  EXPECT_EQ(discovery->ssdp.calls, 1);

  discovery->prusaMdns.failure = QStringLiteral("multicast refused");
  EXPECT_FALSE(runTask(manager->searchForPrinter(mk4.id)));
  EXPECT_EQ(log.count(QStringLiteral("[WARN] Re-resolve failed for CZPX0044: multicast refused")), 1);
  EXPECT_EQ(manager->searchStatusFor(mk4.id), PrinterSearchStatus::notFound);
  spin(300ms);
}

TEST_F(ManagerRelocation, APrinterRemovedWhileItIsSearchedForGetsNoSession) {
  start({x1}, {x1.id});
  discovery->ssdp.delay = 100ms;
  discovery->ssdp.devices = {device(PrinterType::bambu, x1.lanSerial, newIp)};
  discovery->at.insert(newIp, device(PrinterType::bambu, x1.lanSerial, newIp));
  lan->serialAt.insert(newIp, x1.lanSerial);
  auto search = manager->searchForPrinter(x1.id);
  runTask(manager->unbindPrinter(x1.id));
  runTask(std::move(search));
  spin(50ms);
  EXPECT_EQ(manager->sessionFor(x1.id), nullptr);
  EXPECT_TRUE(manager->printers().isEmpty());
  EXPECT_NE(lan->lastAddress.value(x1.id), newIp);
  EXPECT_TRUE(runTask(store.loadPrinters()).isEmpty());
}

TEST_F(ManagerRelocation, DiscoverAndReconnect) {
  const PrinterConfig online = printer(PrinterType::bambu, QStringLiteral("01P00A000000041"), QStringLiteral("192.168.1.41"));
  const PrinterConfig cc1 = printer(PrinterType::elegoo, QStringLiteral("F01ABC"), QStringLiteral("192.168.1.42"));
  PrinterConfig missing = printer(PrinterType::bambu, QStringLiteral("01P00A000000043"), QStringLiteral("192.168.1.43"));
  missing.model = QStringLiteral("Bambu A1");
  missing.cloudSerial = QStringLiteral("BMBU00043");
  PrinterConfig apiKey = printer(PrinterType::prusa, QStringLiteral("CZPX0045"), QStringLiteral("192.168.1.45"));
  apiKey.prusaAuthMode = PrusaAuthMode::apiKey;
  apiKey.model = QStringLiteral("Prusa MK4");
  start({online, x1, cc1, missing, apiKey}, {x1.id, cc1.id, missing.id, apiKey.id});
  discovery->ssdp.devices = {device(PrinterType::bambu, online.lanSerial, online.ipAddress),
                             device(PrinterType::bambu, x1.lanSerial, newIp)};
  discovery->elegoo.devices = {device(PrinterType::elegoo, cc1.lanSerial, cc1.ipAddress)};
  discovery->at.insert(newIp, device(PrinterType::bambu, x1.lanSerial, newIp));
  lan->serialAt.insert(newIp, x1.lanSerial);
  lan->serialAt.insert(cc1.ipAddress, cc1.lanSerial);
  LogCapture log;

  const DiscoverySummary summary = runTask(manager->discoverAndReconnect());
  EXPECT_EQ(summary.found, 3);
  EXPECT_EQ(summary.moved, (QList<QPair<QString, QString>>{{QStringLiteral("Bambu (01P00A000000040)"), newIp}}));
  EXPECT_EQ(summary.reconnecting, QStringList{QStringLiteral("Elegoo (F01ABC)")});
  EXPECT_EQ(summary.notFound,
            (QStringList{QStringLiteral("Bambu A1 (BMBU00043)"), QStringLiteral("Prusa MK4 (CZPX0045)")}));
  EXPECT_FALSE(summary.allGood());
  EXPECT_TRUE(summary.message().endsWith(QStringLiteral("check they're turned on and on the same network as this computer.")));
  EXPECT_EQ(log.count(QStringLiteral("[EVENT] Printer 01P00A000000040 found by Discover Printers: 192.168.1.40 \u2192 "
                                     "192.168.1.77 \u2014 reconnecting")),
            1);
  EXPECT_EQ(storedConfigOf(x1.id)->ipAddress, newIp);
  ASSERT_TRUE(waitUntil([&] {
    return manager->runtimeFor(cc1.id).lanConnected && manager->runtimeFor(x1.id).lanConnected;
  }));
  EXPECT_EQ(manager->searchStatusFor(missing.id), PrinterSearchStatus::notFound);
  // The printers it did not find count as swept: the watch's tries are quick searches.
  discovery->calls.clear();
  ticks();
  clock.advance(20s);
  ASSERT_TRUE(waitUntil([&] { return relocations() == 1; }));
  spin(50ms);
  EXPECT_EQ(discovery->count(QStringLiteral("scanBambuSubnet")), 0);
}

TEST_F(ManagerRelocation, DiscoverAndReconnectWhenAllAreConnected) {
  const PrinterConfig online = printer(PrinterType::bambu, QStringLiteral("01P00A000000041"), QStringLiteral("192.168.1.41"));
  start({online});
  discovery->ssdp.devices = {device(PrinterType::bambu, online.lanSerial, online.ipAddress)};
  discovery->elegoo.devices = {device(PrinterType::elegoo, "F01", "192.168.1.50"),
                               device(PrinterType::elegoo, "F02", "192.168.1.51"),
                               device(PrinterType::elegoo, "F03", "192.168.1.52")};
  const DiscoverySummary summary = runTask(manager->discoverAndReconnect());
  EXPECT_EQ(summary.message(), QStringLiteral("Found 4 printers. All your printers are connected."));
  EXPECT_TRUE(summary.allGood());
}

TEST_F(ManagerRelocation, DiscoverAndReconnectWaitsForRelocationsAndFailsWithItsDiscovery) {
  start({x1}, {x1.id});
  discovery->ssdp.delay = 150ms;
  auto relocation = manager->searchForPrinter(x1.id);
  auto run = manager->discoverAndReconnect();
  spin(60ms);
  EXPECT_FALSE(manager->discovering());
  EXPECT_EQ(discovery->count(QStringLiteral("bambuSsdpDiscover 5000")), 0);
  EXPECT_FALSE(runTask(std::move(relocation)));
  ASSERT_TRUE(waitUntil([&] { return manager->discovering(); }));
  manager->cancelDiscovery();
  EXPECT_THROW(runTask(std::move(run)), DiscoveryCancelledException);
  // Nothing was done to the printers.
  EXPECT_EQ(configOf(x1.id)->ipAddress, oldIp);
}
