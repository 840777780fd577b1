#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/mdns_client.h"

// Durations of PrusaMdnsDiscovery; tests shrink them.
struct PrusaMdnsTimings {
  MdnsClientTimings client;
  std::chrono::milliseconds listenTime{4000};
  std::chrono::milliseconds identifyTimeout{2000};
};

// Finds PrusaLink printers among the hosts that announce "_http._tcp.local". Only a
// host whose open "/api/v1/info" is PrusaLink's is asked with the secret; without a
// secret nothing is identified.
class PrusaMdnsDiscovery {
 public:
  static inline const QString serviceType = QStringLiteral("_http._tcp.local");
  using Timings = PrusaMdnsTimings;

  explicit PrusaMdnsDiscovery(Timings timings = {}) : _timings(std::move(timings)) {}

  // Listens 4 s; printers by serial. Cancellation is noticed when the 4 s are over.
  QCoro::Task<QList<DiscoveredDevice>> discover(std::optional<QString> secret, QString username,
                                                DiscoveryCancellationPtr cancellation = nullptr,
                                                std::optional<PrusaAuthMode> prusaAuthMode = std::nullopt);

 private:
  Timings _timings;
};
