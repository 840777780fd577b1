#include "printers/bambu/bambu_sweep.h"

#include "lan/discovered_device_map.h"
#include "printers/bambu/bambu_ssdp.h"

DiscoveredDevice BambuSweep::placeholder(const QString& address) {
  DiscoveredDevice device;
  device.brand = PrinterType::bambu;
  device.serial = QStringLiteral("unknown-") + address;
  device.name = QStringLiteral("Bambu printer");
  device.ip = address;
  return device;
}

QCoro::Task<QList<DiscoveredDevice>> BambuSweep::scanSubnet(QString cidr, QSet<QString> knownAddresses,
                                                            DiscoveryCancellationPtr cancellation,
                                                            SweepProgress onProgress, int portBatchSize) {
  SubnetScanner scanner(_timings);  // the sweep must not depend on this object living on
  // A named value: GCC 12 destroys a braced temporary inside a co_await expression twice.
  const QList<quint16> ports{990, 8883};
  const QStringList candidates = co_await scanner.sweepPorts(cidr, knownAddresses, ports,
                                                             scanner.timings().bambuPortTimeout, portBatchSize,
                                                             cancellation, onProgress);
  DiscoveredDeviceMap found;
  BambuSsdpDiscovery ssdp;
  for (const QString& candidate : candidates) {
    throwIfCancelled(cancellation);
    const auto device = co_await ssdp.discoverAt(candidate, scanner.timings().bambuSsdpQuery, cancellation);
    found.insert(candidate, device.value_or(placeholder(candidate)));
    co_await scanner._yieldToUi();
  }
  co_return found.values();
}

QCoro::Task<QList<DiscoveredDevice>> BambuSweep::probeHost(QString address) {
  SubnetScanner scanner(_timings);
  QList<DiscoveredDevice> devices;
  try {
    // 8883 only where 990 answered: ordinary hosts cost one attempt.
    bool open = co_await scanner._isPortOpen(address, 990, scanner.timings().singlePortTimeout);
    if (open) open = co_await scanner._isPortOpen(address, 8883, scanner.timings().singlePortTimeout);
    if (open) {
      const auto device = co_await BambuSsdpDiscovery().discoverAt(address, scanner.timings().singleSsdpQuery);
      devices << device.value_or(placeholder(address));
    }
  } catch (...) {
    // A failed check adds nothing.
  }
  co_return devices;
}

QCoro::Task<bool> BambuSweep::hasControlPort(QString address) {
  SubnetScanner scanner(_timings);
  const bool mqtt = co_await scanner._isPortOpen(address, 8883, scanner.timings().controlPortTimeout);
  if (mqtt) co_return true;
  const bool ftps = co_await scanner._isPortOpen(address, 990, scanner.timings().controlPortTimeout);
  co_return ftps;
}
