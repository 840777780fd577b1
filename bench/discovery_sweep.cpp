// Wall time of a full /24 subnet sweep of silent hosts, per printer family, against the
// bounds the sweeps' batch sizes and time-outs give:
//   Bambu, batch 6:   43 batches × (0.4 s + 16 ms)  ≈ 17.9 s
//   Bambu, batch 32:   8 batches × (0.4 s + 16 ms)  ≈  3.3 s
//   Moonraker:         8 batches × (0.4 s + 16 ms)  ≈  3.3 s (plus probes of hits: none here)
//   Prusa, no secret:  8 batches × (2 s open + 16 ms) ≈ 16.1 s
//
// The network is a test network: the program moves itself into a network namespace of
// its own and joins a second one by a veth pair (198.18.1.1/24 on its side, nobody else
// in that /24), so every swept address stays silent: no answer to ARP, so connection
// attempts run into their time-outs. Needs root and iproute2. The neighbour table is
// flushed before each sweep so that no sweep profits from the failures of the one
// before. The machine is shared: the load average is printed with each figure.
//
// Usage: bench_discovery_sweep [rounds]   (default 1)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <functional>

#include "core/logger.h"
#include "core/async.h"
#include "printers/moonraker/moonraker_discovery.h"
#include "lan/subnet_scanner.h"
#include "printers/bambu/bambu_sweep.h"
#include "printers/prusa/prusa_sweep.h"
#include "support/netns_lab.h"
#include "bench_support.h"

namespace {

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

template <typename T>
QCoro::Task<int> countOf(QCoro::Task<QList<T>> sweep) {
  const QList<T> found = co_await std::move(sweep);
  co_return static_cast<int>(found.size());
}

}  // namespace

int main(int argc, char** argv) {
  netns::enterPrivateNamespace();  // before Qt starts any thread
  QCoreApplication app(argc, argv);
  AppLogger::instance().setEchoToStdout(false);
  const QString reason = netns::unavailableReason();
  if (!reason.isEmpty()) {
    std::fprintf(stderr, "cannot build the test network: %s\n", qPrintable(reason));
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;

  netns::Lab lab;
  const auto& lan = lab.addLan(QStringLiteral("198.18.1.1/24"), QStringLiteral("198.18.2.254/24"));
  const QString subnet = QStringLiteral("198.18.1.0/24");
  const QSet<QString> own{lan.appAddress};
  const QString maker = QStringLiteral("maker");

  struct Sweep {
    const char* name;
    double boundSeconds;
    std::function<QCoro::Task<int>()> run;
  };
  const std::vector<Sweep> sweeps = {
      {"Bambu, batch 6", 43 * 0.416, [&] { return countOf(BambuSweep().scanSubnet(subnet, own, nullptr, {}, 6)); }},
      {"Bambu, batch 32", 8 * 0.416, [&] { return countOf(BambuSweep().scanSubnet(subnet, own, nullptr, {}, 32)); }},
      {"Moonraker", 8 * 0.416, [&] { return countOf(MoonrakerDiscovery().scanSubnet(subnet, nullptr, {}, own)); }},
      {"Prusa, no secret", 8 * 2.016,
       [&] { return countOf(PrusaSweep().scanSubnet(subnet, std::nullopt, QString(), maker)); }},
  };

  std::printf("Full /24 sweep (%s) of silent hosts, %d round(s)\n", qPrintable(subnet), rounds);
  std::printf("%-18s %10s %10s %8s  %s\n", "family", "wall s", "bound s", "found", "load (1/5/15 min)");
  for (const Sweep& sweep : sweeps) {
    for (int round = 0; round < rounds; ++round) {
      netns::ip({"neigh", "flush", "dev", lan.appDevice}, true);
      const QString loadBefore = loadAverage();
      QElapsedTimer clock;
      clock.start();
      const int found = runToEnd(sweep.run());
      const double seconds = clock.nsecsElapsed() / 1e9;
      std::printf("%-18s %10.2f %10.1f %8d  %s\n", sweep.name, seconds, sweep.boundSeconds, found,
                  qPrintable(loadBefore));
      std::fflush(stdout);
    }
  }
  return 0;
}
