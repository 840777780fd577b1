#include "printers/moonraker/moonraker_discovery.h"

#include "core/logger.h"
#include "lan/network_utils.h"

DiscoveredDevice MoonrakerDiscovery::toDevice(const MoonrakerHost& host, PrinterType brand) {
  DiscoveredDevice device;
  device.brand = brand;
  const auto& identity = host.result.identity;
  device.serial = identity && !identity->serial.isEmpty() ? identity->serial : valueName(brand) + u'-' + host.ip;
  device.name = identity ? identity->hostname.value_or(QString()) : QString();
  device.ip = host.ip;
  if (brand == PrinterType::elegoo) device.elegooProtocol = ElegooProtocol::moonraker;
  return device;
}

QCoro::Task<QList<MoonrakerHost>> MoonrakerDiscovery::scanLocalSubnets(QSet<QString> knownAddresses,
                                                                       DiscoveryCancellationPtr cancellation,
                                                                       SweepProgress onProgress) {
  const SubnetScanner scanner(_timings);
  QList<MoonrakerHost> hosts;
  for (const QString& subnet : NetworkUtils::localSubnets()) {
    throwIfCancelled(cancellation);
    try {
      hosts += co_await SubnetScanner(scanner).scanMoonrakerSubnet(subnet, cancellation, onProgress, knownAddresses);
    } catch (const DiscoveryCancelledException&) {
      throw;
    } catch (...) {
      appLog().error(QStringLiteral("Moonraker scan failed for %1: %2")
                         .arg(subnet, describeException(std::current_exception())));
    }
  }
  co_return hosts;
}

QCoro::Task<std::optional<DiscoveredDevice>> MoonrakerDiscovery::discoverAt(QString address, PrinterType brand,
                                                                            std::optional<QString> apiKey) {
  const auto result = co_await MoonrakerProbe::probe(address, apiKey, MoonrakerProbe::defaultTimeout);
  if (!result) co_return std::nullopt;
  const auto& identity = result->identity;
  appLog().info(QStringLiteral("Moonraker probe %1 → serial=%2 host=%3 unauthorized=%4")
                    .arg(address, identity ? identity->serial : QStringLiteral("?"),
                         identity && identity->hostname ? *identity->hostname : QStringLiteral("?"),
                         result->unauthorized ? QStringLiteral("true") : QStringLiteral("false")));
  co_return toDevice(MoonrakerHost{address, *result}, brand);
}
