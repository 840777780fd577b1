// Upload throughput and the bridge's peak memory for Centauri Carbon job files sent
// through ElegooHttpTransfer: the whole file hashed (MD5, streamed), then 1 MiB
// multipart chunks to the fake printer, then the check that the printer serves it.
// The fake printer (tests/support/fake_centauri_carbon.h, on 127.0.3.50:3030) runs in
// a process of its own and keeps no file bytes, so its memory is not counted. Each
// measurement runs in a child process of its own after a 1 MB warm-up upload, so its
// peak resident memory (VmHWM) is its own and the sizes can be compared. Files live
// in a private temporary folder that is removed.
//
// Usage: bench_elegoo_cc1_upload [small-MB large-MB]   (default 10 and 200)
// Run it in a private network namespace (e.g. unshare -n with lo up) to keep the
// fixed address and port to itself.

#include <qcoro/qcorotask.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_support.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_http_transfer.h"
#include "support/fake_centauri_carbon.h"

namespace {

constexpr qint64 MB = 1000 * 1000;
const QString printer = QStringLiteral("127.0.3.50");

void measure(const QString& job, qint64 bytes, const QString& warmUp) {
  AppLogger::instance().setEchoToStdout(false);
  const ElegooHttpTransfer transfer(printer, FakeCentauriCarbon::controlPort, [] { return QStringLiteral("bench"); });
  QCoro::waitFor(transfer.upload(warmUp, QStringLiteral("warm-up.gcode")));
  const long baseline = statusKb("VmHWM");

  QElapsedTimer elapsed;
  elapsed.start();
  QCoro::waitFor(transfer.upload(job, QStringLiteral("job.gcode")));
  const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
  const long peak = statusKb("VmHWM");

  const QStringList log = AppLogger::instance().entries();
  if (log.filter(QStringLiteral("job.gcode complete")).isEmpty() || !log.filter(QStringLiteral("not servable")).isEmpty()) {
    qFatal("the upload did not end with the file served:\n%s", qPrintable(log.join(QLatin1Char('\n'))));
  }
  std::printf("%6lld MB  %8.1f MB/s  %6.2f s   bridge peak %7ld KB (+%6ld KB over warm-up)\n", bytes / MB,
              static_cast<double>(bytes) / MB / seconds, seconds, peak, peak - baseline);
}

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 small = (argc > 1 ? atoll(argv[1]) : 10) * MB;
  const qint64 large = (argc > 2 ? atoll(argv[2]) : 200) * MB;

  QTemporaryDir dir;  // private (0700), removed with everything in it at the end
  if (!dir.isValid()) qFatal("no temporary folder");

  // The printer: its own process, its own event loop.
  fflush(stdout);
  const pid_t peer = fork();
  if (peer < 0) qFatal("fork failed");
  if (peer == 0) {
    QCoreApplication app(argc, argv);
    FakeCentauriCarbon fake(printer);
    fake.keepFiles = false;
    fake.start();
    app.exec();
    _exit(0);
  }
  if (!waitForPeer(argc, argv, printer, FakeCentauriCarbon::controlPort)) {
    kill(peer, SIGTERM);
    qFatal("the fake printer did not start on %s:%d", qPrintable(printer), FakeCentauriCarbon::controlPort);
  }

  const QString warmUp = dir.filePath(QStringLiteral("warm-up.gcode"));
  writeJobFile(warmUp, MB);
  std::printf("Centauri Carbon upload to %s:%d (fake printer in its own process), load average %s\n",
              qPrintable(printer), FakeCentauriCarbon::controlPort, qPrintable(loadAverage()));
  for (const qint64 bytes : {small, large}) {
    const QString job = dir.filePath(QStringLiteral("job.gcode"));
    writeJobFile(job, bytes);
    inChild(argc, argv, [&] { measure(job, bytes, warmUp); });
    QFile::remove(job);
  }
  std::printf("load average after: %s\n", qPrintable(loadAverage()));

  kill(peer, SIGTERM);
  int status = 0;
  waitpid(peer, &status, 0);
  return 0;
}
