#include <stdexcept>

#include "core/ipv4.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "lan/discovery_cancellation.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "services/bridge_manager_helpers.h"

using namespace manager_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;

bool isKlipperBrand(PrinterType brand) {
  return brand == PrinterType::elegoo || brand == PrinterType::qidi || brand == PrinterType::snapmaker;
}

QSet<QString> addressesOf(const DiscoveredDeviceMap& devices) {
  QSet<QString> ips;
  for (const DiscoveredDevice& device : devices) ips.insert(device.ip);
  return ips;
}

// A finder's failure counts as nothing found (cancellation included: the caller
// checks the token right after).
QCoro::Task<DeviceList> orNothing(QCoro::Task<DeviceList> finder) {
  try {
    co_return co_await std::move(finder);
  } catch (...) {
    co_return DeviceList{};
  }
}

QCoro::Task<std::optional<DiscoveredDevice>> orNone(QCoro::Task<std::optional<DiscoveredDevice>> finder) {
  try {
    co_return co_await std::move(finder);
  } catch (...) {
    co_return std::nullopt;
  }
}

QString nullable(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

}  // namespace

// --- Progress ---------------------------------------------------------------------------------

void BridgeManager::_setDiscoveryProgress(const QString& text, double fraction) {
  _discoveryProgress = std::clamp(fraction, 0.0, 1.0);
  _discoveryStatus = text;
  notifyListeners();
}

void BridgeManager::_setRunProgress(const DiscoveryCancellationPtr& token, const QString& text, double fraction) {
  // A run that a newer one replaced keeps quiet until it notices its cancellation.
  if (_discoveryCancellation != token) return;
  _setDiscoveryProgress(text, fraction);
}

void BridgeManager::_updateDiscovering() { _discovering = _discoveryCancellation != nullptr || _addressProbes > 0; }

void BridgeManager::_storeDiscovered(const QList<DiscoveredDevice>& devices) {
  DiscoveredDeviceMap map;
  for (const DiscoveredDevice& device : _discovered) map.insert(device.deviceKey(), device);
  for (const DiscoveredDevice& device : devices) putDiscovered(map, device);
  _discovered = map.values();
}

// --- discoverPrinters ------------------------------------------------------------------------

QCoro::Task<int> BridgeManager::discoverPrinters(DiscoveryRequest request) {
  QPointer<BridgeManager> self(this);
  if (_discoveryCancellation) _discoveryCancellation->cancel();
  const auto token = std::make_shared<DiscoveryCancellation>();
  _discoveryCancellation = token;
  _updateDiscovering();
  _setRunProgress(token, QStringLiteral("Searching via mDNS and SSDP\u2026"), 0.02);

  const Result<int> run = co_await capture(_runDiscovery(std::move(request), token));
  ensureAlive(self);
  if (failedWith<DiscoveryCancelledException>(run.failure)) {
    appLog().info(QStringLiteral("Printer discovery cancelled"));
  }
  // A run replaced by a newer one leaves the newer run's state alone.
  if (_discoveryCancellation == token) {
    _discoveryCancellation.reset();
    _discoveryProgress = 0;
    _discoveryStatus.clear();
  }
  _updateDiscovering();
  if (!_discovering) {
    _discoveryProgress = 0;
    _discoveryStatus.clear();
  }
  notifyListeners();
  if (run.failure) std::rethrow_exception(run.failure);
  co_return *run.value;
}

