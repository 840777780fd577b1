#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/mdns_client.h"

// Durations of PrusaMdnsDiscovery; tests shrink them.
struct PrusaMdnsTimings {
  MdnsClientTimings client;
  std::chrono::milliseconds listenTime{4000};
  std::chrono::milliseconds identifyTimeout{2000};
};

// Finds PrusaLink printers among the hosts that announce "_http._tcp.local", each
// identified by PrusaLinkAuth::identify: the secret answers a Digest challenge and goes
// as a key only to a host whose open info is PrusaLink's. A protected printer that
// cannot be read (no secret, a refused one, or an API key it may not be sent) is listed
// under the placeholder "prusa-<ip>".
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
