// A manager as the tests build it reaches no network for discovery: the default seams
// find nothing and check nothing, wherever the test runs (on CI, in the machine's own
// network namespace). Every socket the process opens is counted to show it.

#include <atomic>
#include <dlfcn.h>
#include <sys/socket.h>

#include "manager_network_fakes.h"
#include "printers/lan_families.h"
#include "support/real_discovery_guard.h"

namespace {

std::atomic<int> socketsOpened{0};

}  // namespace

// Counts, then hands over to the C library's socket().
extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  static const Socket real = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
  ++socketsOpened;
  return real(domain, type, protocol);
}

namespace {

using namespace manager_fakes;
using namespace testing_support;
using namespace std::chrono_literals;

class ManagerWithDefaultSeams : public ManagerNetworkTest {
 protected:
  // The fixture's seams without its scripted network.
  void startWithDefaults(const QList<PrinterConfig>& printers) {
    runTask(store.savePrinters(printers));
    BridgeManager::Seams s = seams();
    const BridgeManager::Seams defaults;
    s.families = defaults.families;
    manager = std::make_unique<BridgeManager>(store, s);
    runTask(manager->initialize());
  }
};

TEST_F(ManagerWithDefaultSeams, SendsNoDiscoveryTraffic) {
  const BridgeManager::Seams defaults;
  EXPECT_TRUE(defaults.families->isEmpty());

  // Offline from the start (nothing answers in the scripted LAN), so the watch
  // relocates it once the grace is over.
  const PrinterConfig missing = printer(PrinterType::bambu, QStringLiteral("01P00A000000041"),
                                        QStringLiteral("192.168.1.41"));
  const int before = socketsOpened.load();
  startWithDefaults({missing});
  for (int i = 0; i < 8; ++i) {
    clock.advance(10s);
    spin(15ms);
  }
  ASSERT_TRUE(waitUntil([&] { return manager->searchStatusFor(missing.id) == PrinterSearchStatus::notFound; }));

  EXPECT_EQ(runTask(manager->discoverPrinters()), 0);
  EXPECT_EQ(runTask(manager->discoverPrinters(DiscoveryRequest{PrinterType::qidi, std::nullopt, "maker"})), 0);
  EXPECT_TRUE(runTask(manager->discoverAtIp(QStringLiteral("192.168.1.50"), std::nullopt, QStringLiteral("code")))
                  .isEmpty());
  EXPECT_FALSE(runTask(manager->searchForPrinter(missing.id)));
  const DiscoverySummary summary = runTask(manager->discoverAndReconnect());
  EXPECT_EQ(summary.notFound.size(), 1);
  EXPECT_EQ(refusal(manager->addPrinter(addRequest(
                device(PrinterType::bambu, QStringLiteral("01P00A000000042"), QStringLiteral("192.168.1.42")),
                QStringLiteral("87654321")))),
            PrinterFamilies::unavailable());

  EXPECT_EQ(socketsOpened.load(), before) << "a manager built by a test opened a socket";
}

// The real finders refuse before they open anything when the guard says no.
TEST(LanGuard, ARefusalComesBeforeAnySocket) {
  LanGuard::set([] { throw std::runtime_error("refused here"); });
  SystemLocalNetworks local;
  LanBambuNetwork bambu;
  LanElegooNetwork elegoo;
  LanMoonrakerNetwork moonraker;
  LanPrusaNetwork prusa;
  const int before = socketsOpened.load();
  EXPECT_THROW(local.localSubnets(), std::runtime_error);
  EXPECT_EQ(failureOf(elegoo.elegooDiscover(100ms, nullptr)), QStringLiteral("refused here"));
  EXPECT_EQ(failureOf(bambu.scanBambuSubnet(QStringLiteral("192.168.1.0/24"), {}, nullptr, {}, 6)),
            QStringLiteral("refused here"));
  EXPECT_EQ(failureOf(bambu.hasBambuControlPort(QStringLiteral("192.168.1.50"))), QStringLiteral("refused here"));
  EXPECT_EQ(failureOf(moonraker.scanMoonrakerSubnets({}, nullptr, {})), QStringLiteral("refused here"));
  EXPECT_EQ(failureOf(prusa.prusaMdnsDiscover(std::nullopt, QStringLiteral("maker"), nullptr, std::nullopt)),
            QStringLiteral("refused here"));
  EXPECT_EQ(socketsOpened.load(), before);
  guardRealDiscovery();
}

}  // namespace
