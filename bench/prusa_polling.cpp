// CPU time the bridge spends per PrusaLink printer on status polling and status
// mapping: N Prusa adapters (Digest mode) poll N fake printers at the real cadence;
// every runtime state they report is also turned into the two cloud status maps, as
// the cloud link does. The printers run in a process of their own on 127.0.7.101 and
// up, port 80, so run this as root, best inside a private network namespace
// (/work/tools/isolated). The CPU time (user + system, getrusage) of the bridge process
// is measured over a window that starts after every adapter is connected.
//
// Usage: bench_prusa_polling [printers seconds interval-ms]   (default 50 60 10000)

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QUuid>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "core/logger.h"
#include "halcy/halcy_status_maps.h"
#include "printers/prusa/prusa_printer_adapter.h"
#include "support/fake_prusalink.h"

namespace {

QString addressOf(int i) { return QStringLiteral("127.0.7.%1").arg(101 + i); }

pid_t startPrinters(int argc, char** argv, int count) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<fake_prusalink::FakePrusaLink>> printers;
    for (int i = 0; i < count; ++i) {
      fake_prusalink::Options o;
      o.address = QHostAddress(addressOf(i));
      o.auth = fake_prusalink::Auth::digest;
      auto printer = std::make_unique<fake_prusalink::FakePrusaLink>(o);
      printer->info["serial"] = QStringLiteral("SN-%1").arg(i).toStdString();
      printer->startJob();
      printer->setProgress(37.5, 1234);
      // Keep the fake's own records from growing over a long run.
      auto* p = printer.get();
      printer->intercept = [p](const fake_prusalink::Request&) -> std::optional<fake_prusalink::Reply> {
        if (p->requests.size() > 100) p->requests.clear();
        return std::nullopt;
      };
      printers.push_back(std::move(printer));
    }
    app.exec();
    _exit(0);
  }
  return pid;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll().trimmed());
}

void measure(int count, int seconds, int intervalMs) {
  PrusaAdapterTimings timings;
  timings.client.pollInterval = std::chrono::milliseconds(intervalMs);
  std::vector<std::shared_ptr<PrusaPrinterAdapter>> adapters;
  qint64 states = 0;
  qint64 mapBytes = 0;
  for (int i = 0; i < count; ++i) {
    auto config = std::make_shared<PrinterConfig>();
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = PrinterType::prusa;
    config->lanSerial = QStringLiteral("SN-%1").arg(i);
    config->cloudSerial = QStringLiteral("CLOUD-%1").arg(i);
    config->ipAddress = addressOf(i);
    config->accessCredential = QStringLiteral("pass-1234");
    config->prusaAuthMode = PrusaAuthMode::digest;
    auto holder = std::make_shared<std::weak_ptr<PrusaPrinterAdapter>>();
    auto adapter = std::make_shared<PrusaPrinterAdapter>(
        config, nullptr, nullptr, nullptr,
        [&states, &mapBytes, holder, config](const PrinterRuntimeState&) {
          ++states;
          if (const auto a = holder->lock()) {
            const QString serial = *config->cloudSerial;
            const CloudStatusFigures figures = a->cloudStatusFigures(QStringLiteral("job-1"));
            mapBytes += HalcyStatusMaps::status(serial, figures).dump().size();
            mapBytes += HalcyStatusMaps::statusUpdate(serial, figures).dump().size();
          }
        },
        timings);
    *holder = adapter;
    adapters.push_back(adapter);
  }
  for (const auto& adapter : adapters) runToEnd(adapter->connect());

  const qint64 statesBefore = states;
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop window;
  QTimer::singleShot(std::chrono::seconds(seconds), &window, &QEventLoop::quit);
  window.exec();
  const double cpu = cpuSeconds() - cpuBefore;
  const double elapsed = wall.elapsed() / 1000.0;
  const qint64 polls = states - statesBefore;  // one runtime state per successful poll
  for (const auto& adapter : adapters) runToEnd(adapter->disconnect());

  std::printf("  %d printers, %.1f s window, poll every %d ms: %lld successful polls\n", count, elapsed, intervalMs,
              static_cast<long long>(polls));
  std::printf("  bridge CPU %.3f s = %.2f %% of one core; per printer %.3f ms/s (%.4f %% of a core)\n", cpu,
              100.0 * cpu / elapsed, 1000.0 * cpu / elapsed / count, 100.0 * cpu / elapsed / count);
  if (polls > 0) std::printf("  per poll (HTTP + Digest + parse + mapping + both cloud maps): %.3f ms\n", 1000.0 * cpu / polls);
  std::printf("  (%lld bytes of cloud maps built)\n", static_cast<long long>(mapBytes));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 50;
  const int seconds = argc > 2 ? QByteArray(argv[2]).toInt() : 60;
  const int intervalMs = argc > 3 ? QByteArray(argv[3]).toInt() : 10000;
  const pid_t printers = startPrinters(argc, argv, count);
  usleep(500 * 1000);
  std::printf("PrusaLink polling and status mapping, Digest mode, fake printers in their own process\n");
  std::printf("cores %ld, load average before: %s\n", sysconf(_SC_NPROCESSORS_ONLN), qPrintable(loadAverage()));
  inChild(argc, argv, [&] {
    AppLogger::instance().setEchoToStdout(false);
    measure(count, seconds, intervalMs);
  });
  std::printf("load average after: %s\n", qPrintable(loadAverage()));
  kill(printers, SIGTERM);
  waitpid(printers, nullptr, 0);
  return 0;
}
