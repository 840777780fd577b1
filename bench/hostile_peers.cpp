// Memory of the bridge, and the pace of a healthy printer, while a Klipper printer
// beside it answers like a hostile peer, one kind at a time: an answer of 1 GiB with
// its length, a chunked answer that never ends, a redirect to itself, JSON cut short,
// an answer at one byte a second; and a cloud job whose file is an endless stream.
//
// Per kind, in a process of its own: two Moonraker adapters with the real timings
// (3 s polls, 5 s requests, 45 s reachability window), one for a healthy printer that
// is printing and one for the printer that turns hostile after it was connected. The
// printers run in another process, so only the bridge's memory is counted: VmHWM
// over the VmRSS at the start of the attack (the peak reset first), VmRSS kept at its
// end, the largest gap between two reports of the healthy printer, and the WARN lines
// about the hostile one. The job kind downloads the stream with a size limit of
// `jobLimitMiB` (the real default is 4 GiB) into a temporary folder.
// Run inside /work/tools/isolated (the printers listen on 127.0.13.1 to 127.0.13.3).
//
// Usage: bench_hostile_peers [seconds per kind, default 60] [job limit MiB, default 1024]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "core/async.h"
#include "core/logger.h"
#include "printers/job_download.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/fake_moonraker.h"
#include "support/hostile_http.h"

