#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/async.h"
#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/local_networks.h"
#include "printers/brand_guide.h"

// Durations and sizes of the families' discovery stages, address probes and searches.
struct FamilyTimings {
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

// What the families' operations read of their owner (the bridge manager). The owner
// may go while an operation waits: after each wait an operation calls ensureAlive(),
// which raises OwnerGone once it has.
class FamilyContext {
 public:
  virtual ~FamilyContext() = default;
  virtual void ensureAlive() const = 0;
  virtual const FamilyTimings& timings() const = 0;
  virtual QStringList localSubnets() = 0;
  // Addresses of the configured printers that are on the LAN now.
  virtual QSet<QString> lanConnectedAddresses() const = 0;
  virtual QList<PrinterConfigPtr> printers() const = 0;
  // The finder run under `key` while one is in progress, else a new run of `start`:
  // relocations of several printers of one family share one run.
  virtual SharedTask<QList<DiscoveredDevice>> sharedSearch(
      const QString& key, const std::function<QCoro::Task<QList<DiscoveredDevice>>()>& start) = 0;
};
using FamilyContextPtr = std::shared_ptr<FamilyContext>;

// One family's part of a discovery run.
struct DiscoveryStage {
  // The brand asked for, or none for every family.
  std::optional<PrinterType> brand;
  std::optional<QString> prusaSecret;
  QString prusaUsername;
  DiscoveryCancellationPtr token;
  // Stages of the run before this one.
  int stagesBefore = 0;
  // Addresses found by the stages before.
  QSet<QString> knownAddresses;
  // The run's phase text and share done.
  std::function<void(const QString& text, double fraction)> progress;
};

// One address typed by the user, asked of the families in two rounds: each family's
// direct question first (in table order), then its fall-backs.
struct AddressProbe {
  enum class Round { direct, fallback };
  QString ip;
  std::optional<PrinterType> brand;
  std::optional<QString> secret;
  QString prusaUsername;
  // What answered so far, in order.
  QList<DiscoveredDevice> found;
};

// A printer the user adds: the found device and what the user entered for it.
struct AddPrinterRequest {
  DiscoveredDevice device;
  // Access code, API key or PrusaLink password (may be empty where the family needs none).
  QString accessCredential;
  // The serial the user typed, or empty.
  QString serial;
  // The user's model choice (Bambu, Klipper and Prusa printers).
  std::optional<QString> model;
  QString prusaUsername = QStringLiteral("maker");
};

// A protocol family of printers: how they are found, identified at an address,
// checked, searched for when they move, and stored when added. Every operation that
// reaches a printer goes through the family's own network seam.
class PrinterFamily {
 public:
  virtual ~PrinterFamily() = default;

  // A short stable key ("bambu", "moonraker", ...).
  virtual QString key() const = 0;
  // The brands the wizard offers for this family.
  virtual QList<PrinterType> brands() const = 0;
  // Whether printers of `type` speaking `protocol` are this family's.
  virtual bool owns(PrinterType type, std::optional<ElegooProtocol> protocol) const = 0;
  // Whether a discovery run or an address probe for `brand` (none: every family) asks
  // this family.
  virtual bool searchedFor(std::optional<PrinterType> brand) const = 0;
  // The printers name no make the bridge can read: the user picks it.
  virtual bool userPicksMake() const { return false; }

  // Its stage of a discovery run; failures other than cancellation are logged and
  // count as nothing found.
  virtual QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryStage stage, FamilyContextPtr context) = 0;
  // Its round of an address probe: adds what answered to `probe.found`.
  virtual QCoro::Task<AddressProbe> probeAddress(AddressProbe probe, AddressProbe::Round round,
                                                 FamilyContextPtr context) = 0;
  // A found device completed with the credential the user entered.
  virtual QCoro::Task<DiscoveredDevice> enrich(DiscoveredDevice device, QString secret, QString prusaUsername,
                                               FamilyContextPtr context) {
    (void)secret;
    (void)prusaUsername;
    (void)context;
    co_return device;
  }

