#pragma once

#include "discovery/bambu_mdns.h"
#include "discovery/bambu_ssdp.h"
#include "discovery/prusa_mdns.h"
#include "discovery/subnet_scanner.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_connection_test.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/prusa/prusa_connection_test.h"
#include "services/bridge_manager_network.h"

// Durations of the finders behind the manager; tests shrink them.
struct LanDiscoveryTimings {
  BambuSsdpTimings ssdp;
  BambuMdnsTimings mdns;
  SubnetScannerTimings scanner;
  PrusaMdnsTimings prusaMdns;
};

// The manager's discovery over the real LAN finders and this machine's interfaces.
class LanDiscoveryBackend : public DiscoveryBackend {
 public:
  explicit LanDiscoveryBackend(LanDiscoveryTimings timings = {}) : _timings(std::move(timings)) {}

  // Runs before any finder reaches the network and may refuse by raising. Test
  // programs install one that refuses outside a network namespace of their own, so
  // no test can sweep or broadcast on the machine's real LAN.
  static void setNetworkGuard(std::function<void()> guard);

  QStringList localSubnets() override;
  QCoro::Task<QList<DiscoveredDevice>> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) override;
  QCoro::Task<QList<DiscoveredDevice>> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) override;
  QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                       DiscoveryCancellationPtr cancellation,
                                                       DiscoverySweepProgress onProgress, int portBatchSize) override;
  QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode,
                                                       QString secret, QString username) override;
  QCoro::Task<QList<DiscoveredDevice>> probeHost(QString ip, bool bambu, bool prusa, std::optional<QString> secret,
                                                 QString username) override;
  QCoro::Task<bool> hasBambuControlPort(QString ip) override;
  QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip, DiscoveryCancellationPtr cancellation,
                                                             DiscoverySweepProgress onProgress) override;
  QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                   std::optional<QString> apiKey) override;
  DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const override;
  QCoro::Task<QList<DiscoveredDevice>> elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) override;
  QCoro::Task<QList<DiscoveredDevice>> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                                         DiscoveryCancellationPtr cancellation,
                                                         std::optional<PrusaAuthMode> mode) override;

 private:
  static void _guard();

  LanDiscoveryTimings _timings;
};

// Durations of the families' checks; tests shrink them.
struct LanPrinterCheckTimings {
  BambuConnectionTestTimings bambu;
  BambuMqttProbeTimings bambuProbe;
  ElegooConnectionTestTimings cc1;
  ElegooCc2ConnectionTestTimings cc2;
  MoonrakerConnectionTestTimings moonraker;
  PrusaConnectionTestTimings prusa;
};

// The families' own connection tests and credentialed probes.
class LanPrinterChecks : public PrinterFamilyChecks {
 public:
  explicit LanPrinterChecks(LanPrinterCheckTimings timings = {}) : _timings(std::move(timings)) {}

  QCoro::Task<std::optional<QString>> bambuConnectionTest(QString accessCode, QString ip, QString serial,
                                                          bool checkDeveloperMode) override;
  QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) override;
  QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString accessCode, QString ip, QString serial) override;
  QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString apiKey, QString ip) override;
  QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString ip, QString secret, QString username) override;
  QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials credentials, QString ip,
                                                                   std::chrono::milliseconds limit,
                                                                   bool typedAddress) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString accessCode) override;
  QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) override;

 private:
  LanPrinterCheckTimings _timings;
};
