#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logger.h"
#include "services/manager_network_fakes.h"

using namespace manager_fakes;

namespace {

using Step = std::pair<QString, double>;

class ManagerDiscovery : public ManagerNetworkTest {
 protected:
  // Every (phase text, fraction) the listeners saw, without repeats.
  QList<Step> steps;
  QList<bool> discoveringSeen;

  void startWatching(const QList<PrinterConfig>& printers = {}) {
    start(printers);
    manager->addListener([this] {
      const Step step{manager->discoveryStatus(), manager->discoveryProgress()};
      if (steps.isEmpty() || steps.last() != step) steps << step;
      discoveringSeen << manager->discovering();
    });
  }
};

std::string describe(const QList<Step>& steps) {
  QStringList lines;
  for (const auto& [text, fraction] : steps) lines << QStringLiteral("%1 @ %2").arg(text).arg(fraction);
  return lines.join(u'\n').toStdString();
}

}  // namespace

TEST_F(ManagerDiscovery, PhasesAndProgressPerBrand) {
  startWatching();
  discovery->subnets = {QStringLiteral("192.168.1.0/24"), QStringLiteral("10.0.0.0/24")};
  discovery->bambuSweepProgress = {{0, 0}, {127, 254}, {254, 254}};
  discovery->moonrakerProgress = {{16, 32}, {32, 32}};
  const QString searching = QStringLiteral("Searching via mDNS and SSDP\u2026");
  const QString subnet = QStringLiteral("Scanning local subnet\u2026");
  const QString elegoo = QStringLiteral("Searching for Elegoo printers\u2026");
  const QString klipper = QStringLiteral("Searching for Klipper printers\u2026");
  const QString prusa = QStringLiteral("Searching for Prusa printers\u2026");
  const QString done = QStringLiteral("Scan complete");
  const QList<Step> sweeps = {{QStringLiteral("Scanning 192.168.1.0/24 (127/254)\u2026"), 0.3625},
                              {QStringLiteral("Scanning 192.168.1.0/24 (254/254)\u2026"), 0.525},
                              {QStringLiteral("Scanning 10.0.0.0/24 (127/254)\u2026"), 0.6875},
                              {QStringLiteral("Scanning 10.0.0.0/24 (254/254)\u2026"), 0.85}};
  const QList<Step> klipperSweep = {{klipper, 0.5},
                                    {QStringLiteral("Searching for Klipper printers (16/32)\u2026"), 0.725},
                                    {QStringLiteral("Searching for Klipper printers (32/32)\u2026"), 0.95}};

  struct Case {
    const char* name;
    std::optional<PrinterType> brand;
    QList<Step> steps;
    QStringList finders;
  };
  const QList<Case> cases = {
      {"every family (no Klipper sweep)", std::nullopt,
       QList<Step>{{searching, 0.02}, {subnet, 0.2}} + sweeps + QList<Step>{{elegoo, 0.85}, {prusa, 0.9}, {done, 1}},
       {"bambuMdnsDiscover 5000", "bambuSsdpDiscover 5000", "localSubnets", "scanBambuSubnet 192.168.1.0/24",
        "scanBambuSubnet 10.0.0.0/24", "elegooDiscover 5000", "prusaMdnsDiscover null maker null"}},
      {"elegoo: its finders, then the Klipper sweep", PrinterType::elegoo,
       QList<Step>{{searching, 0.02}, {elegoo, 0.4}} + klipperSweep + QList<Step>{{done, 1}},
       {"elegooDiscover 5000", "scanMoonrakerSubnets skip=[]"}},
      {"qidi", PrinterType::qidi, QList<Step>{{searching, 0.02}} + klipperSweep + QList<Step>{{done, 1}},
       {"scanMoonrakerSubnets skip=[]"}},
      {"bambu", PrinterType::bambu, QList<Step>{{searching, 0.02}, {subnet, 0.2}} + sweeps + QList<Step>{{done, 1}},
       {"bambuMdnsDiscover 5000", "bambuSsdpDiscover 5000", "localSubnets", "scanBambuSubnet 192.168.1.0/24",
        "scanBambuSubnet 10.0.0.0/24"}},
      {"prusa", PrinterType::prusa, {{searching, 0.02}, {prusa, 0.9}, {done, 1}},
       {"prusaMdnsDiscover null maker null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    discoveringSeen.clear();
    discovery->calls.clear();
    EXPECT_EQ(runTask(manager->discoverPrinters({c.brand})), 0);
    // Every run ends idle.
    const QList<Step> expected = c.steps + QList<Step>{{QString(), 0}};
    ASSERT_EQ(steps.size(), expected.size()) << describe(steps);
    for (int i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(steps[i].first, expected[i].first) << i;
      EXPECT_NEAR(steps[i].second, expected[i].second, 1e-9) << i;
    }
    EXPECT_EQ(discovery->calls, c.finders);
    EXPECT_TRUE(discoveringSeen.first());
    EXPECT_FALSE(manager->discovering());
  }
  // The discovery run sweeps in batches of 6.
  EXPECT_EQ(discovery->bambuSweepBatches.first(), 6);
}

TEST_F(ManagerDiscovery, ResultsAreMergedAndStageFailuresLogged) {
  startWatching();
  const DiscoveredDevice placeholder = device(PrinterType::bambu, "unknown-192.168.1.11", "192.168.1.11");
  const DiscoveredDevice x1 = device(PrinterType::bambu, "01P00A000000011", "192.168.1.11", "BL-P001");
  discovery->subnets = {QStringLiteral("192.168.1.0/24"), QStringLiteral("10.0.0.0/24")};
  // mDNS knows the serial, SSDP only a placeholder at the same address.
  discovery->mdns.devices = {x1};
  discovery->ssdp.devices = {placeholder};
  discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].devices = {
      device(PrinterType::bambu, "01P00A000000012", "192.168.1.12")};
  discovery->bambuSubnets[QStringLiteral("10.0.0.0/24")].failure = QStringLiteral("Network is unreachable");
  discovery->elegoo.failure = QStringLiteral("socket closed");
  discovery->prusaMdns.devices = {device(PrinterType::prusa, "CZPX0001", "192.168.1.13")};
  LogCapture log;

  EXPECT_EQ(runTask(manager->discoverPrinters({})), 3);
  const QList<DiscoveredDevice> found = manager->discovered();
  ASSERT_EQ(found.size(), 3);
  EXPECT_EQ(found[0].serial, x1.serial);
  EXPECT_EQ(found[0].model, x1.model);
  EXPECT_EQ(found[1].ip, QStringLiteral("192.168.1.12"));
  EXPECT_EQ(found[2].brand, PrinterType::prusa);
  // Each sweep skips the addresses already found, the second also the first one's.
  ASSERT_EQ(discovery->bambuSweepSkips.size(), 2);
  EXPECT_EQ(discovery->bambuSweepSkips[0], QSet<QString>{QStringLiteral("192.168.1.11")});
  EXPECT_EQ(discovery->bambuSweepSkips[1], (QSet<QString>{QStringLiteral("192.168.1.11"), QStringLiteral("192.168.1.12")}));
  EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
            (QStringList{QStringLiteral("Subnet scan failed for 10.0.0.0/24: Network is unreachable"),
                         QStringLiteral("Elegoo discovery failed: socket closed")}));
  EXPECT_EQ(log.count(QStringLiteral("[INFO] Scanning subnet 192.168.1.0/24 for Bambu printers")), 1);
  EXPECT_EQ(log.count(QStringLiteral("[INFO] Discovered 3 printers")), 1);

  // The first stage's failures pass silently; a later run replaces the results.
  discovery->mdns.failure = QStringLiteral("no multicast");
  discovery->ssdp.failure = QStringLiteral("port taken");
  discovery->prusaMdns.failure = QStringLiteral("bad packet");
  discovery->elegoo = FinderScript{{device(PrinterType::elegoo, "F01ABC", "192.168.1.14")}};
  LogCapture second;
  EXPECT_EQ(runTask(manager->discoverPrinters({})), 2);
  EXPECT_EQ(manager->discovered().size(), 2);
  EXPECT_EQ(second.messages(QStringLiteral("ERROR")),
            (QStringList{QStringLiteral("Subnet scan failed for 10.0.0.0/24: Network is unreachable"),
                         QStringLiteral("Prusa mDNS discovery failed: bad packet")}));

  // Klipper hosts become devices of the run's brand; the sweep skips what was found.
  discovery->elegoo = FinderScript{};
  discovery->moonrakerHosts = {MoonrakerSighting{QStringLiteral("192.168.1.15"),
                                                 MoonrakerIdentity{QStringLiteral("NEPBOARD"), QStringLiteral("nep4")}},
                               MoonrakerSighting{QStringLiteral("192.168.1.16"), std::nullopt}};
  EXPECT_EQ(runTask(manager->discoverPrinters({PrinterType::snapmaker})), 2);
  EXPECT_EQ(manager->discovered()[0].brand, PrinterType::snapmaker);
  EXPECT_EQ(manager->discovered()[1].serial, QStringLiteral("snapmaker-192.168.1.16"));
}

