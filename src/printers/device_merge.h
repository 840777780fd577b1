#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include "core/models.h"
#include "lan/discovered_device_map.h"

// The record to keep when `incoming` describes the same device as `held`: a known
// serial beats a placeholder; otherwise the newer values win field by field.
DiscoveredDevice mergeDiscoveredDevices(const std::optional<DiscoveredDevice>& held,
                                        const DiscoveredDevice& incoming);

// Stores the merge of the record under the device's key and the device, under that key.
void putDiscovered(DiscoveredDeviceMap& map, const DiscoveredDevice& device);

namespace device_merge_detail {
QString normalisedSerial(const QString& serial);
bool matchesLanSerial(const DiscoveredDevice& device, PrinterType brand, const QString& wanted);
}  // namespace device_merge_detail

// Address of the first device of `brand` whose known serial equals `lanSerial`
// (trimmed, without regard to case); none for an empty serial or no match.
template <typename Devices>
std::optional<QString> addressForLanSerial(const Devices& devices, PrinterType brand,
                                           const QString& lanSerial) {
  const QString wanted = device_merge_detail::normalisedSerial(lanSerial);
  if (wanted.isEmpty()) return std::nullopt;
  for (const DiscoveredDevice& device : devices) {
    if (device_merge_detail::matchesLanSerial(device, brand, wanted)) return device.ip;
  }
  return std::nullopt;
}
