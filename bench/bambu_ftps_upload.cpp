// Upload throughput and the bridge's peak memory for Bambu job files sent through each
// route of BambuFtpClient: the python3 upload script, the built-in FTPS client and curl.
// The printer is the FTPS test peer (pyftpdlib, implicit TLS) on 127.0.4.20:990, so
// run it as root with python3-pyftpdlib installed. Each measurement runs in a child
// process of its own after a 1 MB warm-up upload, so its peak resident memory (VmHWM)
// is its own and the sizes can be compared; the helper programs' peak (python3, curl)
// is shown apart. Files live in a private temporary folder that is removed.
//
// Usage: bench_bambu_ftps_upload [small-MB large-MB]   (default 10 and 200)

#include <qcoro/qcorotask.h>
#include <sys/resource.h>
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
#include <functional>
#include <vector>

#include "core/logger.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "bench_support.h"

namespace {

constexpr qint64 MB = 1000 * 1000;
const QString printer = QStringLiteral("127.0.4.20");
const QString accessCode = QStringLiteral("12345678");

pid_t spawn(const std::vector<std::string>& command, bool ownGroup, const char* environment = nullptr,
            bool quiet = false) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    if (environment) putenv(const_cast<char*>(environment));
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void run(const std::vector<std::string>& command) {
  int status = 0;
  waitpid(spawn(command, false, nullptr, true), &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qFatal("%s failed", command[0].c_str());
}

enum class Route { python, native, curl };

const char* routeName(Route route) {
  switch (route) {
    case Route::python: return "python3 script";
    case Route::native: return "built-in client";
    case Route::curl: return "curl";
  }
  return "?";
}

// Helper programs set so that `route` is the one that carries the upload.
void useRoute(Route route, const QString& emptyDir) {
  BambuFtpClient::Tools tools;
  tools.pythonCandidates = route == Route::python ? QStringList{QStringLiteral("/usr/bin/python3")} : QStringList{};
  tools.loginShells = {};
  tools.curlCandidates = {};
  tools.curlCellars = {};
  tools.executableDirectory = emptyDir;
  BambuFtpClient::setTools(tools);
}

void measure(Route route, const QString& job, qint64 bytes, const QString& warmUp, const QString& emptyDir,
             const QString& storage) {
  AppLogger::instance().setEchoToStdout(false);
  useRoute(route, emptyDir);
  // The built-in client serves A1 printers; the others take the script or curl.
  const QString model = route == Route::native ? QStringLiteral("A1 mini") : QStringLiteral("P1S");
  BambuFtpClient client(printer, accessCode, model);
  QCoro::waitFor(client.uploadFile(warmUp, QStringLiteral("warm-up.3mf")));
  const long baseline = statusKb("VmHWM");

  QElapsedTimer elapsed;
  elapsed.start();
  QCoro::waitFor(client.uploadFile(job, QStringLiteral("job.3mf")));
  const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
  const long peak = statusKb("VmHWM");
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);

  const qint64 stored = QFile(storage + QStringLiteral("/job.3mf")).size();
  if (stored != bytes) qFatal("the printer holds %lld bytes, expected %lld", stored, bytes);
  const QString used = AppLogger::instance().entries().filter(QStringLiteral("FTPS upload /job.3mf")).join(QLatin1Char('\n'));
  const bool rightRoute = route == Route::python ? used.contains(QStringLiteral("via python"))
                          : route == Route::native ? used.contains(QStringLiteral("via native"))
                                                   : used.contains(QStringLiteral("via /usr/bin/curl"));
  if (!rightRoute) qFatal("upload took another route:\n%s", qPrintable(used));
  std::printf("%-16s %6lld MB  %8.1f MB/s  %6.2f s   bridge peak %6ld KB (+%5ld KB over warm-up)   helper peak %6ld KB\n",
              routeName(route), bytes / MB, static_cast<double>(bytes) / MB / seconds, seconds, peak,
              peak - baseline, route == Route::native ? 0L : static_cast<long>(children.ru_maxrss));
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 small = (argc > 1 ? atoll(argv[1]) : 10) * MB;
  const qint64 large = (argc > 2 ? atoll(argv[2]) : 200) * MB;

  QTemporaryDir dir;  // private (0700), removed with everything in it at the end
  if (!dir.isValid()) qFatal("no temporary folder");
  const QString storage = dir.filePath(QStringLiteral("sd-card"));
  const QString emptyDir = dir.filePath(QStringLiteral("bin"));
  QDir().mkpath(storage);
  QDir().mkpath(emptyDir);
  const std::string cert = dir.filePath(QStringLiteral("cert.pem")).toStdString();
  const std::string key = dir.filePath(QStringLiteral("key.pem")).toStdString();
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "1", "-subj", "/CN=printer"});

  const std::string peerScript = VENTRIX_SOURCE_DIR "/tests/peers/ftps/ftps_peer.py";
  static char peerCode[] = "FTPS_PEER_CODE=12345678";
  const pid_t peer = spawn({"/usr/bin/python3", peerScript, "--address", printer.toStdString(), "--root",
                            storage.toStdString(), "--cert", cert, "--key", key},
                           true, peerCode, true);
  if (!waitForPeer(argc, argv, printer, 990)) {
    kill(-peer, SIGTERM);
    qFatal("the FTPS peer did not start on %s:990 (root and python3-pyftpdlib needed)", qPrintable(printer));
  }

  const QString warmUp = dir.filePath(QStringLiteral("warm-up.3mf"));
  writeJobFile(warmUp, MB);
  std::printf("Bambu FTPS upload to %s:990 (pyftpdlib peer on loopback)\n", qPrintable(printer));
  for (const qint64 bytes : {small, large}) {
    const QString job = dir.filePath(QStringLiteral("job.3mf"));
    writeJobFile(job, bytes);
    for (Route route : {Route::python, Route::native, Route::curl}) {
      inChild(argc, argv, [&] { measure(route, job, bytes, warmUp, emptyDir, storage); });
      QFile::remove(storage + QStringLiteral("/job.3mf"));
    }
    QFile::remove(job);
  }

  kill(-peer, SIGTERM);
  int status = 0;
  waitpid(peer, &status, 0);
  return 0;
}
