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
  QList<MoonrakerHost> hosts;
  for (const QString& subnet : NetworkUtils::localSubnets()) {
    throwIfCancelled(cancellation);
    try {
      hosts += co_await MoonrakerDiscovery(_timings).scanSubnet(subnet, cancellation, onProgress, knownAddresses);
    } catch (const DiscoveryCancelledException&) {
      throw;
    } catch (...) {
      appLog().error(QStringLiteral("Moonraker scan failed for %1: %2")
                         .arg(subnet, describeException(std::current_exception())));
    }
  }
  co_return hosts;
}

QCoro::Task<QList<MoonrakerHost>> MoonrakerDiscovery::scanSubnet(QString cidr, DiscoveryCancellationPtr cancellation,
                                                                 SweepProgress onProgress,
                                                                 QSet<QString> knownAddresses) {
  SubnetScanner scanner(_timings);
  // A named value: GCC 12 destroys a braced temporary inside a co_await expression twice.
  const QList<quint16> ports{7125};
  const QStringList answered =
      co_await scanner.sweepPorts(cidr, knownAddresses, ports, scanner.timings().moonrakerPortTimeout,
                                  std::max(1, scanner.timings().moonrakerBatch), cancellation, onProgress);
  QList<MoonrakerHost> found;
  for (const QString& host : answered) {
    throwIfCancelled(cancellation);
    const auto result = co_await MoonrakerProbe::probe(host, std::nullopt, MoonrakerProbe::defaultTimeout);
    if (result) found << MoonrakerHost{host, *result};
  }
  co_return found;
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