namespace {

const QString controlHost = QStringLiteral("127.0.13.1");
const QString hostileHost = QStringLiteral("127.0.13.2");
const QString filesHost = QStringLiteral("127.0.13.3");
constexpr int armAfterSeconds = 8;

struct KindRow {
  const char* name;
  std::optional<hostile_http::Kind> kind;  // none: the job file
};

const KindRow rows[] = {
    {"1 GiB answer with its length", hostile_http::Kind::hugeWithLength},
    {"chunked answer that never ends", hostile_http::Kind::chunkedForever},
    {"redirect to itself", hostile_http::Kind::redirectLoop},
    {"JSON cut short", hostile_http::Kind::invalidJson},
    {"answer at 1 byte/s", hostile_http::Kind::oneBytePerSecond},
    {"cloud job file as an endless stream", std::nullopt},
};

// The printers: the healthy one printing, the other one hostile from `armAfterSeconds`
// on, and the job-file server.
pid_t startPeers(int argc, char** argv, const KindRow& row) {
  return startPeerProcess(argc, argv, [&](const std::function<void()>& serve) {
    FakeMoonraker control(controlHost, 7125, std::nullopt);
    FakeMoonraker hostile(hostileHost, 7125, std::nullopt);
    if (!control.listening() || !hostile.listening()) qFatal("fake Moonraker: %s", qPrintable(hostile.errorString()));
    control.startPrint(QStringLiteral("control.gcode"), 100000);
    control.advance(120, 0.3, 60);
    for (FakeMoonraker* p : {&control, &hostile}) {
      p->intercept = [p](const FakeMoonraker::Request&) -> std::optional<FakeMoonraker::Reply> {
        if (p->requests.size() > 100) p->requests.clear();
        return std::nullopt;
      };
    }
    if (row.kind) {
      QTimer::singleShot(std::chrono::seconds(armAfterSeconds), [&hostile, kind = *row.kind] {
        hostile.intercept = [&hostile, kind](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
          if (hostile.requests.size() > 100) hostile.requests.clear();
          if (r.path != "/printer/objects/query") return std::nullopt;
          FakeMoonraker::Reply reply;
          reply.writeRaw = [kind, target = r.target](QTcpSocket* socket) { hostile_http::answer(socket, kind, target); };
          return reply;
        };
      });
    }
    hostile_http::Server files(filesHost, hostile_http::Kind::chunkedForever, 8080);
    serve();
  });
}

void runUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer wait;
  wait.start();
  while (!done() && wait.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void resetPeak() {
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

void measure(const KindRow& row, int seconds, qint64 jobLimitMiB) {
  AppLogger::instance().setEchoToStdout(false);
  QElapsedTimer clock;
  clock.start();
  qint64 lastControl = -1;
  qint64 largestGap = 0;
  bool attacking = false;
  const auto makeConfig = [](const QString& host, const QString& serial) {
    auto config = std::make_shared<PrinterConfig>();
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = PrinterType::qidi;
    config->ipAddress = host;
    config->cloudSerial = serial;
    return config;
  };
  auto control = std::make_unique<MoonrakerPrinterAdapter>(
      makeConfig(controlHost, QStringLiteral("CONTROL")), nullptr, [&](const PrinterRuntimeState& state) {
        if (!state.lanConnected) return;
        const qint64 now = clock.elapsed();
        if (attacking && lastControl >= 0) largestGap = std::max(largestGap, now - lastControl);
        lastControl = now;
      });
  bool hostileLan = true;
  auto hostile = std::make_unique<MoonrakerPrinterAdapter>(
      makeConfig(hostileHost, QStringLiteral("HOSTILE")), nullptr,
      [&](const PrinterRuntimeState& state) { hostileLan = state.lanConnected; });
  int connected = 0;
  for (MoonrakerPrinterAdapter* adapter : {control.get(), hostile.get()}) {
    runDetached([](MoonrakerPrinterAdapter* a, int* up) -> QCoro::Task<> {
      co_await a->connect();
      ++*up;
    }(adapter, &connected));
  }
  runUntil([&] { return connected == 2; }, 30000);
  if (connected < 2) qFatal("the printers did not connect");
  runUntil([] { return false; }, armAfterSeconds * 1000 - static_cast<int>(clock.elapsed()) + 500);

  resetPeak();
  const long before = statusKb("VmRSS");
  attacking = true;
  lastControl = clock.elapsed();
  QString outcome;
  if (row.kind) {
    runUntil([] { return false; }, seconds * 1000);
  } else {
    QTemporaryDir folder;
    JobFileLimits limits;
    limits.maxBytes = jobLimitMiB * 1024 * 1024;
    bool done = false;
    QElapsedTimer took;
    took.start();
    runDetached([](QString path, JobFileLimits l, bool* d, QString* out) -> QCoro::Task<> {
      try {
        co_await JobDownload::toFile(QStringLiteral("http://127.0.13.3:8080/jobs/stream.gcode"), path, {}, l);
        *out = QStringLiteral("downloaded whole");
      } catch (const std::exception& e) {
        *out = QString::fromUtf8(e.what());
      }
      *d = true;
    }(folder.filePath(QStringLiteral("stream.gcode")), limits, &done, &outcome));
    runUntil([&] { return done; }, seconds * 1000);
    outcome += QStringLiteral(" after %1 s; folder left with %2 entries")
                   .arg(took.elapsed() / 1000.0, 0, 'f', 1)
                   .arg(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size());
    runUntil([] { return false; }, 3000);
  }
  const long peak = statusKb("VmHWM");
  const long after = statusKb("VmRSS");
  attacking = false;
  QStringList warnings;
  for (const QString& line : AppLogger::instance().uiEntries()) {
    if (line.contains(QStringLiteral("[WARN]")) && line.contains(QStringLiteral("HOSTILE"))) warnings << line.section(QStringLiteral("] "), 1);
  }
  std::printf("%-38s peak +%6.1f MiB, kept +%6.1f MiB, healthy printer's largest report gap %5.1f s, hostile printer %s\n",
              row.name, (peak - before) / 1024.0, (after - before) / 1024.0, largestGap / 1000.0,
              row.kind ? (hostileLan ? "still reachable" : "offline") : "-");
  for (const QString& w : warnings.mid(0, 3)) std::printf("    WARN %s\n", qPrintable(w.left(160)));
  if (warnings.size() > 3) std::printf("    ... %lld more WARN lines\n", static_cast<long long>(warnings.size() - 3));
  if (!outcome.isEmpty()) std::printf("    %s\n", qPrintable(outcome));
  control.reset();
  hostile.reset();
  runUntil([] { return false; }, 200);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
  const qint64 jobLimitMiB = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1024;
  QFile load(QStringLiteral("/proc/loadavg"));
  load.open(QIODevice::ReadOnly);
  std::printf("load average at start: %s", load.readAll().constData());
  std::printf("%d s per kind, job size limit %lld MiB\n", seconds, static_cast<long long>(jobLimitMiB));
  for (const KindRow& row : rows) {
    const pid_t peers = startPeers(argc, argv, row);
    inChild(argc, argv, [&] { measure(row, seconds, jobLimitMiB); });
    kill(peers, SIGTERM);
    waitpid(peers, nullptr, 0);
  }
  QFile loadEnd(QStringLiteral("/proc/loadavg"));
  loadEnd.open(QIODevice::ReadOnly);
  std::printf("load average at end: %s", loadEnd.readAll().constData());
  return 0;
}
