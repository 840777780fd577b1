#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "services/bridge_manager_helpers.h"

using namespace manager_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;
using Backend = std::shared_ptr<DiscoveryBackend>;

bool searchedByCredential(const PrinterConfig& printer) {
  // A PrusaLink printer answers finders only through Digest; with an API key it
  // cannot be looked for.
  return printer.type != PrinterType::prusa ||
         (printer.prusaAuthMode && *printer.prusaAuthMode == PrusaAuthMode::digest);
}

// The shared runs below hold the backend in their own frames: they may outlive the
// relocation that started them, and the manager too.

QCoro::Task<DeviceList> emptyOnFailure(Backend backend, QCoro::Task<DeviceList> finder) {
  (void)backend;
  try {
    co_return co_await std::move(finder);
  } catch (...) {
    co_return DeviceList{};
  }
}

QCoro::Task<DeviceList> discoverBambu(Backend backend, BridgeManagerTimings timings) {
  const SharedTask<DeviceList> ssdp(
      emptyOnFailure(backend, backend->bambuSsdpDiscover(timings.relocationBambuListen, nullptr)));
  const SharedTask<DeviceList> mdns(
      emptyOnFailure(backend, backend->bambuMdnsDiscover(timings.relocationBambuListen, nullptr)));
  // SSDP first, then mDNS, not merged: the serial look-up takes the first match.
  DeviceList devices = co_await ssdp.wait();
  devices += co_await mdns.wait();
  co_return devices;
}

QCoro::Task<DeviceList> discoverElegoo(Backend backend, BridgeManagerTimings timings) {
  co_return co_await emptyOnFailure(backend, backend->elegooDiscover(timings.relocationElegooListen, nullptr));
}

QCoro::Task<DeviceList> sweepBambuSubnet(Backend backend, QString subnet, QSet<QString> skip, int batch) {
  const DiscoverySweepProgress noProgress;
  co_return co_await emptyOnFailure(backend, backend->scanBambuSubnet(subnet, skip, nullptr, noProgress, batch));
}

QCoro::Task<QList<MoonrakerSighting>> sweepMoonraker(Backend backend, QSet<QString> skip) {
  try {
    const DiscoverySweepProgress noProgress;
    co_return co_await backend->scanMoonrakerSubnets(skip, nullptr, noProgress);
  } catch (...) {
    co_return QList<MoonrakerSighting>{};
  }
}

}  // namespace

// --- The watch -------------------------------------------------------------------------------

void BridgeManager::_startMovedPrinterWatch() {
  if (_movedWatch) {
    _movedWatch->stop();
    _movedWatch->deleteLater();
    _movedWatch = nullptr;
  }
  _movedWatch = new QTimer(this);
  _movedWatch->setInterval(_seams.timings.movedWatchInterval);
  QObject::connect(_movedWatch, &QTimer::timeout, this, [this] { _onMovedWatchTick(); });
  _movedWatch->start();
}

void BridgeManager::_onMovedWatchTick() {
  // Side by side: one printer's long search never delays another's.
  const QList<PrinterConfigPtr> printers = _printers;
  for (const PrinterConfigPtr& printer : printers) runDetached(_watchForMovedPrinter(printer));
}

QCoro::Task<> BridgeManager::_watchForMovedPrinter(PrinterConfigPtr printer) {
  const QString id = printer->id;
  if (!_isConfigured(printer)) co_return;
  if (runtimeFor(id).lanConnected) {
    _forgetOutage(id);
    co_return;
  }
  if (_discovering || localNetworkBlocked()) co_return;
  const QDateTime now = _seams.session.clock->nowDateTime();
  if (!_offlineSince.contains(id)) _offlineSince.insert(id, now);
  if (now < _offlineSince.value(id).addMSecs(_seams.timings.offlineGrace.count())) co_return;
  const auto last = _lastRelocateAttempt.constFind(id);
  if (last != _lastRelocateAttempt.cend() && now < last->addMSecs(_seams.timings.relocateCooldown.count())) co_return;
  co_await _relocate(printer, !_sweptThisOutage.contains(id));
}

// --- Relocation -------------------------------------------------------------------------------

