#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/subnet_scanner.h"

// Finds PrusaLink printers by asking every host of a network who it is. Keeps no state.
class PrusaSweep {
 public:
  explicit PrusaSweep(SubnetScanner::Timings timings = {}) : _timings(timings) {}

  // Every host identified (PrusaLinkAuth::identify), 32 at a time. The secret is
  // answered to a Digest challenge, and sent as a key only to a host whose open info is
  // PrusaLink's; a protected printer it cannot read is listed under the placeholder
  // "prusa-<ip>".
  QCoro::Task<QList<DiscoveredDevice>> scanSubnet(QString cidr, std::optional<PrusaAuthMode> authMode, QString secret,
                                                  QString username);
  // One address typed by the user (an API key may go to it). Raises
  // PrusaLinkCredentialRefused when a PrusaLink printer there refused the secret.
  QCoro::Task<QList<DiscoveredDevice>> probeHost(QString address, std::optional<QString> secret, QString username);

 private:
  SubnetScanner::Timings _timings;
};