TEST_F(ManagerDiscovery, CancellingDuringTheSweepKeepsThePreviousResults) {
  startWatching();
  discovery->subnets = {QStringLiteral("192.168.1.0/24")};
  discovery->prusaMdns.devices = {device(PrinterType::prusa, "CZPX0001", "192.168.1.13")};
  runTask(manager->discoverPrinters({}));
  ASSERT_EQ(manager->discovered().size(), 1);

  discovery->bambuSweepProgress = {{6, 254}};
  discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].delay = 10s;
  LogCapture log;
  auto run = manager->discoverPrinters({});
  ASSERT_TRUE(waitUntil([&] { return manager->discoveryStatus().startsWith(QLatin1String("Scanning 192")); }));
  const double before = manager->discoveryProgress();
  manager->cancelDiscovery();
  EXPECT_EQ(manager->discoveryStatus(), QStringLiteral("Cancelling\u2026"));
  EXPECT_EQ(manager->discoveryProgress(), before);
  EXPECT_THROW(runTask(std::move(run), 5s), DiscoveryCancelledException);
  EXPECT_EQ(log.count(QStringLiteral("[INFO] Printer discovery cancelled")), 1);
  EXPECT_FALSE(manager->discovering());
  EXPECT_EQ(manager->discoveryProgress(), 0);
  EXPECT_EQ(manager->discoveryStatus(), QString());
  EXPECT_EQ(manager->discovered().size(), 1);
}

