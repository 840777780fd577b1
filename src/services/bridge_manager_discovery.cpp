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

QSet<QString> addressesOf(const DiscoveredDeviceMap& devices) {
  QSet<QString> ips;
  for (const DiscoveredDevice& device : devices) ips.insert(device.ip);
  return ips;
}

}  // namespace

// --- Progress ---------------------------------------------------------------------------------

void BridgeManager::_setRunProgress(const DiscoveryCancellationPtr& token, const QString& text, double fraction) {
  if (_discovery.setRunProgress(token, text, fraction)) notifyListeners();
}


void BridgeManager::_storeDiscovered(const QList<DiscoveredDevice>& devices) {
  DiscoveredDeviceMap map;
  for (const DiscoveredDevice& device : _discovered) map.insert(device.deviceKey(), device);
  for (const DiscoveredDevice& device : devices) putDiscovered(map, device);
  _discovered = map.values();
}

// --- discoverPrinters ------------------------------------------------------------------------

QCoro::Task<int> BridgeManager::discoverPrinters(DiscoveryRequest request) {
  QPointer<BridgeManager> self(this);
  const DiscoveryCancellationPtr token = _discovery.begin();
  _setRunProgress(token, QStringLiteral("Searching via mDNS and SSDP\u2026"), 0.02);

  const Result<int> run = co_await capture(_runDiscovery(std::move(request), token));
  ensureAlive(self);
  if (failedWith<DiscoveryCancelledException>(run.failure)) {
    appLog().info(QStringLiteral("Printer discovery cancelled"));
  }
  _discovery.end(token);
  notifyListeners();
  if (run.failure) std::rethrow_exception(run.failure);
  co_return *run.value;
}

QCoro::Task<int> BridgeManager::_runDiscovery(DiscoveryRequest request, DiscoveryCancellationPtr token) {
  QPointer<BridgeManager> self(this);
  const PrinterFamiliesPtr families = _seams.families;
  const FamilyContextPtr context = _familyContext();
  DiscoveredDeviceMap found;
  int stages = 0;
  for (const std::shared_ptr<PrinterFamily>& family : families->searchedFor(request.brand)) {
    token->throwIfCancelled();
    DiscoveryStage stage;
    stage.brand = request.brand;
    stage.prusaSecret = request.prusaSecret;
    stage.prusaUsername = request.prusaUsername;
    stage.token = token;
    stage.stagesBefore = stages++;
    stage.knownAddresses = addressesOf(found);
    stage.progress = [self, token](const QString& text, double fraction) {
      if (self) self->_setRunProgress(token, text, fraction);
    };
    const QList<DiscoveredDevice> devices = co_await family->discover(std::move(stage), context);
    ensureAlive(self);
    token->throwIfCancelled();
    for (const DiscoveredDevice& device : devices) putDiscovered(found, device);
  }

  _discovered = found.values();
  _setRunProgress(token, QStringLiteral("Scan complete"), 1);
  const int count = static_cast<int>(found.size());
  appLog().info(QStringLiteral("Discovered %1 printers").arg(count));
  co_return count;
}

void BridgeManager::cancelDiscovery() {
  if (_discovery.cancel()) {
    _discovery.setProgress(QStringLiteral("Cancelling\u2026"), _discovery.progress());
    notifyListeners();
  }
}

// --- discoverAtIp ----------------------------------------------------------------------------

QCoro::Task<QList<DiscoveredDevice>> BridgeManager::discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                                 std::optional<QString> secret,
                                                                 QString prusaUsername) {
  QPointer<BridgeManager> self(this);
  const std::optional<QString> address = canonicalIpv4(ip.trimmed());
  if (!address) throw std::invalid_argument(("Invalid IPv4 address: " + ip).toStdString());
  const QString a = *address;
  if (secret && secret->trimmed().isEmpty()) secret.reset();

  _discovery.beginAddressProbe();
  notifyListeners();

  // The probe holds the families and the context in its own frame: it runs on if the
  // manager goes.
  auto probe = [](std::vector<std::shared_ptr<PrinterFamily>> families, FamilyContextPtr context,
                  AddressProbe asked) -> QCoro::Task<QList<DiscoveredDevice>> {
    for (const AddressProbe::Round round : {AddressProbe::Round::direct, AddressProbe::Round::fallback}) {
      for (const std::shared_ptr<PrinterFamily>& family : families) {
        asked = co_await family->probeAddress(std::move(asked), round, context);
      }
    }
    co_return asked.found;
  };
  AddressProbe asked;
  asked.ip = a;
  asked.brand = brand;
  asked.secret = secret;
  asked.prusaUsername = prusaUsername;
  const Result<QList<DiscoveredDevice>> result =
      co_await capture(probe(_seams.families->searchedFor(brand), _familyContext(), std::move(asked)));
  ensureAlive(self);
  if (!result.failure) {
    _storeDiscovered(*result.value);
    appLog().info(QStringLiteral("IP probe %1 found %2 printer(s)").arg(a).arg(result.value->size()));
  }
  _discovery.endAddressProbe();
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
  if (const std::shared_ptr<PrinterFamily> family = _seams.families->of(d)) {
    d = co_await family->enrich(d, secret, prusaUsername, _familyContext());
    ensureAlive(self);
  }

  DiscoveredDeviceMap map;
  for (const DiscoveredDevice& device : _discovered) map.insert(device.deviceKey(), device);
  putDiscovered(map, d);
  _discovered = map.values();
  notifyListeners();
  co_return d;
}
