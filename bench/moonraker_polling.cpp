// CPU time of the bridge per Klipper printer for polling and status mapping: N fake
// Moonraker printers (default 50, a third with a QIDI Box, a third printing a job)
// polled by N Moonraker adapters at the real 3 s cadence for a while (default 60 s).
// Every snapshot is mapped the way the bridge does: the runtime state, and both cloud
// status maps. The printers run in a process of their own, so only the bridge's CPU
// time is counted (getrusage of the bridge process, start-up excluded).
// Run inside /work/tools/isolated (the printers listen on 127.0.6.1 to 127.0.6.N).
//
// Usage: bench_moonraker_polling [printers seconds]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QUuid>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "core/async.h"
#include "core/logger.h"
#include "halcy/halcy_status_maps.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/fake_moonraker.h"

namespace {

QString hostOf(int i) { return QStringLiteral("127.0.6.%1").arg(i + 1); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

pid_t startPrinters(int argc, char** argv, int count) {
  return startPeerProcess(argc, argv, [&](const std::function<void()>& serve) {
    std::vector<std::unique_ptr<FakeMoonraker>> printers;
    for (int i = 0; i < count; ++i) {
      auto printer = std::make_unique<FakeMoonraker>(hostOf(i), 7125, std::nullopt);
      if (!printer->listening()) qFatal("fake Moonraker %d: %s", i, qPrintable(printer->errorString()));
      if (i % 3 == 1) printer->makeQidiWithBox(1, {0, 1, 2});
      if (i % 3 == 2) {
        printer->metadata[QStringLiteral("part.gcode")] = {{"estimated_time", 5400.0}};
        printer->startPrint(QStringLiteral("part.gcode"), 12345678);
        printer->advance(1234.5, 0.42, 1800);
      }
      // Requests are recorded by the fake; keep the record from growing for ever.
      printer->intercept = [p = printer.get()](const FakeMoonraker::Request&) -> std::optional<FakeMoonraker::Reply> {
        if (p->requests.size() > 100) p->requests.clear();
        return std::nullopt;
      };
      printers.push_back(std::move(printer));
    }
    serve();
  });
}

void waitFor(QCoro::Task<> task) {
  bool done = false;
  runDetached([](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
    }
    *d = true;
  }(std::move(task), &done));
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void measure(int count, int seconds) {
  AppLogger::instance().setEchoToStdout(false);
  std::vector<std::unique_ptr<MoonrakerPrinterAdapter>> adapters;
  qint64 snapshots = 0;
  qint64 statusBytes = 0;
  bool measuring = false;
  for (int i = 0; i < count; ++i) {
    auto config = std::make_shared<PrinterConfig>();
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = PrinterType::qidi;
    config->ipAddress = hostOf(i);
    config->cloudSerial = QStringLiteral("BENCH%1").arg(i);
    // What the session and the cloud client do with each state: the runtime state and
    // both cloud maps.
    auto adapter = std::make_unique<MoonrakerPrinterAdapter>(
        config, nullptr,
        [&, config, slot = i](const PrinterRuntimeState&) {
          if (!measuring) return;
          ++snapshots;
          MoonrakerPrinterAdapter& self = *adapters[static_cast<size_t>(slot)];
          statusBytes += static_cast<qint64>(
              HalcyStatusMaps::status(*config->cloudSerial, self.cloudStatusFigures(std::nullopt)).dump().size());
          statusBytes += static_cast<qint64>(
              HalcyStatusMaps::statusUpdate(*config->cloudSerial, self.cloudStatusFigures(QStringLiteral("job")))
                  .dump()
                  .size());
        });
    adapters.push_back(std::move(adapter));
  }
  int connected = 0;
  for (auto& adapter : adapters) {
    // No captures: the coroutine outlives this closure.
    runDetached([](MoonrakerPrinterAdapter* a, int* up) -> QCoro::Task<> {
      co_await a->connect();
      ++*up;
    }(adapter.get(), &connected));
  }
  QElapsedTimer wait;
  wait.start();
  while (connected < count && wait.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (connected < count) qFatal("only %d of %d printers connected", connected, count);
  // Let the connect-time work (firmware, webcam lookups) settle before counting.
  QTimer::singleShot(std::chrono::seconds(5), [&] { measuring = true; });
  while (!measuring) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  const double cpuStart = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTimer::singleShot(std::chrono::seconds(seconds), [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  const double cpu = cpuSeconds() - cpuStart;
  const double elapsed = wall.nsecsElapsed() / 1e9;
  measuring = false;
  for (auto& adapter : adapters) waitFor(adapter->disconnect());
  std::printf("%d printers, %.1f s: bridge CPU %.3f s (%.2f %% of one core); per printer %.1f ms CPU per minute; "
              "%lld snapshots mapped (%.1f per printer per minute), %.0f us CPU each; %.1f kB of status maps built; "
              "VmHWM %ld kB\n",
              count, elapsed, cpu, 100.0 * cpu / elapsed, 1000.0 * cpu / count / (elapsed / 60.0),
              static_cast<long long>(snapshots), snapshots / static_cast<double>(count) / (elapsed / 60.0),
              snapshots ? 1e6 * cpu / snapshots : 0.0, statusBytes / 1000.0, statusKb("VmHWM"));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 50;
  const int seconds = argc > 2 ? QByteArray(argv[2]).toInt() : 60;
  QFile load(QStringLiteral("/proc/loadavg"));
  load.open(QIODevice::ReadOnly);
  std::printf("load average at start: %s", load.readAll().constData());
  const pid_t printers = startPrinters(argc, argv, count);
  inChild(argc, argv, [&] { measure(count, seconds); });
  kill(printers, SIGTERM);
  waitpid(printers, nullptr, 0);
  QFile loadEnd(QStringLiteral("/proc/loadavg"));
  loadEnd.open(QIODevice::ReadOnly);
  std::printf("load average at end: %s", loadEnd.readAll().constData());
  return 0;
}