// A new run cancels the one in progress; the older run's end leaves the newer run's
// progress alone.
TEST_F(ManagerDiscovery, ANewRunReplacesTheRunningOne) {
  startWatching();
  discovery->subnets = {QStringLiteral("192.168.1.0/24")};
  discovery->bambuSubnets[QStringLiteral("192.168.1.0/24")].delay = 200ms;
  auto first = manager->discoverPrinters({PrinterType::bambu});
  ASSERT_TRUE(waitUntil([&] { return discovery->bambuSweepSkips.size() == 1; }));
  discovery->elegoo.delay = 300ms;
  auto second = manager->discoverPrinters({PrinterType::elegoo});
  EXPECT_THROW(runTask(std::move(first), 5s), DiscoveryCancelledException);
  EXPECT_TRUE(manager->discovering());
  EXPECT_EQ(manager->discoveryStatus(), QStringLiteral("Searching for Elegoo printers\u2026"));
  EXPECT_EQ(runTask(std::move(second), 5s), 0);
  EXPECT_FALSE(manager->discovering());
  EXPECT_EQ(manager->discoveryStatus(), QString());
}

TEST_F(ManagerDiscovery, DiscoverAtIp) {
  startWatching();
  const QString a = QStringLiteral("192.168.1.70");
  const DiscoveredDevice mk4 = device(PrinterType::prusa, "CZPX0070", a);
  const DiscoveredDevice bySsdp = device(PrinterType::bambu, "01P00A000000070", a);
  const DiscoveredDevice byMdns = device(PrinterType::bambu, "01P00A000000071", a);
  const DiscoveredDevice placeholder{PrinterType::bambu, "unknown-" + a, "Bambu printer", a, {}, {}};
  const DiscoveredDevice cc1 = device(PrinterType::elegoo, "F01ABC", a);
  const DiscoveredDevice neptune = device(PrinterType::qidi, "QIDIB", a);

  struct Case {
    const char* name;
    QString input;
    std::optional<PrinterType> brand;
    std::optional<QString> secret;
    std::function<void(ScriptedDiscovery&)> script;
    QList<DiscoveredDevice> found;
    QStringList calls;
  };
  const QList<Case> cases = {
      {"any family: PrusaLink, then a Bambu placeholder from the open ports", " 192.168.1.70 ", std::nullopt,
       QStringLiteral("pw"),
       [&](ScriptedDiscovery& d) {
         d.hostProbes.insert(a, {mk4});
         d.controlPorts.insert(a);
       },
       {mk4, placeholder},
       {"probeBambuHost 192.168.1.70", "probePrusaHost 192.168.1.70 secret=pw user=maker",
        "bambuSsdpDiscoverAt 192.168.1.70 5000",
        "bambuMdnsLookupAtIp 192.168.1.70", "hasBambuControlPort 192.168.1.70"}},
      {"bambu: SSDP before mDNS, a blank secret is none", "192.168.1.70", PrinterType::bambu, QStringLiteral("  "),
       [&](ScriptedDiscovery& d) {
         d.at.insert(a, bySsdp);
         d.mdns.devices = {byMdns};
       },
       {bySsdp},
       {"probeBambuHost 192.168.1.70", "bambuSsdpDiscoverAt 192.168.1.70 5000", "bambuMdnsLookupAtIp 192.168.1.70",
        "hasBambuControlPort 192.168.1.70"}},
      {"bambu: mDNS when SSDP is silent", "192.168.1.70", PrinterType::bambu, std::nullopt,
       [&](ScriptedDiscovery& d) { d.mdns.devices = {byMdns}; }, {byMdns},
       {"probeBambuHost 192.168.1.70", "bambuSsdpDiscoverAt 192.168.1.70 5000", "bambuMdnsLookupAtIp 192.168.1.70",
        "hasBambuControlPort 192.168.1.70"}},
      {"elegoo: SDCP and CC2 first", "192.168.1.70", PrinterType::elegoo, std::nullopt,
       [&](ScriptedDiscovery& d) { d.at.insert(a, cc1); }, {cc1}, {"elegooDiscoverAt 192.168.1.70"}},
      {"elegoo: then Moonraker", "192.168.1.70", PrinterType::elegoo, std::nullopt,
       [&](ScriptedDiscovery& d) { d.at.insert(a, device(PrinterType::elegoo, "NEP", a, {}, {}, ElegooProtocol::moonraker)); },
       {device(PrinterType::elegoo, "NEP", a, {}, {}, ElegooProtocol::moonraker)},
       {"elegooDiscoverAt 192.168.1.70", "moonrakerDiscoverAt 192.168.1.70 elegoo key=null"}},
      {"qidi: Moonraker only", "192.168.1.70", PrinterType::qidi, std::nullopt,
       [&](ScriptedDiscovery& d) { d.at.insert(a, neptune); }, {neptune},
       {"moonrakerDiscoverAt 192.168.1.70 qidi key=null"}},
      {"nothing there", "192.168.1.70", PrinterType::snapmaker, std::nullopt, {}, {},
       {"moonrakerDiscoverAt 192.168.1.70 snapmaker key=null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *discovery = ScriptedDiscovery{};
    if (c.script) c.script(*discovery);
    discoveringSeen.clear();
    LogCapture log;
    const QList<DiscoveredDevice> found = runTask(manager->discoverAtIp(c.input, c.brand, c.secret));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(discovery->calls, c.calls);
    EXPECT_EQ(log.count(QStringLiteral("[INFO] IP probe 192.168.1.70 found %1 printer(s)").arg(c.found.size())), 1);
    EXPECT_TRUE(discoveringSeen.first());
    EXPECT_FALSE(manager->discovering());
    for (const DiscoveredDevice& d : c.found) EXPECT_TRUE(manager->discovered().contains(d));
  }
  // One device per brand and address: answers under one key are merged.
  EXPECT_EQ(manager->discovered().size(), 4);

  // A malformed address changes nothing and tells no listener.
  const int before = notified;
  for (const QString& bad : {QStringLiteral("192.168.1.256"), QStringLiteral("192.168.1"), QStringLiteral("::1")}) {
    try {
      runTask(manager->discoverAtIp(bad, std::nullopt, std::nullopt));
      ADD_FAILURE() << "accepted " << bad.toStdString();
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Invalid IPv4 address: ") + bad);
    }
  }
  EXPECT_EQ(notified, before);
}

TEST_F(ManagerDiscovery, CancelWhileOnlyAnAddressProbeRunsCancelsNothing) {
  startWatching();
  discovery->probeDelay = 100ms;
  discovery->hostProbes.insert(QStringLiteral("192.168.1.71"),
                               {device(PrinterType::prusa, "CZPX0071", "192.168.1.71")});
  auto probe = manager->discoverAtIp(QStringLiteral("192.168.1.71"), PrinterType::prusa, std::nullopt);
  ASSERT_TRUE(manager->discovering());
  manager->cancelDiscovery();
  EXPECT_EQ(manager->discoveryStatus(), QStringLiteral("Cancelling\u2026"));
  EXPECT_EQ(runTask(std::move(probe)).size(), 1);
  EXPECT_FALSE(manager->discovering());
  EXPECT_EQ(manager->discoveryStatus(), QString());
}

TEST_F(ManagerDiscovery, EnrichDiscoveredDevice) {
  startWatching();
  const QString a = QStringLiteral("192.168.1.80");
  const DiscoveredDevice placeholder{PrinterType::bambu, "unknown-" + a, "Bambu printer", a, {}, {}};
  const DiscoveredDevice known = device(PrinterType::bambu, "01P00A000000081", "192.168.1.81", "C11");
  const DiscoveredDevice prusaAt = device(PrinterType::prusa, "prusa-192.168.1.82", "192.168.1.82", {}, "PrusaLink");
  const DiscoveredDevice prusaAt86 = device(PrinterType::prusa, "prusa-192.168.1.86", "192.168.1.86", {}, "PrusaLink");
  const DiscoveredDevice cc1 = device(PrinterType::elegoo, "F01ABC", "192.168.1.83");
  const DiscoveredDevice full = device(PrinterType::bambu, "01P00A000000080", a, "BL-P001", "X1C");
  const DiscoveredDevice placeholder84{PrinterType::bambu, "unknown-192.168.1.84", "Bambu printer", "192.168.1.84", {}, {}};
  const DiscoveredDevice full84 = device(PrinterType::bambu, "01P00A000000084", "192.168.1.84", {}, "X1C");
  const DiscoveredDevice placeholder85{PrinterType::bambu, "unknown-192.168.1.85", "Bambu printer", "192.168.1.85", {}, {}};
  const DiscoveredDevice full85 = device(PrinterType::bambu, "01P00A000000085", "192.168.1.85", {}, "X1C");

  struct Case {
    const char* name;
    DiscoveredDevice held;
    QString secret;
    std::function<void(ScriptedDiscovery&, ScriptedChecks&)> script;
    std::optional<DiscoveredDevice> result;
    QStringList calls;  // checks, then finders
    QStringList debug{};
    QString warning{};
  };
  const QList<Case> cases = {
      {"bambu probe with the code", placeholder, " 12345678 ",
       [&](ScriptedDiscovery&, ScriptedChecks& c) { c.bambuProbeAt.insert(a, full); }, full,
       {"bambuProbe 192.168.1.80 12345678"},
       {"Bambu enrich for 192.168.1.80 \u2192 serial=01P00A000000080 (known=true) model=BL-P001"}},
      {"bambu with a known serial and no code", known, "", {}, known, {},
       {"Bambu enrich for 192.168.1.81 \u2192 serial=01P00A000000081 (known=true) model=C11"}},
      {"bambu serial from multicast SSDP", placeholder84, "",
       [&](ScriptedDiscovery& d, ScriptedChecks&) { d.ssdp.devices = {known, full84}; }, full84,
       {"bambuSsdpDiscover 5000"},
       {"multicast SSDP sweep for 192.168.1.84 saw 2 Bambu(s): 192.168.1.81=01P00A000000081, "
        "192.168.1.84=01P00A000000084",
        "Bambu enrich for 192.168.1.84 \u2192 serial=01P00A000000084 (known=true) model=null"}},
      {"bambu serial from mDNS", placeholder85, "",
       [&](ScriptedDiscovery& d, ScriptedChecks&) { d.mdns.devices = {full85}; }, full85,
       {"bambuSsdpDiscover 5000", "bambuMdnsDiscover 6000"},
       {"multicast SSDP sweep for 192.168.1.85 saw 0 Bambu(s): ",
        "mDNS sweep for 192.168.1.85 saw 1 Bambu(s): 192.168.1.85=01P00A000000085",
        "Bambu enrich for 192.168.1.85 \u2192 serial=01P00A000000085 (known=true) model=null"}},
      {"prusa info", prusaAt, " pw ",
       [&](ScriptedDiscovery&, ScriptedChecks& c) {
         c.prusaInfo = PrusaLinkInfo{"CZPX0082", QStringLiteral("prusa-mk4"), QStringLiteral("  "), {}};
       },
       device(PrinterType::prusa, "CZPX0082", "192.168.1.82", QStringLiteral("prusa-mk4"), "prusa-mk4"),
       {"prusaFetchInfo 192.168.1.82 pw bob"}},
      {"prusa refused", prusaAt86, "pw", {}, prusaAt86, {"prusaFetchInfo 192.168.1.86 pw bob"}, {},
       "Prusa enrich failed for 192.168.1.86: HTTP 401"},
      {"other brands as they are", cc1, "pw", {}, cc1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *discovery = ScriptedDiscovery{};
    *checks = ScriptedChecks{};
    discovery->hostProbes.insert(c.held.ip, {c.held});
    discovery->at.insert(c.held.ip, c.held);
    runTask(manager->discoverAtIp(c.held.ip, c.held.brand, std::nullopt));
    discovery->calls.clear();
    if (c.script) c.script(*discovery, *checks);
    LogCapture log;
    const int before = notified;
    const std::optional<DiscoveredDevice> result =
        runTask(manager->enrichDiscoveredDevice(c.secret, c.held.deviceKey(), QStringLiteral("bob")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->serial, c.result->serial);
    EXPECT_EQ(result->name, c.result->name);
    EXPECT_EQ(result->model, c.result->model);
    EXPECT_EQ(checks->calls + discovery->calls, c.calls);
    EXPECT_EQ(log.messages(QStringLiteral("DEBUG")), c.debug);
    EXPECT_EQ(log.messages(QStringLiteral("WARN")), c.warning.isEmpty() ? QStringList{} : QStringList{c.warning});
    EXPECT_GT(notified, before);
    EXPECT_TRUE(manager->discovered().contains(*result));
  }
  EXPECT_EQ(runTask(manager->enrichDiscoveredDevice(QStringLiteral("x"), QStringLiteral("bambu:10.9.9.9"))),
            std::nullopt);
}
