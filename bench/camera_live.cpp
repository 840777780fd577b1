// Live camera frames: frames per second and CPU per frame of the bridge (and of its
// ffmpeg) for a live chamber-image stream and a live RTSP stream relayed to 1 and 10
// listeners. Run from a Release build, as root (the peers listen on port 6000 and
// 322 of 127.0.2.30/31):
//   bench_camera_live [seconds]
// The fake chamber camera runs as a child process (this program with --chamber-server)
// so its TLS work is not counted as the bridge's.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "core/logger.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"
#include "support/camera_peers.h"

namespace {

using namespace std::chrono_literals;

const QString chamberAddress = QStringLiteral("127.0.2.30");
const QString rtspAddress = QStringLiteral("127.0.2.31");
const QString accessCode = QStringLiteral("BenchC0d");

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc.
double processCpuSeconds(qint64 pid) {
  if (pid <= 0) return 0;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the event loop (sleeping while idle, so the waiting costs no CPU).
void spinFor(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    spinFor(50ms);
  }
  return true;
}

struct Result {
  double fps = 0;
  double bridgeMsPerFrame = 0;
  double ffmpegMsPerFrame = -1;
  qint64 frames = 0;
  double kib = 0;
};

Result measure(BambuCameraCapture& camera, int listeners, std::chrono::seconds window) {
  std::vector<std::shared_ptr<FrameListener>> held;
  std::vector<qint64> counts(listeners, 0);
  qint64 bytes = 0;
  for (int i = 0; i < listeners; ++i) {
    held.push_back(camera.streamFrames());
    QObject::connect(held.back().get(), &FrameListener::frame, [&counts, &bytes, i](const QByteArray& f) {
      ++counts[i];
      if (i == 0) bytes += f.size();
    });
  }
  Result r;
  if (!spinUntil([&] { return counts[0] >= 10; }, 30s)) {
    std::fprintf(stderr, "no frames arrived\n");
    return r;
  }
  const qint64 startFrames = counts[0];
  const qint64 startBytes = bytes;
  const double startCpu = selfCpuSeconds();
  const qint64 ffmpegPid = camera.streamProcessId();
  const double startFfmpeg = processCpuSeconds(ffmpegPid);
  QElapsedTimer clock;
  clock.start();
  spinFor(window);
  const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
  r.frames = counts[0] - startFrames;
  r.fps = static_cast<double>(r.frames) / seconds;
  r.kib = static_cast<double>(bytes - startBytes) / 1024.0 / static_cast<double>(std::max<qint64>(1, r.frames));
  r.bridgeMsPerFrame = (selfCpuSeconds() - startCpu) * 1000.0 / static_cast<double>(std::max<qint64>(1, r.frames));
  if (ffmpegPid > 0) {
    r.ffmpegMsPerFrame =
        (processCpuSeconds(ffmpegPid) - startFfmpeg) * 1000.0 / static_cast<double>(std::max<qint64>(1, r.frames));
  }
  held.clear();
  spinUntil([&] { return !camera.isStreaming(); }, 10s);
  return r;
}

void report(const char* name, int listeners, const Result& r) {
  std::printf("%-8s listeners=%-2d  %6.1f fps  %6.1f KiB/frame  bridge CPU %6.3f ms/frame", name, listeners, r.fps,
              r.kib, r.bridgeMsPerFrame);
  if (r.ffmpegMsPerFrame >= 0) std::printf("  ffmpeg CPU %6.3f ms/frame", r.ffmpegMsPerFrame);
  std::printf("  (%lld frames)\n", static_cast<long long>(r.frames));
  std::fflush(stdout);
}

// The live view of one camera with 1 and with 10 listeners; the camera is disposed after.
void measureCamera(const char* name, const QString& address, const QString& model, const QString& folder,
                   std::chrono::seconds window) {
  BambuCameraEnvironment env;
  env.tempFolder = folder;
  BambuCameraCapture camera(address, accessCode, QStringLiteral("bench-") + QLatin1String(name), model,
                            [] { return QStringLiteral("bench"); }, [] {}, {}, env);
  for (int listeners : {1, 10}) report(name, listeners, measure(camera, listeners, window));
  bool done = false;
  [](BambuCameraCapture& c, bool& flag) -> QCoro::Task<> {
    co_await c.dispose();
    flag = true;
  }(camera, done);
  spinUntil([&] { return done; }, 5s);
}

int runChamberServer(const QString& certFolder, int fps) {
  camera_peers::Certificate cert{certFolder + QStringLiteral("/camera-cert.pem"),
                                 certFolder + QStringLiteral("/camera-key.pem")};
  camera_peers::FakeChamberServer server(chamberAddress, cert);
  server.frames.clear();
  for (int i = 0; i < 8; ++i) server.frames << camera_peers::makeJpeg(1280, 720, i, 80);
  server.fps = fps;
  server.start();
  std::printf("chamber ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 4 && args[1] == QStringLiteral("--chamber-server")) {
    return runChamberServer(args[2], args[3].toInt());
  }
  const std::chrono::seconds window(args.size() >= 2 ? std::max(3, args[1].toInt()) : 10);
  AppLogger::instance().setEchoToStdout(false);
  BambuCameraLine::cooldown = 100ms;

  QTemporaryDir folder;
  const camera_peers::Certificate cert = camera_peers::makeCertificate(folder.path());
  const int fps = 30;

  // Chamber-image stream: 1280x720 JPEGs at 30 fps from a child process.
  QProcess chamber;
  chamber.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  chamber.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--chamber-server"), folder.path(), QString::number(fps)});
  if (!chamber.waitForReadyRead(15000)) {
    std::fprintf(stderr, "chamber server did not start\n");
    return 1;
  }
  measureCamera("chamber", chamberAddress, QStringLiteral("P1S"), folder.path(), window);
  chamber.kill();
  chamber.waitForFinished(3000);

  // RTSP stream: GStreamer's RTSPS server, 1280x720 at 30 fps, through ffmpeg.
  QProcess rtsp;
  rtsp.setProcessChannelMode(QProcess::MergedChannels);
  rtsp.start(QStringLiteral("/usr/bin/python3"),
             camera_peers::rtspServerArguments(rtspAddress, accessCode, cert, fps, QStringLiteral("1280x720")));
  if (!spinUntil([&] { return rtsp.readAll().contains("RTSP ready") || rtsp.state() == QProcess::NotRunning; }, 20s) ||
      rtsp.state() == QProcess::NotRunning) {
    std::fprintf(stderr, "RTSP server did not start\n");
    return 1;
  }
  measureCamera("rtsp", rtspAddress, QStringLiteral("X1C"), folder.path(), window);
  rtsp.terminate();
  if (!rtsp.waitForFinished(3000)) rtsp.kill();
  return 0;
}
