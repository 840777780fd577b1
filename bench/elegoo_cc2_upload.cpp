// Upload throughput and the bridge's peak memory for Centauri Carbon 2 job files sent
// with ElegooCc2HttpTransfer (PUT /upload in 1 MiB chunks). The printer's upload
// endpoint is the test peer on 127.0.5.30:80, run in a process of its own so that its
// memory does not count; run as root (port 80), e.g. inside /work/tools/isolated. Each
// measurement runs in a child process of its own after a 1 MB warm-up upload, so its
// peak resident memory (VmHWM) is its own and the sizes can be compared. Files live in
// a private temporary folder that is removed.
//
// Usage: bench_elegoo_cc2_upload [small-MB large-MB]   (default 10 and 200)

#include <qcoro/qcorotask.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>

#include "bench_support.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "support/elegoo_cc2_upload_peer.h"

namespace {

constexpr qint64 MB = 1000 * 1000;
const QString printer = QStringLiteral("127.0.5.30");
const QString accessCode = QStringLiteral("cc2code1");

void measure(const QString& job, qint64 bytes, const QString& warmUp, const QString& storage) {
  AppLogger::instance().setEchoToStdout(false);
  ElegooCc2HttpTransfer transfer(printer, accessCode, [] { return QStringLiteral("bench"); });
  QCoro::waitFor(transfer.upload(warmUp, QStringLiteral("warm-up.gcode")));
  const long baseline = statusKb("VmHWM");

  QElapsedTimer elapsed;
  elapsed.start();
  QCoro::waitFor(transfer.upload(job, QStringLiteral("job.gcode")));
  const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
  const long peak = statusKb("VmHWM");

  const qint64 stored = QFile(storage + QStringLiteral("/job.gcode")).size();
  if (stored != bytes) qFatal("the printer holds %lld bytes, expected %lld", stored, bytes);
  std::printf("%6lld MB  %8.1f MB/s  %6.2f s   bridge peak %6ld KB (+%5ld KB over warm-up)\n", bytes / MB,
              static_cast<double>(bytes) / MB / seconds, seconds, peak, peak - baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 small = (argc > 1 ? atoll(argv[1]) : 10) * MB;
  const qint64 large = (argc > 2 ? atoll(argv[2]) : 200) * MB;

  QTemporaryDir dir;  // private (0700), removed with everything in it at the end
  if (!dir.isValid()) qFatal("no temporary folder");
  const QString storage = dir.filePath(QStringLiteral("printer"));
  QDir().mkpath(storage);

  fflush(stdout);
  const pid_t peer = fork();
  if (peer < 0) qFatal("fork failed");
  if (peer == 0) {
    QCoreApplication app(argc, argv);
    FakeCc2UploadServer server(printer, storage);
    server.token = accessCode.toUtf8();
    app.exec();
    _exit(0);
  }
  if (!waitForPeer(argc, argv, printer, 80)) {
    kill(peer, SIGKILL);
    qFatal("the upload peer did not start on %s:80 (root needed)", qPrintable(printer));
  }

  const QString warmUp = dir.filePath(QStringLiteral("warm-up.gcode"));
  writeJobFile(warmUp, MB);
  std::printf("Centauri Carbon 2 upload to %s:80 (upload peer in its own process, on loopback)\n", qPrintable(printer));
  for (const qint64 bytes : {small, large}) {
    const QString job = dir.filePath(QStringLiteral("job.gcode"));
    writeJobFile(job, bytes);
    inChild(argc, argv, [&] { measure(job, bytes, warmUp, storage); });
    QFile::remove(storage + QStringLiteral("/job.gcode"));
    QFile::remove(job);
  }

  kill(peer, SIGKILL);
  int status = 0;
  waitpid(peer, &status, 0);
  return 0;
}
