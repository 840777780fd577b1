#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/mdns_client.h"

// Durations of BambuMdnsDiscovery; tests shrink them.
struct BambuMdnsTimings {
  MdnsClientTimings client;
  std::chrono::milliseconds lookupAtIpLimit{5000};
};

// Finds Bambu Lab printers that announce "_bambu-tunnel._tcp.local" over multicast DNS.
class BambuMdnsDiscovery {
 public:
  static inline const QString serviceType = QStringLiteral("_bambu-tunnel._tcp.local");

  using Timings = BambuMdnsTimings;

  explicit BambuMdnsDiscovery(Timings timings = {}) : _timings(std::move(timings)) {}

  // Browses for `listenTime`; devices by device key. Cancellation is noticed only
  // when the listening time is over.
  QCoro::Task<QList<DiscoveredDevice>> discover(std::chrono::milliseconds listenTime,
                                                DiscoveryCancellationPtr cancellation = nullptr);
  // Browses for 5 s; the first resolved printer at `address`, or none.
  QCoro::Task<std::optional<DiscoveredDevice>> lookupAtIp(QString address);

  static QCoro::Task<std::optional<DiscoveredDevice>> _resolveService(std::shared_ptr<MdnsClient> client,
                                                                      DnsName instance);
  static QString _serialFromServiceName(const QString& label);

 private:
  Timings _timings;
};
