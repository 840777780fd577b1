// The manager knows no family: a family that exists only in tests, registered alone,
// is searched, added, checked and followed to a new address like a real one.

#include <gtest/gtest.h>

#include "printers/lan_families.h"
#include "services/manager_network_fakes.h"
#include "support/bench_family.h"

using namespace manager_fakes;
using namespace testing_support;

namespace {

class ManagerWithBenchFamily : public ManagerNetworkTest {
 protected:
  std::shared_ptr<BenchFamily> bench = std::make_shared<BenchFamily>();
  BenchFamilyRegistration registration{bench};

  void startWithBench() {
    BridgeManager::Seams s = seams();
    s.families = lanPrinterFamilies();
    manager = std::make_unique<BridgeManager>(store, s);
    testing_support::runTask(manager->initialize());
  }
};

TEST_F(ManagerWithBenchFamily, FindsAddsChecksAndFollowsItsPrinters) {
  const QString ip = QStringLiteral("192.168.1.90");
  const DiscoveredDevice t1 = BenchFamily::printer(QStringLiteral("BENCH01"), ip);
  bench->printers.insert(ip, t1);
  lan->serialAt.insert(ip, t1.serial);
  startWithBench();

  EXPECT_EQ(runTask(manager->discoverPrinters()), 1);
  EXPECT_EQ(manager->discovered(), QList<DiscoveredDevice>{t1});
  EXPECT_EQ(runTask(manager->discoverAtIp(ip, std::nullopt, std::nullopt)), QList<DiscoveredDevice>{t1});

  EXPECT_EQ(refusal(manager->addPrinter(addRequest(t1, QString()))), QStringLiteral("Enter the bench key."));
  EXPECT_TRUE(manager->printers().isEmpty());
  runTask(manager->addPrinter(addRequest(t1, QStringLiteral("k1"))));
  ASSERT_EQ(manager->printers().size(), 1);
  const PrinterConfig added = manager->printers().first();
  EXPECT_EQ(added.type, BenchFamily::brand);
  EXPECT_EQ(added.lanSerial, t1.serial);
  EXPECT_EQ(added.model, QStringLiteral("Bench T1"));
  EXPECT_EQ(added.mac, registrationMacFor(added.type, added.lanSerial));
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(added.id).lanConnected; }));

  runTask(manager->updateAccessCode(added.id, QStringLiteral("k2")));
  EXPECT_TRUE(bench->calls.contains(QStringLiteral("checkAccessCode BENCH01 k2")));
  EXPECT_EQ(storedConfigOf(added.id)->accessCredential, QStringLiteral("k2"));

  // Moved: the family's own search finds it at its new address.
  const QString moved = QStringLiteral("192.168.1.91");
  bench->printers.remove(ip);
  bench->printers.insert(moved, BenchFamily::printer(t1.serial, moved));
  lan->serialAt.remove(ip);
  lan->serialAt.insert(moved, t1.serial);
  EXPECT_TRUE(runTask(manager->searchForPrinter(added.id)));
  EXPECT_EQ(configOf(added.id)->ipAddress, moved);
}

}  // namespace
