#pragma once

#include <memory>

#include "printers/family_table.h"
#include "printers/prusa/prusa_connection_test.h"
#include "printers/prusa/prusa_link_credentials.h"
#include "printers/prusa/prusa_mdns.h"
#include "printers/prusa/prusalink_client.h"
#include "lan/subnet_scanner.h"

// How the PrusaLink family reaches the LAN. Tests script it.
class PrusaNetwork {
 public:
  virtual ~PrusaNetwork() = default;

  virtual QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode,
                                                               QString secret, QString username) = 0;
  // One address typed by the user. Raises PrusaLinkCredentialRefused when a PrusaLink
  // printer there refused the secret.
  virtual QCoro::Task<QList<DiscoveredDevice>> probePrusaHost(QString ip, std::optional<QString> secret,
                                                              QString username) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                                                 DiscoveryCancellationPtr cancellation,
                                                                 std::optional<PrusaAuthMode> mode) = 0;
  // The PrusaLink mode that works, or none.
  virtual QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString ip, QString secret, QString username) = 0;
  // The PrusaLink printer at `ip` (a placeholder when it is protected and could not
  // be read); request failures raise, and so does a refused credential
  // (PrusaLinkCredentialRefused). `typedAddress`: the user gave the address, so an API
  // key may be sent before the host has shown it is PrusaLink.
  virtual QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials credentials,
                                                                           QString ip,
                                                                           std::chrono::milliseconds limit,
                                                                           bool typedAddress) = 0;
  // Raises for an empty serial and refused credentials.
  virtual QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) = 0;
};

struct LanPrusaTimings {
  SubnetScannerTimings scanner;
  PrusaMdnsTimings mdns;
  PrusaConnectionTestTimings connectionTest;
};

class LanPrusaNetwork : public PrusaNetwork {
 public:
  explicit LanPrusaNetwork(LanPrusaTimings timings = {}) : _timings(std::move(timings)) {}

  QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode,
                                                       QString secret, QString username) override;
  QCoro::Task<QList<DiscoveredDevice>> probePrusaHost(QString ip, std::optional<QString> secret,
                                                      QString username) override;
  QCoro::Task<QList<DiscoveredDevice>> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                                         DiscoveryCancellationPtr cancellation,
                                                         std::optional<PrusaAuthMode> mode) override;
  QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString ip, QString secret, QString username) override;
  QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials credentials, QString ip,
                                                                   std::chrono::milliseconds limit,
                                                                   bool typedAddress) override;
  QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) override;

 private:
  LanPrusaTimings _timings;
};

// Prusa printers over PrusaLink (HTTP with Digest or an API key).
class PrusaFamily : public PrinterFamily {
 public:
  explicit PrusaFamily(std::shared_ptr<PrusaNetwork> network) : _network(std::move(network)) {}

  // The user a PrusaLink printer is reached as when none is given.
  static QString defaultUser() { return QStringLiteral("maker"); }
  // The PrusaLink user a printer is reached as: its own, or the default.
  static QString userOf(const PrinterConfig& printer);

  QString key() const override { return QStringLiteral("prusa"); }
  QList<PrinterType> brands() const override { return {PrinterType::prusa}; }
  bool owns(PrinterType type, std::optional<ElegooProtocol>) const override { return type == PrinterType::prusa; }
  bool searchedFor(std::optional<PrinterType> brand) const override { return !brand || *brand == PrinterType::prusa; }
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
  // A PrusaLink printer answers finders only through Digest; with an API key it
  // cannot be looked for.
  bool searchable(const PrinterConfig& printer) const override {
    return printer.prusaAuthMode && *printer.prusaAuthMode == PrusaAuthMode::digest;
  }
  QCoro::Task<std::optional<QString>> findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) override;
  QCoro::Task<std::optional<QString>> sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) override;
  // A run for every family asks without the printers' own credentials: each is then
  // looked for with its own.
  QCoro::Task<std::optional<QString>> searchAfterRun(PrinterConfigPtr printer, FamilyContextPtr context) override {
    return findBySerial(std::move(printer), std::move(context));
  }

 private:
  std::shared_ptr<PrusaNetwork> _network;
};
