#include "printers/elegoo/elegoo_discovery.h"

#include "core/async.h"
#include "core/logger.h"
#include "printers/device_merge.h"

ElegooDiscovery::ElegooDiscovery(std::shared_ptr<ElegooSdcpDiscovery> sdcp, std::shared_ptr<ElegooCc2Discovery> cc2)
    : _sdcp(std::move(sdcp)), _cc2(std::move(cc2)) {}

QCoro::Task<QList<DiscoveredDevice>> ElegooDiscovery::_guard(QCoro::Task<QList<DiscoveredDevice>> operation,
                                                             QString label) {
  try {
    co_return co_await std::move(operation);
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    appLog().error(label + QStringLiteral(" failed: ") + describeException(std::current_exception()));
  }
  co_return {};
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooDiscovery::_guardOne(
    QCoro::Task<std::optional<DiscoveredDevice>> operation, QString label) {
  try {
    co_return co_await std::move(operation);
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    appLog().error(label + QStringLiteral(" failed: ") + describeException(std::current_exception()));
  }
  co_return std::nullopt;
}

QCoro::Task<QList<DiscoveredDevice>> ElegooDiscovery::discover(std::chrono::milliseconds listenTime,
                                                               DiscoveryCancellationPtr cancellation) {
  // Finders held for the whole run, whatever happens to this object meanwhile.
  const auto sdcp = _sdcp;
  const auto cc2 = _cc2;
  QList<DiscoveredDevice> sdcpFound;
  QList<DiscoveredDevice> cc2Found;
  try {
    std::tie(sdcpFound, cc2Found) =
        co_await whenBoth(_guard(sdcp->discover(cancellation, listenTime), QStringLiteral("Elegoo SDCP discovery")),
                          _guard(cc2->discover(cancellation, listenTime), QStringLiteral("Elegoo CC2 discovery")));
  } catch (const DiscoveryCancelledException&) {
    // Both scans have ended; the flag below raises it again.
  }
  throwIfCancelled(cancellation);

  DiscoveredDeviceMap merged;
  for (const auto& device : sdcpFound) putDiscovered(merged, device);
  for (const auto& device : cc2Found) putDiscovered(merged, device);
  co_return merged.values();
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooDiscovery::discoverAt(QString address) {
  const auto sdcp = _sdcp;
  const auto cc2 = _cc2;
  const auto [sdcpFound, cc2Found] =
      co_await whenBoth(_guardOne(sdcp->discoverAt(address), QStringLiteral("Elegoo SDCP probe")),
                        _guardOne(cc2->discoverAt(address), QStringLiteral("Elegoo CC2 probe")));
  const auto result = cc2Found ? cc2Found : sdcpFound;
  if (result) {
    appLog().info(QStringLiteral("Elegoo probe %1 → %2 serial=%3 model=%4")
                      .arg(address, result->elegooProtocol.value_or(ElegooProtocol::cc1).wireText(), result->serial,
                           result->model.value_or(QStringLiteral("null"))));
  }
  co_return result;
}
