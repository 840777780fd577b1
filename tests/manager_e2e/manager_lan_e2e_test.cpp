// The bridge manager on a test LAN with one fake printer of each family: printers
// added through the manager reach their own link and the cloud double, and printers
// that change address are found again and reconnect there.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "support/printer_lan.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using e2e::LanPrinter;
using e2e::PrinterLan;

class ManagerOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString reason = netns::unavailableReason();
    if (!reason.isEmpty()) GTEST_FAIL() << reason.toStdString();
    lan = std::make_unique<PrinterLan>();
  }
  void TearDown() override { lan.reset(); }

  // Adds the printer through the manager; its configured id.
  QString add(const LanPrinter& printer) {
    const QString failure = failureOf(printer.addTo(lan->manager()), 60s);
    EXPECT_TRUE(failure.isEmpty()) << printer.family() << ": " << failure.toStdString();
    for (const PrinterConfig& p : lan->manager().printers()) {
      if (p.ipAddress == printer.address()) return p.id;
    }
    ADD_FAILURE() << printer.family() << " was not added";
    return {};
  }

  std::unique_ptr<PrinterLan> lan;
};

// Each family's printer, added after its own connection test, is linked on the LAN
// and registered with the cloud, which then hears its status.
TEST_F(ManagerOnLan, AddedPrintersReachTheirLinkAndTheCloud) {
  std::vector<LanPrinter*> printers = {
      &lan->add<e2e::Cc1LanPrinter>(QStringLiteral("198.18.9.11")),
      &lan->add<e2e::Cc2LanPrinter>(QStringLiteral("198.18.9.12")),
      &lan->add<e2e::KlipperLanPrinter>(QStringLiteral("198.18.9.13")),
      &lan->add<e2e::PrusaLanPrinter>(QStringLiteral("198.18.9.14")),
      &lan->add<e2e::BambuLanPrinter>(QStringLiteral("198.18.9.10")),
  };
  lan->startBridge();
  std::vector<QString> ids;
  for (LanPrinter* printer : printers) ids.push_back(add(*printer));
  for (size_t i = 0; i < printers.size(); ++i) {
    SCOPED_TRACE(printers[i]->family());
    ASSERT_FALSE(ids[i].isEmpty());
    const QString cloudSerial = lan->waitUntilLinked(ids[i]);
    EXPECT_FALSE(cloudSerial.isEmpty()) << "not on its LAN, or no status reached the cloud";
    const bool registered = [&] {
      const Json known = lan->bridge.cloud.printers();
      for (const Json& p : known) {
        if (json::memberText(p, "serialNumber").value_or(QString()) == cloudSerial) return true;
      }
      return false;
    }();
    EXPECT_TRUE(registered) << lan->bridge.cloud.printers().dump();
  }
}

// A printer that comes back at another address is noticed by the moved-printer watch
// once its link is down, found by its family's finder (the Bambu SSDP and CC2 UDP
// answers, the Klipper sweep, Prusa mDNS with the printer's Digest password: its pages
// are protected), confirmed there, and its session links to the printer at the new
// address. A printer that only restarts in place is not searched for.
TEST_F(ManagerOnLan, MovedPrintersAreFoundByTheWatchAndReconnectAtTheirNewAddress) {
  struct Move {
    LanPrinter* printer;
    QString to;
    QString from = printer->address();
  };
  std::vector<Move> moves = {
      {&lan->add<e2e::BambuLanPrinter>(QStringLiteral("198.18.9.20")), QStringLiteral("198.18.9.30")},
      {&lan->add<e2e::Cc2LanPrinter>(QStringLiteral("198.18.9.21")), QStringLiteral("198.18.9.31")},
      {&lan->add<e2e::KlipperLanPrinter>(QStringLiteral("198.18.9.22")), QStringLiteral("198.18.9.32")},
      {&lan->add<e2e::PrusaLanPrinter>(QStringLiteral("198.18.9.24")), QStringLiteral("198.18.9.34")},
  };
  LanPrinter& restarted = lan->add<e2e::BambuLanPrinter>(QStringLiteral("198.18.9.23"), [](e2e::BambuLanPrinter& p) {
    p.lanSerial = QStringLiteral("01P00C424242425");
    p.accessCode = QStringLiteral("87654321");
  });
  BridgeManagerTimings& t = lan->bridge.seams.timings;
  t.movedWatchInterval = 250ms;
  // Longer than a Bambu link takes to come back after its broker restarts (2 s).
  t.offlineGrace = 8s;
  t.relocateCooldown = 1s;
  LogCapture log;
  lan->startBridge();
  std::vector<QString> ids;
  for (const Move& m : moves) {
    ids.push_back(add(*m.printer));
    ASSERT_FALSE(lan->waitUntilLinked(ids.back()).isEmpty()) << m.printer->family();
  }
  const QString restartedId = add(restarted);
  ASSERT_FALSE(lan->waitUntilLinked(restartedId).isEmpty());

  bool restartedWentDown = false;
  bool restartedSearched = false;
  QObject watching;  // ends the watching with the test body, before the bridge stops
  QObject::connect(&lan->manager(), &ChangeNotifier::changed, &watching, [&] {
    restartedWentDown = restartedWentDown || !lan->manager().runtimeFor(restartedId).lanConnected;
    restartedSearched = restartedSearched || lan->manager().searchStatusFor(restartedId).has_value();
  });
  for (const Move& m : moves) lan->move(*m.printer, m.to);
  lan->restart(restarted);
  QElapsedTimer sinceRestart;
  sinceRestart.start();

  const auto addressOf = [&](const QString& id) -> QString {
    for (const PrinterConfig& p : lan->manager().printers()) {
      if (p.id == id) return p.ipAddress;
    }
    return {};
  };
  for (size_t i = 0; i < moves.size(); ++i) {
    const Move& m = moves[i];
    SCOPED_TRACE(m.printer->family());
    const QString id = ids[i];
    EXPECT_TRUE(waitUntil([&] { return addressOf(id) == m.to; }, 60s)) << "still at " << addressOf(id).toStdString();
    EXPECT_TRUE(waitUntil([&] { return addressOf(id) == m.to && lan->manager().runtimeFor(id).lanConnected; }, 60s))
        << "not linked at the new address";
    EXPECT_TRUE(log.contains(QStringLiteral(" moved: %1 → %2 — reconnecting").arg(m.from, m.to)));
    // Back with the cloud as well, so no link is still being made when the bridge stops.
    EXPECT_FALSE(lan->waitUntilLinked(id).isEmpty()) << "not linked to the cloud from the new address";
  }

  // Past the time the watch would have waited before searching.
  spin(std::max(std::chrono::milliseconds(0), t.offlineGrace + 1s - std::chrono::milliseconds(sinceRestart.elapsed())));
  EXPECT_TRUE(restartedWentDown) << "the restart was never seen";
  EXPECT_TRUE(lan->manager().runtimeFor(restartedId).lanConnected);
  EXPECT_FALSE(restartedSearched) << "the watch searched for a printer that came straight back";
  EXPECT_EQ(addressOf(restartedId), restarted.address());
}

}  // namespace
