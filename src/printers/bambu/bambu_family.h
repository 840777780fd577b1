#pragma once

#include <QSet>
#include <memory>

#include "printers/bambu/bambu_mdns.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/bambu/bambu_ssdp.h"
#include "printers/family_table.h"
#include "lan/subnet_scanner.h"

// How the Bambu family reaches the LAN: its finders and checks. Tests script it.
class BambuNetwork {
 public:
  using ms = std::chrono::milliseconds;
  virtual ~BambuNetwork() = default;

  virtual QCoro::Task<QList<DiscoveredDevice>> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                               DiscoveryCancellationPtr cancellation,
                                                               DiscoverySweepProgress onProgress, int portBatchSize) = 0;
  // One address typed by the user: its ports, then SSDP (a silent one is a placeholder).
  virtual QCoro::Task<QList<DiscoveredDevice>> probeBambuHost(QString ip) = 0;
  virtual QCoro::Task<bool> hasBambuControlPort(QString ip) = 0;
  // A reason for the user, or none when the printer passed.
  virtual QCoro::Task<std::optional<QString>> bambuConnectionTest(QString accessCode, QString ip, QString serial,
                                                                  bool checkDeveloperMode) = 0;
  // Serial and model of the printer at `ip`, read with its access code.
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString accessCode) = 0;
};

struct LanBambuTimings {
  BambuSsdpTimings ssdp;
  BambuMdnsTimings mdns;
  SubnetScannerTimings scanner;
  BambuConnectionTestTimings connectionTest;
  BambuMqttProbeTimings probe;
};

// The real finders and checks. Each finder object lives in the frame of the call that
// uses it: they keep no state between runs, and a run may outlive the wait for it.
class LanBambuNetwork : public BambuNetwork {
 public:
  explicit LanBambuNetwork(LanBambuTimings timings = {}) : _timings(std::move(timings)) {}

  QCoro::Task<QList<DiscoveredDevice>> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) override;
  QCoro::Task<QList<DiscoveredDevice>> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) override;
  QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                       DiscoveryCancellationPtr cancellation,
                                                       DiscoverySweepProgress onProgress, int portBatchSize) override;
  QCoro::Task<QList<DiscoveredDevice>> probeBambuHost(QString ip) override;
  QCoro::Task<bool> hasBambuControlPort(QString ip) override;
  QCoro::Task<std::optional<QString>> bambuConnectionTest(QString accessCode, QString ip, QString serial,
                                                          bool checkDeveloperMode) override;
  QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString accessCode) override;

 private:
  LanBambuTimings _timings;
};

// Bambu Lab printers over MQTT: found by SSDP, mDNS and a sweep of their ports.
class BambuFamily : public PrinterFamily {
 public:
  explicit BambuFamily(std::shared_ptr<BambuNetwork> network) : _network(std::move(network)) {}

  QString key() const override { return QStringLiteral("bambu"); }
  QList<PrinterType> brands() const override { return {PrinterType::bambu}; }
  bool owns(PrinterType type, std::optional<ElegooProtocol>) const override { return type == PrinterType::bambu; }
  bool searchedFor(std::optional<PrinterType> brand) const override { return !brand || *brand == PrinterType::bambu; }
  static QList<BrandGuide> guides();

  QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryStage stage, FamilyContextPtr context) override;
  QCoro::Task<AddressProbe> probeAddress(AddressProbe probe, AddressProbe::Round round,
                                         FamilyContextPtr context) override;
  QCoro::Task<DiscoveredDevice> enrich(DiscoveredDevice device, QString secret, QString prusaUsername,
                                       FamilyContextPtr context) override;
  QCoro::Task<PrinterConfig> prepareAdd(AddPrinterRequest request, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> checkAccessCode(PrinterConfigPtr printer, QString code,
                                                      FamilyContextPtr context) override;
  QCoro::Task<std::optional<DiscoveredDevice>> identifyAt(PrinterConfigPtr printer, QString ip, bool typedAddress,
                                                          FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) override;

  // The text for an access code that belongs to another configured Bambu printer.
  static std::optional<QString> codeOfAnotherPrinter(const QList<PrinterConfigPtr>& printers, const QString& code,
                                                     const QString& serial);

 private:
  std::shared_ptr<BambuNetwork> _network;
};
