#pragma once

#include <memory>

#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_connection_test.h"
#include "printers/family_table.h"

// How the Centauri Carbon family reaches the LAN. Tests script it.
class ElegooNetwork {
 public:
  using ms = std::chrono::milliseconds;
  virtual ~ElegooNetwork() = default;

  // SDCP and Centauri Carbon 2 finders together.
  virtual QCoro::Task<QList<DiscoveredDevice>> elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) = 0;
  // Centauri Carbon over SDCP; a reason for the user, or none when it passed.
  virtual QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) = 0;
  virtual QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString accessCode, QString ip,
                                                                      QString serial) = 0;
};

struct LanElegooTimings {
  ElegooConnectionTestTimings cc1;
  ElegooCc2ConnectionTestTimings cc2;
};

class LanElegooNetwork : public ElegooNetwork {
 public:
  explicit LanElegooNetwork(LanElegooTimings timings = {}) : _timings(std::move(timings)) {}

  QCoro::Task<QList<DiscoveredDevice>> elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) override;
  QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) override;
  QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) override;
  QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString accessCode, QString ip, QString serial) override;

 private:
  LanElegooTimings _timings;
};

// The Elegoo Centauri Carbons: the first over SDCP, the Carbon 2 over its own MQTT.
// Both answer one UDP search run side by side (an address that answers both is a
// Carbon 2), so they are one family with the protocol kept per printer.
class ElegooFamily : public PrinterFamily {
 public:
  explicit ElegooFamily(std::shared_ptr<ElegooNetwork> network) : _network(std::move(network)) {}

  QString key() const override { return QStringLiteral("elegoo"); }
  QList<PrinterType> brands() const override { return {PrinterType::elegoo}; }
  bool owns(PrinterType type, std::optional<ElegooProtocol> protocol) const override {
    return type == PrinterType::elegoo && !(protocol && *protocol == ElegooProtocol::moonraker);
  }
  bool searchedFor(std::optional<PrinterType> brand) const override { return !brand || *brand == PrinterType::elegoo; }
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

 private:
  std::shared_ptr<ElegooNetwork> _network;
};
