// Costs of the camera paths of the cloud link:
//  - JpegCompress on a noisy 1920x1080 frame: decode time, then time and output size of
//    every step of the quality/width ladder and of the 320-pixel fallback, and the whole
//    forUpload call;
//  - the LAN server's relay cost: CPU time of this process per frame and viewer while
//    it relays a live stream to 1 and to 10 curl viewers (separate processes, so their
//    reading is not counted).
//
// Usage: bench_camera_relay [seconds-per-relay-run]

#include <sys/resource.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/async.h"
#include "core/logger.h"
#include "halcy/jpeg_compress.h"
#include "halcy/lan_mjpeg_server.h"

namespace {

QImage noise(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator rng(11);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = 0xff000000u | (rng.generate() & 0xffffffu);
  }
  return image;
}

QByteArray jpeg(const QImage& image, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", quality);
  return out;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop (sleeping while idle) until `done` or the limit.
void spinUntil(const std::function<bool()>& done, int limitMs) {
  QEventLoop loop;
  QTimer check;
  QElapsedTimer t;
  t.start();
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || t.elapsed() >= limitMs) loop.quit();
  });
  check.start(5);
  if (!done()) loop.exec();
}

void benchCompress() {
  const QImage frame = noise(1920, 1080);
  const QByteArray input = jpeg(frame, 90);
  std::printf("JpegCompress on a noisy 1920x1080 frame (%lld bytes at quality 90)\n", (long long)input.size());
  QElapsedTimer t;
  t.start();
  const QImage decoded = QImage::fromData(input);
  std::printf("  decode: %.1f ms\n", t.nsecsElapsed() / 1e6);
  std::printf("  %-6s %-7s %10s %12s %s\n", "width", "quality", "ms", "bytes", "fits");
  for (const auto& step : JpegCompress::ladder(decoded.width())) {
    t.restart();
    const QByteArray out = JpegCompress::encode(decoded, step.width, step.quality);
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("  %-6d %-7d %10.1f %12lld %s\n", step.width, step.quality, ms, (long long)out.size(),
                out.size() <= JpegCompress::maxBytes ? "yes" : "no");
  }
  t.restart();
  const QByteArray fallback = JpegCompress::encode(decoded, JpegCompress::minWidth, JpegCompress::fallbackQuality);
  std::printf("  %-6d %-7d %10.1f %12lld (fallback)\n", JpegCompress::minWidth, JpegCompress::fallbackQuality,
              t.nsecsElapsed() / 1e6, (long long)fallback.size());
  t.restart();
  const QByteArray result = JpegCompress::forUpload(input);
  std::printf("  forUpload total: %.1f ms, %lld bytes\n\n", t.nsecsElapsed() / 1e6, (long long)result.size());
}

void benchRelay(int viewers, int seconds, const QByteArray& frame) {
  LanMjpegServer::Options options;
  options.address = QHostAddress(QStringLiteral("127.0.0.1"));
  LanMjpegServer server(0, options);
  runDetached(server.start());
  auto live = std::make_shared<JpegFrameStream>();
  server.registerFeed(
      QStringLiteral("BENCH"), []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; }, {},
      [live] { return live; });
  const QString url = QStringLiteral("http://127.0.0.1:%1/mjpeg/BENCH").arg(server.boundPort());
  std::vector<std::unique_ptr<QProcess>> curls;
  for (int i = 0; i < viewers; ++i) {
    auto curl = std::make_unique<QProcess>();
    curl->start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                                         QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                         QStringLiteral("%{size_download}"), QStringLiteral("--max-time"),
                                         QString::number(seconds + 2), url});
    curls.push_back(std::move(curl));
  }
  auto* feed = server.feedFor(QStringLiteral("BENCH"));
  spinUntil([&] { return feed->viewerCount() == viewers; }, 10000);
  if (feed->viewerCount() != viewers) {
    std::printf("  %d viewers: only %d connected\n", viewers, feed->viewerCount());
    return;
  }
  const int fps = 30;
  int pushed = 0;
  QTimer producer;
  QObject::connect(&producer, &QTimer::timeout, [&] {
    live->push(frame);
    ++pushed;
  });
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  producer.start(1000 / fps);
  spinUntil([] { return false; }, seconds * 1000);
  producer.stop();
  spinUntil([] { return false; }, 300);  // let the last broadcast end
  const double cpu = cpuSeconds() - cpuBefore;
  const double elapsed = wall.nsecsElapsed() / 1e9;

  qint64 delivered = 0;
  for (auto& curl : curls) {
    spinUntil([&] { return curl->state() == QProcess::NotRunning; }, 10000);
    delivered += curl->readAllStandardOutput().toLongLong();
  }
  const qint64 partSize = LanMjpegFeed::framePart(frame).size();
  const double framesPerViewer = double(delivered) / partSize / viewers;
  std::printf("  %2d viewer%s: %d frames offered in %.1f s, %.0f delivered per viewer, CPU %.3f s = %.3f ms per frame "
              "per viewer (%.1f%% of one core)\n",
              viewers, viewers == 1 ? " " : "s", pushed, elapsed, framesPerViewer, cpu,
              cpu * 1000 / (framesPerViewer * viewers), 100 * cpu / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  AppLogger::instance().setEchoToStdout(false);
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  benchCompress();
  const QByteArray frame = jpeg(noise(320, 180).scaled(1280, 720, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 80);
  std::printf("LAN relay of a live stream, 30 frames/s of %lld bytes, to curl viewers on loopback\n",
              (long long)frame.size());
  benchRelay(1, seconds, frame);
  benchRelay(10, seconds, frame);
  return 0;
}
