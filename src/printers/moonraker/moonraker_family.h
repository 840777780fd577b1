#pragma once

#include <QHash>
#include <memory>

#include "printers/family_table.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "lan/subnet_scanner.h"

// A host a Moonraker sweep found: its address and, when it told one, its identity.
struct MoonrakerSighting {
  QString ip;
  std::optional<MoonrakerIdentity> identity;
};

// How the Klipper family reaches the LAN. Tests script it.
class MoonrakerNetwork {
 public:
  virtual ~MoonrakerNetwork() = default;

  // Every local network, for Moonraker's port; progress counts per network.
  virtual QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip,
                                                                     DiscoveryCancellationPtr cancellation,
                                                                     DiscoverySweepProgress onProgress) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                           std::optional<QString> apiKey) = 0;
  // The device record of a swept host, for a printer of `brand`.
  virtual DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const = 0;
  virtual QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString apiKey, QString ip) = 0;
};

struct LanMoonrakerTimings {
  SubnetScannerTimings scanner;
  MoonrakerConnectionTestTimings connectionTest;
};

class LanMoonrakerNetwork : public MoonrakerNetwork {
 public:
  explicit LanMoonrakerNetwork(LanMoonrakerTimings timings = {}) : _timings(std::move(timings)) {}

  QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip, DiscoveryCancellationPtr cancellation,
                                                             DiscoverySweepProgress onProgress) override;
  QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                   std::optional<QString> apiKey) override;
  DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const override;
  QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString apiKey, QString ip) override;

 private:
  LanMoonrakerTimings _timings;
};

// Klipper printers over Moonraker: QIDI, Snapmaker, and Elegoo printers that run it.
// Moonraker names no make, so the brand the user chose decides a found printer's.
class MoonrakerFamily : public PrinterFamily {
 public:
  explicit MoonrakerFamily(std::shared_ptr<MoonrakerNetwork> network) : _network(std::move(network)) {}

  QString key() const override { return QStringLiteral("moonraker"); }
  QList<PrinterType> brands() const override { return {PrinterType::elegoo, PrinterType::qidi, PrinterType::snapmaker}; }
  bool owns(PrinterType type, std::optional<ElegooProtocol> protocol) const override {
    return type == PrinterType::qidi || type == PrinterType::snapmaker ||
           (type == PrinterType::elegoo && protocol && *protocol == ElegooProtocol::moonraker);
  }
  // A run for every family does not sweep for Klipper printers.
  bool searchedFor(std::optional<PrinterType> brand) const override { return brand && brands().contains(*brand); }
  bool userPicksMake() const override { return true; }
  // The wizard's guides of QIDI and Snapmaker (Elegoo's Neptune 4 is in Elegoo's).
  static QList<BrandGuide> guides();

  QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryStage stage, FamilyContextPtr context) override;
  QCoro::Task<AddressProbe> probeAddress(AddressProbe probe, AddressProbe::Round round,
                                         FamilyContextPtr context) override;
  QCoro::Task<PrinterConfig> prepareAdd(AddPrinterRequest request, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> checkAccessCode(PrinterConfigPtr printer, QString code,
                                                      FamilyContextPtr context) override;
  QCoro::Task<std::optional<DiscoveredDevice>> identifyAt(PrinterConfigPtr printer, QString ip, bool typedAddress,
                                                          FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> searchAfterRun(PrinterConfigPtr printer, FamilyContextPtr context) override;

 private:
  std::shared_ptr<MoonrakerNetwork> _network;
  // The sweep in progress, shared by the printers searched for meanwhile.
  SharedTask<QList<MoonrakerSighting>> _sweep;
};