QCoro::Task<bool> BridgeManager::searchForPrinter(QString id) {
  const PrinterConfigPtr printer = _printerById(id);
  if (!printer) co_return false;
  co_return co_await _relocate(printer, true);
}

QCoro::Task<bool> BridgeManager::_relocate(PrinterConfigPtr printer, bool fullSweep) {
  QPointer<BridgeManager> self(this);
  const QString id = printer->id;
  if (_relocating.contains(id)) co_return false;
  _relocating.insert(id);
  _lastRelocateAttempt.insert(id, _seams.session.clock->nowDateTime());
  if (fullSweep) {
    _sweptThisOutage.insert(id);
    _setSearchStatus(id, PrinterSearchStatus::searching);
  }
  const Result<bool> outcome = co_await capture(_relocateSteps(printer, fullSweep));
  ensureAlive(self);
  _relocating.remove(id);
  if (outcome.failure) {
    if (failedWith<OwnerGone>(outcome.failure)) std::rethrow_exception(outcome.failure);
    appLog().warn(QStringLiteral("Re-resolve failed for %1: %2")
                      .arg(serialOf(*printer), describeException(outcome.failure)));
    _setSearchStatus(id, PrinterSearchStatus::notFound);
    co_return false;
  }
  co_return *outcome.value;
}

QCoro::Task<bool> BridgeManager::_relocateSteps(PrinterConfigPtr printer, bool fullSweep) {
  QPointer<BridgeManager> self(this);
  const QString id = printer->id;
  const BridgeManagerTimings timings = _seams.timings;
  std::optional<QString> ip;

  // A limit stops only the waiting; the search behind it runs on and is dropped.
  const Result<std::optional<QString>> quick =
      co_await capture(withTimeout(_findByLanSerial(printer), timings.quickSearchLimit));
  ensureAlive(self);
  if (quick.failure && !failedWith<TimeoutError>(quick.failure)) std::rethrow_exception(quick.failure);
  if (!quick.failure) ip = *quick.value;

  if (!ip && fullSweep) {
    const Result<std::optional<QString>> sweep =
        co_await capture(withTimeout(_sweepForLanSerial(printer), timings.sweepLimit));
    ensureAlive(self);
    if (failedWith<TimeoutError>(sweep.failure)) {
      appLog().warn(QStringLiteral("Subnet sweep for %1 timed out").arg(serialOf(*printer)));
    } else if (sweep.failure) {
      std::rethrow_exception(sweep.failure);
    } else {
      ip = *sweep.value;
    }
  }

  if (ip && *ip != printer->ipAddress) {
    const bool confirmed = co_await _confirmedAt(printer, *ip);
    ensureAlive(self);
    if (!confirmed) ip.reset();
  }
  if (!ip) {
    _setSearchStatus(id, PrinterSearchStatus::notFound);
    co_return false;
  }
  _setSearchStatus(id, std::nullopt);
  if (*ip == printer->ipAddress) {
    if (const std::shared_ptr<BridgeSession> session = _session(id)) session->retryLanNow();
  } else {
    co_await _moveTo(printer, *ip, QStringLiteral("moved"));
    ensureAlive(self);
  }
  co_return true;
}

QCoro::Task<bool> BridgeManager::_confirmedAt(PrinterConfigPtr printer, QString ip) {
  QPointer<BridgeManager> self(this);
  // Answers from finders can be stale or name the wrong host; the printer's own
  // family check at the new address must name the same serial before it moves.
  const Result<std::optional<DiscoveredDevice>> found = co_await capture(_identifyAt(printer, ip));
  ensureAlive(self);
  if (!found.failure && *found.value &&
      addressForLanSerial(QList<DiscoveredDevice>{**found.value}, printer->type, printer->lanSerial) == ip) {
    co_return true;
  }
  QString answer;
  if (found.failure) {
    answer = describeException(found.failure);
  } else if (!*found.value) {
    answer = QStringLiteral("nothing answered there");
  } else {
    answer = QStringLiteral("the printer there reports serial ") + (*found.value)->serial;
  }
  appLog().warn(QStringLiteral("Re-resolve: %1 was reported at %2 but not confirmed there (%3)")
                    .arg(serialOf(*printer), ip, answer));
  co_return false;
}

