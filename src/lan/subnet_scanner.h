#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"

struct MoonrakerHost;

// Hosts done so far, hosts in the sweep.
using SweepProgress = std::function<void(int done, int total)>;

// Durations of SubnetScanner; tests shrink them.
struct SubnetScannerTimings {
  std::chrono::milliseconds batchPause{16};
  std::chrono::milliseconds bambuPortTimeout{400};
  std::chrono::milliseconds bambuSsdpQuery{800};
  std::chrono::milliseconds moonrakerPortTimeout{400};
  int moonrakerBatch = 32;
  int prusaBatch = 32;
  std::chrono::milliseconds prusaTimeout{2000};
  std::chrono::milliseconds singlePortTimeout{2000};
  std::chrono::milliseconds singleSsdpQuery{5000};
  std::chrono::milliseconds singlePrusaTimeout{3000};
  std::chrono::milliseconds controlPortTimeout{2000};
};

// Sweeps each host of a /24 network with short TCP connection attempts on the ports
// that mark a printer family, then asks the hosts that answered who they are; also
// checks single addresses. Keeps no state.
class SubnetScanner {
 public:
  using Timings = SubnetScannerTimings;

  static constexpr int minPrefix = 24;
  static constexpr int highestHost = 254;
  static constexpr int maxHosts = 1024;

  explicit SubnetScanner(Timings timings = {}) : _timings(timings) {}

  // Bambu Lab: port 990, then 8883, then an SSDP question per host with both open;
  // a silent one becomes the placeholder "unknown-<ip>" named "Bambu printer".
  QCoro::Task<QList<DiscoveredDevice>> scanBambuSubnet(QString cidr, QSet<QString> knownAddresses,
                                                       DiscoveryCancellationPtr cancellation = nullptr,
                                                       SweepProgress onProgress = {}, int portBatchSize = 6);

  // Klipper: port 7125, then the Moonraker probe (no API key) per host that answered.
  QCoro::Task<QList<MoonrakerHost>> scanMoonrakerSubnet(QString cidr, DiscoveryCancellationPtr cancellation,
                                                        SweepProgress onProgress, QSet<QString> knownAddresses);
  // PrusaLink: every host of the network identified (PrusaLinkAuth::identify), 32 at a
  // time. The secret is answered to a Digest challenge, and sent as a key only to a
  // host whose open info is PrusaLink's; a protected printer it cannot read is listed
  // under the placeholder "prusa-<ip>".
  QCoro::Task<QList<DiscoveredDevice>> scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode> authMode,
                                                       QString secret, QString username);

  // One address, typed by the user: the Bambu result (ports, then SSDP) first, then the
  // Prusa one. Raises PrusaLinkCredentialRefused when all that answered there was a
  // PrusaLink printer that refused the secret.
  QCoro::Task<QList<DiscoveredDevice>> probeHost(QString address, bool tryBambu, bool tryPrusa,
                                                 std::optional<QString> secret, QString username);
  // Port 8883, or else 990, accepts a connection.
  QCoro::Task<bool> hasBambuControlPort(QString address);

  // The network's hosts: a prefix below 24 is raised to 24, at most 1024 hosts and
  // none above .254; no "/" gives none; a part that is no whole number, fewer than
  // four parts or a prefix above 32 raise std::invalid_argument.
  static QStringList _hostsFromCidr(const QString& cidr);
  static QStringList _range(int a, int b, int c, int d, int prefix);
  QCoro::Task<bool> _isPortOpen(QString host, quint16 port, std::chrono::milliseconds timeout);
  QCoro::Task<> _yieldToUi();

 private:
  QCoro::Task<bool> _bambuPortsOpen(QString host, std::chrono::milliseconds timeout);
  // Appends `host` to `out` when every port answers, tried one after the other.
  QCoro::Task<> _collectIfOpen(QString host, QList<quint16> ports, std::chrono::milliseconds timeout,
                               QStringList* out);

  Timings _timings;
};
