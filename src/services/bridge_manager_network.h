#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "discovery/discovery_cancellation.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/prusa/prusa_link_credentials.h"
#include "printers/prusa/prusalink_client.h"

// Durations and sizes of the manager's discovery runs, relocations and checks.
struct BridgeManagerTimings {
  // Moved-printer watch.
  std::chrono::milliseconds movedWatchInterval{10000};
  // How long a printer must have been off the LAN before its first relocation.
  std::chrono::milliseconds offlineGrace{20000};
  // Least time between two relocations of one printer.
  std::chrono::milliseconds relocateCooldown{30000};
  std::chrono::milliseconds quickSearchLimit{30000};
  std::chrono::milliseconds sweepLimit{90000};
  // Hosts per batch of a relocation's Bambu subnet sweep.
  int relocationPortBatch = 32;
  // Each of SSDP and mDNS while relocating Bambu printers.
  std::chrono::milliseconds relocationBambuListen{6000};
  std::chrono::milliseconds relocationElegooListen{4000};

  // Discovery runs: each of mDNS and SSDP in the Bambu stage.
  std::chrono::milliseconds bambuListen{5000};
  // Hosts per batch of a discovery run's Bambu subnet sweep.
  int discoveryPortBatch = 6;
  // Lets the window show the subnet stage before the sweep starts.
  std::chrono::milliseconds subnetStagePause{32};
  std::chrono::milliseconds elegooListen{5000};

  // One address: the Bambu SSDP question and the PrusaLink identification when a
  // printer's address is set by hand, and the SSDP question of an address probe.
  std::chrono::milliseconds identifyBambuSsdp{3000};
  std::chrono::milliseconds identifyPrusa{4000};
  std::chrono::milliseconds probeBambuSsdp{5000};

  // Completing a found Bambu printer's serial: SSDP, then mDNS listening.
  std::chrono::milliseconds enrichSsdpListen{5000};
  std::chrono::milliseconds enrichMdnsListen{6000};
};

// Hosts done so far of the hosts in the sweep.
using DiscoverySweepProgress = std::function<void(int done, int total)>;

// A host a Moonraker sweep found: its address and, when it told one, its identity.
struct MoonrakerSighting {
  QString ip;
  std::optional<MoonrakerIdentity> identity;
};

// The LAN finders the manager runs, and the machine's local networks. The manager
// reaches the network for discovery only through this, so tests give it a scripted
// one (or the null one, which finds nothing and sends nothing).
class DiscoveryBackend {
 public:
  using ms = std::chrono::milliseconds;
  virtual ~DiscoveryBackend() = default;

  // "a.b.c.0/24" of each local IPv4 network.
  virtual QStringList localSubnets() = 0;

  virtual QCoro::Task<QList<DiscoveredDevice>> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                               DiscoveryCancellationPtr cancellation,
                                                               DiscoverySweepProgress onProgress, int portBatchSize) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode,
                                                               QString secret, QString username) = 0;
  // One address: Bambu (ports, then SSDP) and PrusaLink as asked.
  virtual QCoro::Task<QList<DiscoveredDevice>> probeHost(QString ip, bool bambu, bool prusa,
                                                         std::optional<QString> secret, QString username) = 0;
  virtual QCoro::Task<bool> hasBambuControlPort(QString ip) = 0;
  // Every local network, for Moonraker's port; progress counts per network.
  virtual QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip,
                                                                     DiscoveryCancellationPtr cancellation,
                                                                     DiscoverySweepProgress onProgress) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                           std::optional<QString> apiKey) = 0;
  // The device record of a swept Moonraker host, for a printer of `brand`.
  virtual DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const = 0;
  // SDCP and Centauri Carbon 2 finders together.
  virtual QCoro::Task<QList<DiscoveredDevice>> elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) = 0;
  virtual QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) = 0;
  virtual QCoro::Task<QList<DiscoveredDevice>> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                                                 DiscoveryCancellationPtr cancellation,
                                                                 std::optional<PrusaAuthMode> mode) = 0;
};

// Finds nothing and sends nothing: what a manager has unless it is given a backend.
class NullDiscoveryBackend : public DiscoveryBackend {
 public:
  QStringList localSubnets() override { return {}; }
  QCoro::Task<QList<DiscoveredDevice>> bambuSsdpDiscover(ms, DiscoveryCancellationPtr) override { co_return {}; }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString, ms) override { co_return std::nullopt; }
  QCoro::Task<QList<DiscoveredDevice>> bambuMdnsDiscover(ms, DiscoveryCancellationPtr) override { co_return {}; }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString) override { co_return std::nullopt; }
  QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString, QSet<QString>, DiscoveryCancellationPtr,
                                                       DiscoverySweepProgress, int) override {
    co_return {};
  }
  QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString, std::optional<PrusaAuthMode>, QString,
                                                       QString) override {
    co_return {};
  }
  QCoro::Task<QList<DiscoveredDevice>> probeHost(QString, bool, bool, std::optional<QString>, QString) override {
    co_return {};
  }
  QCoro::Task<bool> hasBambuControlPort(QString) override { co_return false; }
  QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString>, DiscoveryCancellationPtr,
                                                             DiscoverySweepProgress) override {
    co_return {};
  }
  QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString, PrinterType,
                                                                   std::optional<QString>) override {
    co_return std::nullopt;
  }
  DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const override {
    return DiscoveredDevice{brand, valueName(brand) + u'-' + host.ip, {}, host.ip, {}, {}};
  }
  QCoro::Task<QList<DiscoveredDevice>> elegooDiscover(ms, DiscoveryCancellationPtr) override { co_return {}; }
  QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString) override { co_return std::nullopt; }
  QCoro::Task<QList<DiscoveredDevice>> prusaMdnsDiscover(std::optional<QString>, QString, DiscoveryCancellationPtr,
                                                         std::optional<PrusaAuthMode>) override {
    co_return {};
  }
};

// The printer families' own checks: connection tests before a printer is added or its
// access code changed, and the identification probes that need a credential.
// Connection tests give a reason for the user, or none when the printer passed.
class PrinterFamilyChecks {
 public:
  virtual ~PrinterFamilyChecks() = default;

  virtual QCoro::Task<std::optional<QString>> bambuConnectionTest(QString accessCode, QString ip, QString serial,
                                                                  bool checkDeveloperMode) = 0;
  // Centauri Carbon over SDCP.
  virtual QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) = 0;
  virtual QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString accessCode, QString ip,
                                                                      QString serial) = 0;
  virtual QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString apiKey, QString ip) = 0;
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
  // Serial and model of the Bambu printer at `ip`, read with its access code.
  virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString accessCode) = 0;
  // Raises for an empty serial and refused credentials.
  virtual QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) = 0;
};

// Checks nothing and reaches no printer: every test fails with a reason saying so.
class NullPrinterFamilyChecks : public PrinterFamilyChecks {
 public:
  static QString unavailable() { return QStringLiteral("Printer checks are not available."); }

  QCoro::Task<std::optional<QString>> bambuConnectionTest(QString, QString, QString, bool) override {
    co_return unavailable();
  }
  QCoro::Task<std::optional<QString>> elegooConnectionTest(QString) override { co_return unavailable(); }
  QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString, QString, QString) override {
    co_return unavailable();
  }
  QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString, QString) override {
    co_return MoonrakerConnectionResult{unavailable(), std::nullopt};
  }
  QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials, QString,
                                                                   std::chrono::milliseconds, bool) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString, QString) override { co_return std::nullopt; }
  QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials, QString) override {
    throw BridgeException(unavailable());
    co_return PrusaLinkInfo{};
  }
};
