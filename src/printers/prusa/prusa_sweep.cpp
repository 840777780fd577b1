#include "printers/prusa/prusa_sweep.h"

#include <vector>

#include "lan/discovered_device_map.h"
#include "printers/prusa/prusa_link_auth.h"

namespace {

// One host of the sweep; its failure never ends the sweep. A protected printer that
// could not be read is still listed, under what is known of it.
QCoro::Task<> collectPrusa(QString host, QString secret, QString username, std::optional<PrusaAuthMode> mode,
                           std::chrono::milliseconds timeout, DiscoveredDeviceMap* out) {
  try {
    const PrusaLinkCredentials credentials{secret, username, mode};
    const PrusaLinkIdentity identity = co_await PrusaLinkAuth::identify(credentials, host, timeout);
    if (identity.device) out->insert(identity.device->serial, *identity.device);
  } catch (...) {
  }
}

}  // namespace

QCoro::Task<QList<DiscoveredDevice>> PrusaSweep::scanSubnet(QString cidr, std::optional<PrusaAuthMode> authMode,
                                                            QString secret, QString username) {
  SubnetScanner scanner(_timings);
  const QStringList hosts = SubnetScanner::_hostsFromCidr(cidr);
  const QString trimmed = secret.trimmed();
  DiscoveredDeviceMap found;
  const int batch = std::max(1, scanner.timings().prusaBatch);
  for (int start = 0; start < hosts.size(); start += batch) {
    std::vector<QCoro::Task<>> queries;
    for (const QString& host : hosts.mid(start, batch)) {
      queries.push_back(collectPrusa(host, trimmed, username, authMode, scanner.timings().prusaTimeout, &found));
    }
    co_await SubnetScanner::_awaitAll(std::move(queries));
    co_await scanner._yieldToUi();
  }
  co_return found.values();
}

QCoro::Task<QList<DiscoveredDevice>> PrusaSweep::probeHost(QString address, std::optional<QString> secret,
                                                           QString username) {
  const SubnetScanner::Timings timings = _timings;
  QList<DiscoveredDevice> devices;
  bool refused = false;
  try {
    // The user typed this address for the printer: an API key may go to it.
    const PrusaLinkCredentials credentials{secret.value_or(QString()).trimmed(), username, std::nullopt};
    const PrusaLinkIdentity identity =
        co_await PrusaLinkAuth::identify(credentials, address, timings.singlePrusaTimeout, std::nullopt, true);
    if (identity.kind == PrusaLinkIdentity::Kind::refused) {
      refused = true;
    } else if (identity.device) {
      devices << *identity.device;
    }
  } catch (...) {
    // Not a PrusaLink printer, or not reachable: nothing to add.
  }
  // A printer that refused the credential is not "nothing found".
  if (refused) throw PrusaLinkCredentialRefused(address);
  co_return devices;
}