QCoro::Task<int> BridgeManager::_runDiscovery(DiscoveryRequest request, DiscoveryCancellationPtr token) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<DiscoveryBackend> discovery = _seams.discovery;
  const BridgeManagerTimings timings = _seams.timings;
  const std::optional<PrinterType> brand = request.brand;
  const bool bambu = !brand || *brand == PrinterType::bambu;
  const bool prusa = !brand || *brand == PrinterType::prusa;
  const bool elegoo = !brand || *brand == PrinterType::elegoo;
  const bool klipper = brand && isKlipperBrand(*brand);
  DiscoveredDeviceMap found;

  if (bambu) {
    const SharedTask<DeviceList> mdns(orNothing(discovery->bambuMdnsDiscover(timings.bambuListen, token)));
    const SharedTask<DeviceList> ssdp(orNothing(discovery->bambuSsdpDiscover(timings.bambuListen, token)));
    const DeviceList fromMdns = co_await mdns.wait();
    const DeviceList fromSsdp = co_await ssdp.wait();
    ensureAlive(self);
    token->throwIfCancelled();
    for (const DiscoveredDevice& device : fromMdns) putDiscovered(found, device);
    for (const DiscoveredDevice& device : fromSsdp) putDiscovered(found, device);

    _setRunProgress(token, QStringLiteral("Scanning local subnet\u2026"), 0.2);
    co_await sleepFor(timings.subnetStagePause);
    ensureAlive(self);
    const QStringList subnets = discovery->localSubnets();
    QSet<QString> known = addressesOf(found);
    const int n = static_cast<int>(subnets.size());
    for (int i = 0; i < n; ++i) {
      token->throwIfCancelled();
      const QString subnet = subnets[i];
      appLog().info(QStringLiteral("Scanning subnet %1 for Bambu printers").arg(subnet));
      DiscoverySweepProgress onProgress = [self, token, subnet, i, n](int done, int total) {
        if (!self || total <= 0) return;
        const double share = 0.65 / n;
        self->_setRunProgress(token, QStringLiteral("Scanning %1 (%2/%3)\u2026").arg(subnet).arg(done).arg(total),
                              0.2 + share * i + share * done / total);
      };
      const Result<DeviceList> swept = co_await capture(
          discovery->scanBambuSubnet(subnet, known, token, std::move(onProgress), timings.discoveryPortBatch));
      ensureAlive(self);
      if (failedWith<DiscoveryCancelledException>(swept.failure)) std::rethrow_exception(swept.failure);
      if (swept.failure) {
        appLog().error(QStringLiteral("Subnet scan failed for %1: %2").arg(subnet, describeException(swept.failure)));
        continue;
      }
      for (const DiscoveredDevice& device : *swept.value) putDiscovered(found, device);
      known += addressesOf(found);
    }
  }

  if (elegoo) {
    token->throwIfCancelled();
    _setRunProgress(token, QStringLiteral("Searching for Elegoo printers\u2026"), bambu ? 0.85 : 0.4);
    const Result<DeviceList> result = co_await capture(discovery->elegooDiscover(timings.elegooListen, token));
    ensureAlive(self);
    if (failedWith<DiscoveryCancelledException>(result.failure)) std::rethrow_exception(result.failure);
    if (result.failure) {
      appLog().error(QStringLiteral("Elegoo discovery failed: ") + describeException(result.failure));
    } else {
      for (const DiscoveredDevice& device : *result.value) putDiscovered(found, device);
    }
  }

  if (klipper) {
    token->throwIfCancelled();
    _setRunProgress(token, QStringLiteral("Searching for Klipper printers\u2026"), 0.5);
    DiscoverySweepProgress onProgress = [self, token](int done, int total) {
      if (!self || total <= 0) return;
      self->_setRunProgress(token, QStringLiteral("Searching for Klipper printers (%1/%2)\u2026").arg(done).arg(total),
                            0.5 + 0.45 * done / total);
    };
    const Result<QList<MoonrakerSighting>> result =
        co_await capture(discovery->scanMoonrakerSubnets(addressesOf(found), token, std::move(onProgress)));
    ensureAlive(self);
    if (failedWith<DiscoveryCancelledException>(result.failure)) std::rethrow_exception(result.failure);
    if (result.failure) {
      appLog().error(QStringLiteral("Moonraker discovery failed: ") + describeException(result.failure));
    } else {
      for (const MoonrakerSighting& host : *result.value) putDiscovered(found, discovery->moonrakerDevice(host, *brand));
    }
  }

  if (prusa) {
    token->throwIfCancelled();
    _setRunProgress(token, QStringLiteral("Searching for Prusa printers\u2026"), 0.9);
    const Result<DeviceList> result = co_await capture(
        discovery->prusaMdnsDiscover(request.prusaSecret, request.prusaUsername, token, std::nullopt));
    ensureAlive(self);
    if (failedWith<DiscoveryCancelledException>(result.failure)) std::rethrow_exception(result.failure);
    if (result.failure) {
      appLog().error(QStringLiteral("Prusa mDNS discovery failed: ") + describeException(result.failure));
    } else {
      for (const DiscoveredDevice& device : *result.value) putDiscovered(found, device);
    }
  }

  _discovered = found.values();
  _setRunProgress(token, QStringLiteral("Scan complete"), 1);
  const int count = static_cast<int>(found.size());
  appLog().info(QStringLiteral("Discovered %1 printers").arg(count));
  co_return count;
}