SharedTask<QList<DiscoveredDevice>> BridgeManager::_sharedRediscovery(
    const QString& key, const std::function<QCoro::Task<QList<DiscoveredDevice>>()>& finder) {
  return joinInFlight(_rediscoveries, key, finder);
}

QSet<QString> BridgeManager::_lanConnectedAddresses() const {
  QSet<QString> addresses;
  for (const PrinterConfigPtr& printer : _printers) {
    if (runtimeFor(printer->id).lanConnected) addresses.insert(printer->ipAddress);
  }
  return addresses;
}

QCoro::Task<std::optional<QString>> BridgeManager::_findByLanSerial(PrinterConfigPtr printer) {
  QPointer<BridgeManager> self(this);
  const Backend discovery = _seams.discovery;
  const BridgeManagerTimings timings = _seams.timings;
  if (!searchedByCredential(*printer)) co_return std::nullopt;

  if (isMoonrakerFamily(*printer)) {
    // A Klipper printer is asked at its stored address; sweeps find it elsewhere.
    const std::optional<DiscoveredDevice> device = co_await _identifyAt(printer, printer->ipAddress);
    ensureAlive(self);
    if (!device) co_return std::nullopt;
    co_return addressForLanSerial(DeviceList{*device}, printer->type, printer->lanSerial);
  }

  // Shared runs are set up outside the co_await expressions: GCC 12 destroys a
  // lambda or braced temporary inside one twice.
  DeviceList devices;
  if (printer->type == PrinterType::elegoo) {
    const SharedTask<DeviceList> run =
        _sharedRediscovery(QStringLiteral("elegoo"), [discovery, timings] { return discoverElegoo(discovery, timings); });
    devices = co_await run.wait();
  } else if (printer->type == PrinterType::bambu) {
    const SharedTask<DeviceList> run =
        _sharedRediscovery(QStringLiteral("bambu"), [discovery, timings] { return discoverBambu(discovery, timings); });
    devices = co_await run.wait();
  } else {
    devices = co_await discovery->prusaMdnsDiscover(printer->accessCredential, prusaUserOf(*printer), nullptr,
                                                    printer->prusaAuthMode);
  }
  ensureAlive(self);
  const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial);
  if (!ip) {
    QStringList seen;
    for (const DiscoveredDevice& device : devices) seen << device.serial + u'@' + device.ip;
    appLog().debug(QStringLiteral("Re-resolve: %1 (%2) not found on the network; saw %3 %4 device(s): %5")
                       .arg(serialOf(*printer), printer->lanSerial)
                       .arg(devices.size())
                       .arg(valueName(printer->type), seen.join(QStringLiteral(", "))));
  }
  co_return ip;
}

QCoro::Task<std::optional<QString>> BridgeManager::_sweepForLanSerial(PrinterConfigPtr printer) {
  QPointer<BridgeManager> self(this);
  const Backend discovery = _seams.discovery;
  const BridgeManagerTimings timings = _seams.timings;
  if (!searchedByCredential(*printer)) co_return std::nullopt;
  if (isMoonrakerFamily(*printer)) co_return co_await _sweepForMoonraker(printer);
  // The Centauri Carbons answer their UDP finders only; there is nothing to sweep.
  if (printer->type == PrinterType::elegoo) co_return std::nullopt;

  const QSet<QString> skip = _lanConnectedAddresses();
  const QStringList subnets = discovery->localSubnets();
  for (const QString& subnet : subnets) {
    DeviceList devices;
    if (printer->type == PrinterType::bambu) {
      const int batch = timings.relocationPortBatch;
      const SharedTask<DeviceList> run =
          _sharedRediscovery(QStringLiteral("bambu-sweep ") + subnet, [discovery, subnet, skip, batch] {
            return sweepBambuSubnet(discovery, subnet, skip, batch);
          });
      devices = co_await run.wait();
    } else {
      devices = co_await discovery->scanPrusaSubnet(subnet, printer->prusaAuthMode, printer->accessCredential,
                                                    prusaUserOf(*printer));
    }
    ensureAlive(self);
    if (const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial)) {
      appLog().info(QStringLiteral("Subnet sweep found %1 at %2").arg(serialOf(*printer), *ip));
      co_return ip;
    }
  }
  appLog().debug(QStringLiteral("Subnet sweep: %1 not found").arg(serialOf(*printer)));
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> BridgeManager::_sweepForMoonraker(PrinterConfigPtr printer) {
  QPointer<BridgeManager> self(this);
  const Backend discovery = _seams.discovery;
  const QSet<QString> skip = _lanConnectedAddresses();
  const std::function<QCoro::Task<QList<MoonrakerSighting>>()> start = [discovery, skip] {
    return sweepMoonraker(discovery, skip);
  };
  const SharedTask<QList<MoonrakerSighting>> run = joinInFlight(_moonrakerSweeps, QStringLiteral("moonraker"), start);
  const QList<MoonrakerSighting> hosts = co_await run.wait();
  ensureAlive(self);
  DeviceList devices;
  for (const MoonrakerSighting& host : hosts) devices << discovery->moonrakerDevice(host, printer->type);
  const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial);
  appLog().debug(QStringLiteral("Moonraker sweep: %1 %2")
                     .arg(serialOf(*printer),
                          ip ? QStringLiteral("at ") + *ip
                             : QStringLiteral("not found among %1 host(s)").arg(hosts.size())));
  co_return ip;
}

