// Cloud print of a Klipper printer with large job files, for two sizes (default 10 and
// 200 MB):
//  - upload throughput: MoonrakerClient::uploadAndPrint of a local file to a fake
//    Moonraker (multipart, streamed from disk);
//  - the whole cloud print of the adapter (job download from a local web server, then
//    the upload), MB/s;
//  - the bridge's peak resident memory (VmHWM) before and after, which must not grow
//    with the file size.
// The printer (fake Moonraker and job file server) runs in a process of its own, so
// its buffers do not count; each size gets a fresh bridge process.
// Run inside /work/tools/isolated (it listens on 127.0.6.1).
//
// Usage: bench_moonraker_upload [small-MB large-MB]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "core/async.h"
#include "core/logger.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/fake_moonraker.h"

namespace {

constexpr qint64 MB = 1000 * 1000;
const QString kHost = QStringLiteral("127.0.6.1");
constexpr quint16 kFilesPort = 8080;

void writeGcode(const QString& path, qint64 bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  QByteArray block = "; generated for the benchmark\nG28\n";
  for (int i = 0; i < 20000; ++i) block += "G1 X" + QByteArray::number(100 + (i % 97) * 0.37, 'f', 3) + " E0.0123\n";
  qint64 written = 0;
  while (written < bytes) {
    const QByteArray part = block.left(static_cast<qsizetype>(std::min<qint64>(block.size(), bytes - written)));
    file.write(part);
    written += part.size();
  }
}

// Serves one file to every GET, streamed from disk without holding it in memory.
class FileServer {
 public:
  explicit FileServer(QString path) : _path(std::move(path)) {
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          auto* file = new QFile(_path, socket);
          file->open(QIODevice::ReadOnly);
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        QByteArray::number(file->size()) + "\r\nConnection: close\r\n\r\n");
          const auto pump = [socket, file] {
            while (socket->bytesToWrite() < 4 * 1024 * 1024 && !file->atEnd()) socket->write(file->read(1024 * 1024));
            if (file->atEnd() && socket->bytesToWrite() == 0) socket->disconnectFromHost();
          };
          QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
          pump();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    if (!_server.listen(QHostAddress(kHost), kFilesPort)) qFatal("file server: %s", qPrintable(_server.errorString()));
  }

 private:
  QString _path;
  QTcpServer _server;
};

// The printer side in a process of its own; returns its pid once it listens.
pid_t startPrinter(int argc, char** argv, const QString& jobFile) {
  return startPeerProcess(argc, argv, [&](const std::function<void()>& serve) {
    AppLogger::instance().setEchoToStdout(false);
    FakeMoonraker printer(kHost, 7125, std::nullopt);
    if (!printer.listening()) qFatal("fake Moonraker: %s", qPrintable(printer.errorString()));
    FileServer files(jobFile);
    serve();
  });
}

void measure(qint64 megabytes, const QString& jobFile) {
  AppLogger::instance().setEchoToStdout(false);
  auto config = std::make_shared<PrinterConfig>();
  config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config->type = PrinterType::qidi;
  config->ipAddress = kHost;
  MoonrakerPrinterAdapter adapter(config, {}, {});
  QTemporaryDir jobs;
  const qint64 bytes = QFile(jobFile).size();

  constexpr int rounds = 3;
  bool ok = false;
  std::vector<double> uploads;
  std::vector<double> prints;
  long before = 0;
  long afterUploads = 0;
  // Back to idle before the next job.
  const auto idle = [&]() -> QCoro::Task<> {
    co_await adapter.client().runGcode(QStringLiteral("SDCARD_RESET_FILE"));
    while (MoonrakerStatusMapper::statusCode(adapter.snapshot()) != CloudStatus::idle) {
      co_await sleepFor(std::chrono::milliseconds(50));
    }
  };
  // A named closure: the coroutine refers to its captures until it ends.
  const auto run = [&]() -> QCoro::Task<> {
    try {
      co_await adapter.connect();
      before = statusKb("VmHWM");
      QElapsedTimer t;
      for (int i = 0; i < rounds; ++i) {
        t.start();
        co_await adapter.client().uploadAndPrint(jobFile, QStringLiteral("bench.gcode"), QMap<int, int>());
        uploads.push_back(t.nsecsElapsed() / 1e9);
        co_await idle();
      }
      afterUploads = statusKb("VmHWM");
      const Json job = {{"jobId", "bench"},
                        {"gcodeFile", QStringLiteral("http://%1:%2/bench.gcode").arg(kHost).arg(kFilesPort).toStdString()}};
      for (int i = 0; i < rounds; ++i) {
        t.start();
        co_await adapter.startCloudPrint(job, jobs.path());
        prints.push_back(t.nsecsElapsed() / 1e9);
        co_await idle();
      }
      ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cloud print failed: %s\n", e.what());
    }
    QCoreApplication::quit();
  };
  runDetached(run());
  QTimer::singleShot(std::chrono::minutes(20), [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  const long after = statusKb("VmHWM");
  if (!ok) qFatal("the cloud print did not complete");
  std::sort(uploads.begin(), uploads.end());
  std::sort(prints.begin(), prints.end());
  const double mb = bytes / 1e6;
  std::printf("%4lld MB  upload MB/s median %6.1f (best %6.1f, worst %6.1f)  cloud print download+upload MB/s median "
              "%6.1f (best %6.1f, worst %6.1f)  VmHWM kB: connected %ld, after %d uploads %ld, after %d cloud prints "
              "%ld\n",
              static_cast<long long>(megabytes), mb / uploads[1], mb / uploads[0], mb / uploads[2], mb / prints[1],
              mb / prints[0], mb / prints[2], before, rounds, afterUploads, rounds, after);
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 small = argc > 1 ? QByteArray(argv[1]).toLongLong() : 10;
  const qint64 large = argc > 2 ? QByteArray(argv[2]).toLongLong() : 200;
  QFile load(QStringLiteral("/proc/loadavg"));
  load.open(QIODevice::ReadOnly);
  std::printf("load average at start: %s", load.readAll().constData());
  QTemporaryDir dir;
  for (const qint64 size : {small, large}) {
    const QString jobFile = dir.filePath(QStringLiteral("bench-%1.gcode").arg(size));
    writeGcode(jobFile, size * MB);
    const pid_t printer = startPrinter(argc, argv, jobFile);
    inChild(argc, argv, [&] { measure(size, jobFile); });
    kill(printer, SIGTERM);
    waitpid(printer, nullptr, 0);
    QFile::remove(jobFile);
  }
  QFile loadEnd(QStringLiteral("/proc/loadavg"));
  loadEnd.open(QIODevice::ReadOnly);
  std::printf("load average at end: %s", loadEnd.readAll().constData());
  return 0;
}
