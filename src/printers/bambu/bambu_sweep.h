#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/subnet_scanner.h"

// Finds Bambu Lab printers by their ports: 990, then 8883, then an SSDP question per
// host with both open. Keeps no state.
class BambuSweep {
 public:
  explicit BambuSweep(SubnetScanner::Timings timings = {}) : _timings(timings) {}

  // Every host of the network; a silent one with both ports open becomes the
  // placeholder "unknown-<ip>" named "Bambu printer".
  QCoro::Task<QList<DiscoveredDevice>> scanSubnet(QString cidr, QSet<QString> knownAddresses,
                                                  DiscoveryCancellationPtr cancellation = nullptr,
                                                  SweepProgress onProgress = {}, int portBatchSize = 6);
  // One address typed by the user: the ports, then SSDP.
  QCoro::Task<QList<DiscoveredDevice>> probeHost(QString address);
  // Port 8883, or else 990, accepts a connection.
  QCoro::Task<bool> hasControlPort(QString address);

  static DiscoveredDevice placeholder(const QString& address);

 private:
  SubnetScanner::Timings _timings;
};