// --- Discover and reconnect --------------------------------------------------------------------

QCoro::Task<DiscoverySummary> BridgeManager::discoverAndReconnect() {
  QPointer<BridgeManager> self(this);
  // Relocations in flight finish first, so their finders are not answered twice.
  const QList<SharedTask<QList<DiscoveredDevice>>> pending = _rediscoveries.values();
  for (const SharedTask<QList<DiscoveredDevice>>& run : pending) {
    if (run.isFinished()) continue;
    co_await capture(run.wait());
    ensureAlive(self);
  }

  DiscoverySummary summary;
  const DiscoveryRequest everyFamily{std::nullopt, std::nullopt, defaultPrusaUser()};
  summary.found = co_await discoverPrinters(everyFamily);
  ensureAlive(self);

  const QList<PrinterConfigPtr> printers = _printers;
  for (const PrinterConfigPtr& printer : printers) {
    if (!_isConfigured(printer) || runtimeFor(printer->id).lanConnected) continue;
    const QString id = printer->id;
    const QString label = printerLabel(*printer);
    const Result<std::optional<QString>> search = co_await capture(_reconnectAddress(printer));
    ensureAlive(self);
    if (search.failure) {
      if (failedWith<OwnerGone>(search.failure)) std::rethrow_exception(search.failure);
      appLog().warn(QStringLiteral("Re-resolve failed for %1: %2")
                        .arg(serialOf(*printer), describeException(search.failure)));
    }
    const std::optional<QString> ip = search.failure ? std::nullopt : *search.value;
    if (!ip) {
      summary.notFound << label;
      _sweptThisOutage.insert(id);
      _setSearchStatus(id, PrinterSearchStatus::notFound);
    } else if (*ip == printer->ipAddress) {
      if (const std::shared_ptr<BridgeSession> session = _session(id)) session->retryLanNow();
      summary.reconnecting << label;
    } else {
      co_await _moveTo(printer, *ip, QStringLiteral("found by Discover Printers"));
      ensureAlive(self);
      summary.moved << qMakePair(label, *ip);
    }
  }
  co_return summary;
}

QCoro::Task<std::optional<QString>> BridgeManager::_reconnectAddress(PrinterConfigPtr printer) {
  QPointer<BridgeManager> self(this);
  std::optional<QString> ip = addressForLanSerial(_discovered, printer->type, printer->lanSerial);
  // The run for all families finds neither API-key Prusa printers by serial nor
  // Klipper printers: those are looked for one by one.
  if (!ip && printer->type == PrinterType::prusa) {
    ip = co_await _findByLanSerial(printer);
    ensureAlive(self);
  }
  if (!ip && isMoonrakerFamily(*printer)) {
    ip = co_await _findByLanSerial(printer);
    ensureAlive(self);
    if (!ip) {
      ip = co_await _sweepForLanSerial(printer);
      ensureAlive(self);
    }
  }
  if (ip && *ip != printer->ipAddress) {
    const bool confirmed = co_await _confirmedAt(printer, *ip);
    ensureAlive(self);
    if (!confirmed) ip.reset();
  }
  co_return ip;
}
