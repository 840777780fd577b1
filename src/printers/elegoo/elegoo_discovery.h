#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "printers/elegoo/elegoo_cc2.h"
#include "printers/elegoo/elegoo_sdcp.h"

// Runs the Centauri Carbon and Centauri Carbon 2 finders together; one family's
// failure never spoils the other's results.
class ElegooDiscovery {
 public:
  explicit ElegooDiscovery(std::shared_ptr<ElegooSdcpDiscovery> sdcp = std::make_shared<ElegooSdcpDiscovery>(),
                           std::shared_ptr<ElegooCc2Discovery> cc2 = std::make_shared<ElegooCc2Discovery>());

  // Both broadcasts for `listenTime`, merged by device key (SDCP first, then CC2).
  // Raises DiscoveryCancelledException after both ended when the run was cancelled.
  QCoro::Task<QList<DiscoveredDevice>> discover(std::chrono::milliseconds listenTime,
                                                DiscoveryCancellationPtr cancellation = nullptr);
  // Both unicast probes of one address; the CC2 answer wins.
  QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address);

  static QCoro::Task<QList<DiscoveredDevice>> _guard(QCoro::Task<QList<DiscoveredDevice>> operation, QString label);
  static QCoro::Task<std::optional<DiscoveredDevice>> _guardOne(QCoro::Task<std::optional<DiscoveredDevice>> operation,
                                                                QString label);

 private:
  std::shared_ptr<ElegooSdcpDiscovery> _sdcp;
  std::shared_ptr<ElegooCc2Discovery> _cc2;
};
