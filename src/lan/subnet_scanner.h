#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "lan/discovery_cancellation.h"

// Hosts done so far, hosts in the sweep.
using SweepProgress = std::function<void(int done, int total)>;

// Durations and batch sizes of the sweeps; tests shrink them. The families' sweeps
// (Bambu, Moonraker, PrusaLink) read theirs from here.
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
// that mark a printer family; the families then ask the hosts that answered who they
// are. Keeps no state.
class SubnetScanner {
 public:
  using Timings = SubnetScannerTimings;

  static constexpr int minPrefix = 24;
  static constexpr int highestHost = 254;
  static constexpr int maxHosts = 1024;

  explicit SubnetScanner(Timings timings = {}) : _timings(timings) {}
  const Timings& timings() const { return _timings; }

  // The hosts of `cidr` outside `knownAddresses` where every port of `ports` accepts a
  // connection (each tried only where the one before answered, so ordinary hosts cost
  // one attempt), `batch` hosts at a time, in the order they answered. Progress counts
  // hosts; a network with no host to try reports (0, 0). A batch below 1 raises
  // std::invalid_argument.
  QCoro::Task<QStringList> sweepPorts(QString cidr, QSet<QString> knownAddresses, QList<quint16> ports,
                                      std::chrono::milliseconds timeout, int batch,
                                      DiscoveryCancellationPtr cancellation, SweepProgress onProgress);

  // The network's hosts: a prefix below 24 is raised to 24, at most 1024 hosts and
  // none above .254; no "/" gives none; a part that is no whole number, fewer than
  // four parts or a prefix above 32 raise std::invalid_argument.
  static QStringList _hostsFromCidr(const QString& cidr);
  static QStringList _range(int a, int b, int c, int d, int prefix);
  QCoro::Task<bool> _isPortOpen(QString host, quint16 port, std::chrono::milliseconds timeout);
  QCoro::Task<> _yieldToUi();
  // Waits for every task (they already run side by side: tasks start at once).
  static QCoro::Task<> _awaitAll(std::vector<QCoro::Task<>> tasks);

 private:
  // Appends `host` to `out` when every port answers, tried one after the other.
  QCoro::Task<> _collectIfOpen(QString host, QList<quint16> ports, std::chrono::milliseconds timeout,
                               QStringList* out);

  Timings _timings;
};