void BridgeManager::cancelDiscovery() {
  if (_discoveryCancellation) _discoveryCancellation->cancel();
  if (_discovering) _setDiscoveryProgress(QStringLiteral("Cancelling\u2026"), _discoveryProgress);
}

// --- discoverAtIp ----------------------------------------------------------------------------

QCoro::Task<QList<DiscoveredDevice>> BridgeManager::discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                                 std::optional<QString> secret,
                                                                 QString prusaUsername) {
  QPointer<BridgeManager> self(this);
  const std::optional<QString> address = canonicalIpv4(ip.trimmed());
  if (!address) throw std::invalid_argument(("Invalid IPv4 address: " + ip).toStdString());
  const QString a = *address;
  const bool bambu = !brand || *brand == PrinterType::bambu;
  const bool prusa = !brand || *brand == PrinterType::prusa;
  const bool elegoo = !brand || *brand == PrinterType::elegoo;
  if (secret && secret->trimmed().isEmpty()) secret.reset();

  ++_addressProbes;
  _updateDiscovering();
  notifyListeners();

  const std::shared_ptr<DiscoveryBackend> discovery = _seams.discovery;
  const BridgeManagerTimings timings = _seams.timings;
  auto probe = [](std::shared_ptr<DiscoveryBackend> discovery, BridgeManagerTimings timings, QString a,
                  std::optional<PrinterType> brand, bool bambu, bool prusa, bool elegoo,
                  std::optional<QString> secret, QString user) -> QCoro::Task<DeviceList> {
    DeviceList found;
    if (bambu || prusa) found = co_await discovery->probeHost(a, bambu, prusa, secret, user);
    const bool hasBambu = std::any_of(found.begin(), found.end(),
                                      [](const DiscoveredDevice& d) { return d.brand == PrinterType::bambu; });
    if (bambu && !hasBambu) {
      const SharedTask<std::optional<DiscoveredDevice>> ssdp(orNone(discovery->bambuSsdpDiscoverAt(a, timings.probeBambuSsdp)));
      const SharedTask<std::optional<DiscoveredDevice>> mdns(orNone(discovery->bambuMdnsLookupAtIp(a)));
      const SharedTask<bool> port(discovery->hasBambuControlPort(a));
      const std::optional<DiscoveredDevice> bySsdp = co_await ssdp.wait();
      const std::optional<DiscoveredDevice> byMdns = co_await mdns.wait();
      const bool portOpen = co_await port.wait();
      if (bySsdp) {
        found << *bySsdp;
      } else if (byMdns) {
        found << *byMdns;
      } else if (portOpen) {
        found << DiscoveredDevice{PrinterType::bambu, QStringLiteral("unknown-") + a, QStringLiteral("Bambu printer"),
                                  a, std::nullopt, std::nullopt};
      }
    }
    if (elegoo && found.isEmpty()) {
      if (std::optional<DiscoveredDevice> device = co_await discovery->elegooDiscoverAt(a)) found << *device;
    }
    if (brand && isKlipperBrand(*brand) && found.isEmpty()) {
      if (std::optional<DiscoveredDevice> device = co_await discovery->moonrakerDiscoverAt(a, *brand, std::nullopt)) {
        found << *device;
      }
    }
    co_return found;
  };
  const Result<DeviceList> result =
      co_await capture(probe(discovery, timings, a, brand, bambu, prusa, elegoo, secret, prusaUsername));
  ensureAlive(self);
  if (!result.failure) {
    _storeDiscovered(*result.value);
    appLog().info(QStringLiteral("IP probe %1 found %2 printer(s)").arg(a).arg(result.value->size()));
  }
  --_addressProbes;
  _updateDiscovering();
  if (!_discovering) {
    _discoveryProgress = 0;
    _discoveryStatus.clear();
  }
  notifyListeners();
  if (result.failure) std::rethrow_exception(result.failure);
  co_return *result.value;
}

// --- enrichDiscoveredDevice ------------------------------------------------------------------

