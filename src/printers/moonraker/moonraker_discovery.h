#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/subnet_scanner.h"
#include "printers/moonraker/moonraker_info.h"

// One host a sweep found answering the Moonraker probe.
struct MoonrakerHost {
  QString ip;
  MoonrakerProbeResult result;
};

// Finds Klipper printers by sweeping the local /24 networks for Moonraker. Moonraker
// names no printer model, so the brand the user chose decides the device's brand.
class MoonrakerDiscovery {
 public:
  explicit MoonrakerDiscovery(SubnetScanner::Timings timings = {}) : _timings(timings) {}

  // Klipper on one network: port 7125, then the Moonraker probe (no API key) per host
  // that answered.
  QCoro::Task<QList<MoonrakerHost>> scanSubnet(QString cidr, DiscoveryCancellationPtr cancellation,
                                               SweepProgress onProgress, QSet<QString> knownAddresses);
  // Every local network, one after the other; a failed network is logged and skipped.
  QCoro::Task<QList<MoonrakerHost>> scanLocalSubnets(QSet<QString> knownAddresses,
                                                     DiscoveryCancellationPtr cancellation = nullptr,
                                                     SweepProgress onProgress = {});
  // Probes one address (3 s).
  QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address, PrinterType brand,
                                                          std::optional<QString> apiKey = std::nullopt);
  static DiscoveredDevice toDevice(const MoonrakerHost& host, PrinterType brand);

 private:
  SubnetScanner::Timings _timings;
};