  // Checks a new printer and gives its stored settings (all but id and registration);
  // a refusal is a StateError with the text to show.
  virtual QCoro::Task<PrinterConfig> prepareAdd(AddPrinterRequest request, FamilyContextPtr context) = 0;
  // The family's check of a new access code for a configured printer: a reason for
  // the user, or none when it passed.
  virtual QCoro::Task<std::optional<QString>> checkAccessCode(PrinterConfigPtr printer, QString code,
                                                              FamilyContextPtr context) = 0;
  // What the family finds at one address. `typedAddress`: the user gave the address.
  virtual QCoro::Task<std::optional<DiscoveredDevice>> identifyAt(PrinterConfigPtr printer, QString ip,
                                                                  bool typedAddress, FamilyContextPtr context) = 0;

  // Moved printers. Whether the printer can be looked for at all.
  virtual bool searchable(const PrinterConfig& printer) const {
    (void)printer;
    return true;
  }
  // The quick search by the printer's LAN serial.
  virtual QCoro::Task<std::optional<QString>> findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) = 0;
  // The slow search over the local networks; none where the family has no sweep.
  virtual QCoro::Task<std::optional<QString>> sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) {
    (void)printer;
    (void)context;
    co_return std::nullopt;
  }
  // After a run for every family did not find the printer: the family's own search
  // for printers such a run cannot find by serial; none by default.
  virtual QCoro::Task<std::optional<QString>> searchAfterRun(PrinterConfigPtr printer, FamilyContextPtr context) {
    (void)printer;
    (void)context;
    co_return std::nullopt;
  }
};

// The families, in the order discovery runs ask them. The table is the one place the
// bridge learns which families exist.
class PrinterFamilies {
 public:
  PrinterFamilies() = default;
  // `local`: this machine's networks, for the families' sweeps; none gives no network.
  explicit PrinterFamilies(std::vector<std::shared_ptr<PrinterFamily>> families,
                           std::shared_ptr<LocalNetworks> local = nullptr)
      : _families(std::move(families)), _local(std::move(local)) {}

  // The reason shown when no family of the table takes a printer.
  static QString unavailable() { return QStringLiteral("Printer checks are not available."); }

  bool isEmpty() const { return _families.empty(); }
  const std::vector<std::shared_ptr<PrinterFamily>>& all() const { return _families; }
  std::shared_ptr<PrinterFamily> of(PrinterType type, std::optional<ElegooProtocol> protocol) const;
  std::shared_ptr<PrinterFamily> of(const PrinterConfig& printer) const {
    return of(printer.type, printer.elegooProtocol);
  }
  std::shared_ptr<PrinterFamily> of(const DiscoveredDevice& device) const {
    return of(device.brand, device.elegooProtocol);
  }
  std::shared_ptr<PrinterFamily> byKey(const QString& key) const;

  // Every family asked for `brand`, in table order.
  std::vector<std::shared_ptr<PrinterFamily>> searchedFor(std::optional<PrinterType> brand) const;

  // "a.b.c.0/24" of each local IPv4 network.
  QStringList localSubnets() const { return _local ? _local->localSubnets() : QStringList(); }

 private:
  std::vector<std::shared_ptr<PrinterFamily>> _families;
  std::shared_ptr<LocalNetworks> _local;
};
using PrinterFamiliesPtr = std::shared_ptr<const PrinterFamilies>;

// --- Shared by the families --------------------------------------------------------------

namespace family_detail {

// A finder's failure counts as nothing found (cancellation included: callers check the
// token right after).
QCoro::Task<QList<DiscoveredDevice>> orNothing(QCoro::Task<QList<DiscoveredDevice>> finder);
QCoro::Task<std::optional<DiscoveredDevice>> orNone(QCoro::Task<std::optional<DiscoveredDevice>> finder);

// The trimmed text, or none when it is missing or blank.
std::optional<QString> trimmedText(const std::optional<QString>& text);

// The settings every new printer stores; the family fills in the rest.
PrinterConfig newPrinterSettings(const AddPrinterRequest& request, const QString& serial,
                                 std::optional<QString> model);

// The address of the printer's LAN serial among `devices`; logs what was seen when none.
std::optional<QString> addressOfSerial(const QList<DiscoveredDevice>& devices, const PrinterConfig& printer);

}  // namespace family_detail
