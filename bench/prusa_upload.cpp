// Print-file upload to a PrusaLink printer in Digest mode: throughput and the bridge's
// peak memory for a small and a large file (memory must not grow with the file size).
// The printer is the fake PrusaLink in a process of its own on 127.0.7.101:80, so run
// this as root, best inside a private network namespace (/work/tools/isolated). Each
// measurement runs in a child process of its own after a 1 MB warm-up upload; its peak
// resident memory (VmHWM, reset before the upload) is its own.
//
// Usage: bench_prusa_upload [small-MB large-MB runs]   (default 10 200 3)

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>

#include "bench_support.h"
#include "core/logger.h"
#include "printers/prusa/prusalink_client.h"
#include "support/fake_prusalink.h"

namespace {

constexpr qint64 MB = 1000 * 1000;
const QString printerAddress = QStringLiteral("127.0.7.101");

fake_prusalink::Options printerOptions() {
  fake_prusalink::Options o;
  o.address = QHostAddress(printerAddress);
  o.auth = fake_prusalink::Auth::digest;
  o.keepBodyBytes = 0;
  return o;
}

// The printer: accepts every upload without starting a job, so runs can follow each other.
pid_t startPrinter(int argc, char** argv) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    fake_prusalink::FakePrusaLink printer(printerOptions());
    printer.intercept = [](const fake_prusalink::Request& r) -> std::optional<fake_prusalink::Reply> {
      if (r.method == "PUT" && r.path.startsWith("/api/v1/files/")) return fake_prusalink::Reply{201, {}, {}, false};
      return std::nullopt;
    };
    app.exec();
    _exit(0);
  }
  return pid;
}

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll().trimmed());
}

void measure(const QString& warmUp, const QString& file, qint64 bytes) {
  PrusaLinkClient client(PrusaLinkCredentials{QStringLiteral("pass-1234"), QStringLiteral("maker"),
                                              PrusaAuthMode::digest},
                         printerAddress);
  runToEnd(client.pollOnce());  // the Digest challenge, as before any real upload
  if (!client.hasPolled()) qFatal("the fake printer did not answer");
  runToEnd(client.uploadAndPrint(QStringLiteral("text/x.gcode"), warmUp, QStringLiteral("warmup.gcode")));

  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");  // peak RSS := current RSS
  clear.close();
  const long before = statusKb("VmRSS");
  QElapsedTimer clock;
  clock.start();
  runToEnd(client.uploadAndPrint(QStringLiteral("text/x.gcode"), file, QStringLiteral("job.gcode")));
  const double seconds = clock.nsecsElapsed() / 1e9;
  const long peak = statusKb("VmHWM");
  std::printf("  %6.0f MB  %8.1f MB/s  %7.2f s   RSS before %6.1f MB  peak %6.1f MB  (+%.1f MB)\n", bytes / 1e6,
              bytes / 1e6 / seconds, seconds, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
  client.disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 smallMb = argc > 1 ? QByteArray(argv[1]).toLongLong() : 10;
  const qint64 largeMb = argc > 2 ? QByteArray(argv[2]).toLongLong() : 200;
  const int runs = argc > 3 ? QByteArray(argv[3]).toInt() : 3;
  const pid_t printer = startPrinter(argc, argv);
  usleep(300 * 1000);

  QTemporaryDir folder;
  const QString warmUp = folder.filePath(QStringLiteral("warmup.gcode"));
  writeJobFile(warmUp, 1 * MB);
  std::printf("PrusaLink print-file upload, Digest mode, fake printer on %s:80 (own process)\n",
              qPrintable(printerAddress));
  std::printf("cores %ld, load average before: %s\n", sysconf(_SC_NPROCESSORS_ONLN), qPrintable(loadAverage()));
  for (const qint64 mb : {smallMb, largeMb}) {
    const QString file = folder.filePath(QStringLiteral("job-%1.gcode").arg(mb));
    writeJobFile(file, mb * MB);
    for (int run = 0; run < runs; ++run) {
      inChild(argc, argv, [&] {
        AppLogger::instance().setEchoToStdout(false);
        measure(warmUp, file, mb * MB);
      });
    }
    QFile::remove(file);
  }
  std::printf("load average after: %s\n", qPrintable(loadAverage()));
  kill(printer, SIGTERM);
  waitpid(printer, nullptr, 0);
  return 0;
}