QCoro::Task<std::optional<DiscoveredDevice>> BridgeManager::enrichDiscoveredDevice(QString secret, QString deviceKey,
                                                                                   QString prusaUsername) {
  QPointer<BridgeManager> self(this);
  std::optional<DiscoveredDevice> held;
  for (const DiscoveredDevice& device : _discovered) {
    if (device.deviceKey() == deviceKey) {
      held = device;
      break;
    }
  }
  if (!held) co_return std::nullopt;
  DiscoveredDevice d = *held;
  const std::shared_ptr<DiscoveryBackend> discovery = _seams.discovery;
  const std::shared_ptr<PrinterFamilyChecks> checks = _seams.familyChecks;
  const BridgeManagerTimings timings = _seams.timings;
  const QString code = secret.trimmed();

  if (d.brand == PrinterType::bambu) {
    if (!code.isEmpty()) {
      const std::optional<DiscoveredDevice> probed = co_await checks->bambuProbe(d.ip, code);
      ensureAlive(self);
      if (probed) d = mergeDiscoveredDevices(d, *probed);
    }
    const QString ip = d.ip;
    if (!hasKnownSerial(d)) {
      const QString label = QStringLiteral("multicast SSDP");
      QCoro::Task<DeviceList> finder = orNothing(discovery->bambuSsdpDiscover(timings.enrichSsdpListen, nullptr));
      const DiscoveredDevice merged = co_await _bambuSweepForIp(ip, d, std::move(finder), label);
      ensureAlive(self);
      d = merged;
    }
    if (!hasKnownSerial(d)) {
      const QString label = QStringLiteral("mDNS");
      QCoro::Task<DeviceList> finder = orNothing(discovery->bambuMdnsDiscover(timings.enrichMdnsListen, nullptr));
      const DiscoveredDevice merged = co_await _bambuSweepForIp(ip, d, std::move(finder), label);
      ensureAlive(self);
      d = merged;
    }
    appLog().debug(QStringLiteral("Bambu enrich for %1 \u2192 serial=%2 (known=%3) model=%4")
                       .arg(d.ip, d.serial, hasKnownSerial(d) ? QStringLiteral("true") : QStringLiteral("false"),
                            nullable(d.model)));
  } else if (d.brand == PrinterType::prusa && !code.isEmpty()) {
    // A named value: GCC 12 destroys a braced temporary inside a co_await expression twice.
    const PrusaLinkCredentials credentials{code, prusaUsername, std::nullopt};
    const Result<PrusaLinkInfo> info = co_await capture(checks->prusaFetchInfo(credentials, d.ip));
    ensureAlive(self);
    if (info.failure) {
      appLog().warn(QStringLiteral("Prusa enrich failed for %1: %2").arg(d.ip, describeException(info.failure)));
    } else {
      const PrusaLinkInfo& i = *info.value;
      const QString hostName = i.hostName.value_or(QString());
      std::optional<QString> model = d.model;
      if (!i.printerType.value_or(QString()).trimmed().isEmpty()) {
        model = i.printerType;
      } else if (!hostName.trimmed().isEmpty()) {
        model = hostName;
      }
      const DiscoveredDevice fetched{PrinterType::prusa, i.serial, hostName.isEmpty() ? d.name : hostName, d.ip,
                                     model, std::nullopt};
      d = mergeDiscoveredDevices(d, fetched);
    }
  }

  DiscoveredDeviceMap map;
  for (const DiscoveredDevice& device : _discovered) map.insert(device.deviceKey(), device);
  putDiscovered(map, d);
  _discovered = map.values();
  notifyListeners();
  co_return d;
}

QCoro::Task<DiscoveredDevice> BridgeManager::_bambuSweepForIp(QString ip, DiscoveredDevice device,
                                                              QCoro::Task<QList<DiscoveredDevice>> finder,
                                                              QString label) {
  const DeviceList seen = co_await std::move(finder);
  QStringList listed;
  for (const DiscoveredDevice& d : seen) listed << d.ip + u'=' + d.serial;
  appLog().debug(QStringLiteral("%1 sweep for %2 saw %3 Bambu(s): %4").arg(label, ip).arg(seen.size()).arg(listed.join(QStringLiteral(", "))));
  for (const DiscoveredDevice& d : seen) {
    if (d.ip == ip) co_return mergeDiscoveredDevices(device, d);
  }
  co_return device;
}
