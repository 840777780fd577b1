#include "printers/device_merge.h"

#include "printers/printer_family.h"

namespace {

bool isFallbackBambuName(const QString& name) {
  // The manager's name for a host it only saw answer on the Bambu ports: any real name
  // found for the same device is better.
  return name.startsWith(QLatin1String("Bambu printer at "));
}

}  // namespace

DiscoveredDevice mergeDiscoveredDevices(const std::optional<DiscoveredDevice>& held,
                                        const DiscoveredDevice& incoming) {
  if (!held) return incoming;
  const bool heldKnown = hasKnownSerial(*held);
  const bool incomingKnown = hasKnownSerial(incoming);
  if (heldKnown && !incomingKnown) return *held;
  if (incomingKnown && !heldKnown) return incoming;

  DiscoveredDevice merged;
  merged.brand = incoming.brand;
  merged.serial = incomingKnown ? incoming.serial : held->serial;
  merged.name = isFallbackBambuName(incoming.name) ? held->name : incoming.name;
  merged.ip = incoming.ip;
  merged.model = (incoming.model && !incoming.model->isEmpty()) ? incoming.model : held->model;
  merged.elegooProtocol = incoming.elegooProtocol ? incoming.elegooProtocol : held->elegooProtocol;
  return merged;
}

void putDiscovered(DiscoveredDeviceMap& map, const DiscoveredDevice& device) {
  const QString key = device.deviceKey();
  map.insert(key, mergeDiscoveredDevices(map.value(key), device));
}

namespace device_merge_detail {

QString normalisedSerial(const QString& serial) { return serial.trimmed().toUpper(); }

bool matchesLanSerial(const DiscoveredDevice& device, PrinterType brand, const QString& wanted) {
  return device.brand == brand && hasKnownSerial(device) &&
         normalisedSerial(device.serial) == wanted;
}

}  // namespace device_merge_detail
