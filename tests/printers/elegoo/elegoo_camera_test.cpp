#include <gtest/gtest.h>

#include "printers/elegoo/elegoo_camera.h"
#include "support/fake_mjpeg_camera.h"
#include "support/test_support.h"

namespace {

const QString cameraAddress = QStringLiteral("127.0.3.10");
const QString nobodyAddress = QStringLiteral("127.0.3.11");
constexpr quint16 cameraPort = 3031;

// An image as the framer sees it: start and end markers around bytes without 0xFF.
QByteArray image(char fill, qsizetype size = 100) { return "\xFF\xD8" + QByteArray(size, fill) + "\xFF\xD9"; }

ElegooCameraTimings quickTimings() {
  ElegooCameraTimings t;
  t.connect = 1s;
  t.head = 300ms;
  t.capture = 1500ms;
  return t;
}

ElegooCamera camera(const QString& address = cameraAddress) {
  return ElegooCamera(address, cameraPort, QStringLiteral("/video"), [] { return QStringLiteral("SN-CAM"); },
                      quickTimings());
}

}  // namespace

TEST(JpegFramer, FindsWholeImagesAcrossPieces) {
  struct Case {
    const char* name;
    QList<QByteArray> pieces;
    qsizetype maxFrame;
    QList<QByteArray> frames;
    int dropped;
  };
  const QByteArray a = image('a');
  const QByteArray b = image('b');
  const Case cases[] = {
      {"joined mid-image: an end before the first start is skipped",
       {"abc\xFF\xD9--frame\r\n\r\n" + a}, JpegFramer::defaultMaxFrame, {a}, 0},
      {"the end marker split over two pieces", {a.left(a.size() - 1), a.right(1)}, JpegFramer::defaultMaxFrame,
       {a}, 0},
      {"the start marker split over two pieces", {"xx\xFF", a.mid(1)}, JpegFramer::defaultMaxFrame, {a}, 0},
      {"a start marker inside a frame does not restart it",
       {"\xFF\xD8one\xFF\xD8two\xFF\xD9"}, JpegFramer::defaultMaxFrame, {"\xFF\xD8one\xFF\xD8two\xFF\xD9"}, 0},
      {"two images in one piece, in order", {FakeMjpegCamera::part(a) + FakeMjpegCamera::part(b)},
       JpegFramer::defaultMaxFrame, {a, b}, 0},
      {"an image of exactly the limit passes", {a}, a.size(), {a}, 0},
      {"an image over the limit is dropped, scanning resumes at the next start", {image('x', 200) + b},
       b.size(), {b}, 1},
      {"an image over the limit across pieces", {"\xFF\xD8" + QByteArray(60, 'x'), QByteArray(60, 'x') + b},
       b.size(), {b}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFramer framer(c.maxFrame);
    QList<QByteArray> frames;
    for (const QByteArray& piece : c.pieces) {
      framer.feed(piece, [&frames](QByteArray f) {
        frames << f;
        return true;
      });
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(framer.droppedFrames(), c.dropped);
  }
}

TEST(JpegFramer, StopsWhenTheListenerHasEnough) {
  JpegFramer framer;
  QList<QByteArray> frames;
  framer.feed(image('a') + image('b'), [&frames](QByteArray f) {
    frames << f;
    return false;
  });
  EXPECT_EQ(frames, QList<QByteArray>{image('a')});
}

TEST(ElegooCamera, AddressIsPlainHttpOnThePrintersAddress) {
  EXPECT_EQ(ElegooCamera(QStringLiteral("192.168.1.20"), 3031, QStringLiteral("/video"), {}).streamUri().toString(),
            QStringLiteral("http://192.168.1.20:3031/video"));
  EXPECT_EQ(ElegooCamera(QStringLiteral("10.0.0.5"), 8080, QStringLiteral("/?action=stream"), {}).streamUri().toString(),
            QStringLiteral("http://10.0.0.5:8080/?action=stream"));
  // An address that would change what is fetched makes no camera address.
  EXPECT_FALSE(ElegooCamera(QStringLiteral("evil.example/x?"), 3031, QStringLiteral("/video"), {}).streamUri().isValid());
  EXPECT_FALSE(ElegooCamera(QStringLiteral("user@10.0.0.5"), 3031, QStringLiteral("/video"), {}).streamUri().isValid());
}

TEST(ElegooCamera, CaptureReturnsTheFirstWholeImage) {
  FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
  fake.mode = FakeMjpegCamera::Mode::pieces;
  // Joined mid-image, the first image's end split over two reads, a second image after.
  const QByteArray first = image('a', 5000);
  fake.pieces = {"--frame\r\n\r\n" + QByteArray(20, 'z') + "\xFF\xD9", "--frame\r\n\r\n" + first.chopped(1),
                 first.right(1) + FakeMjpegCamera::part(image('b'))};
  fake.start();
  LogCapture log;
  EXPECT_EQ(runTask(camera().captureFrame()), first);
  EXPECT_TRUE(log.messages(QStringLiteral("WARN")).isEmpty());
  // The capture hangs up after its image.
  EXPECT_TRUE(waitUntil([&] { return fake.openConnections() == 0; }, 5s));
}

TEST(ElegooCamera, CaptureGivesNoneAndOneWarningOnEveryFault) {
  struct Case {
    const char* name;
    FakeMjpegCamera::Mode mode;
    bool listening;
    QString warning;  // empty: no warning
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"404", FakeMjpegCamera::Mode::notFound, true,
       QStringLiteral("Elegoo camera SN-CAM capture failed: MJPEG stream returned HTTP 404"), 0ms},
      {"nobody listening", FakeMjpegCamera::Mode::stream, false,
       QStringLiteral("Elegoo camera SN-CAM capture failed: Connection refused"), 0ms},
      {"no answer at all: the head limit", FakeMjpegCamera::Mode::silent, true,
       QStringLiteral("Elegoo camera SN-CAM capture failed: No answer within 300 ms"), 300ms},
      {"a head and no body: the capture limit", FakeMjpegCamera::Mode::headOnly, true,
       QStringLiteral("Elegoo camera SN-CAM capture failed: No whole frame within 1500 ms"), 1200ms},
      {"an answer that ends without an image", FakeMjpegCamera::Mode::pieces, true, QString(), 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
    fake.mode = c.mode;
    fake.pieces = {"--frame\r\n\r\n\xFF\xD8half an image"};
    if (c.listening) fake.start();
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runTask(camera().captureFrame()), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.atLeast);
    const QStringList warnings = log.messages(QStringLiteral("WARN"));
    if (c.warning.isEmpty()) {
      EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    } else {
      EXPECT_EQ(warnings, QStringList{c.warning});
    }
    EXPECT_TRUE(waitUntil([&] { return fake.openConnections() == 0; }, 5s));
  }
}

TEST(ElegooCamera, AnImageThatNeverEndsIsDroppedAtItsLimit) {
  FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
  fake.mode = FakeMjpegCamera::Mode::endlessFrame;
  fake.interval = 5ms;
  fake.start();
  LogCapture log;
  ElegooCameraTimings t = quickTimings();
  t.capture = 20s;
  const ElegooCamera cam(cameraAddress, cameraPort, QStringLiteral("/video"), [] { return QStringLiteral("SN-CAM"); }, t);
  // Ended by hand once the stream passed the limit: memory stayed bounded meanwhile.
  auto capture = std::make_shared<std::optional<std::optional<QByteArray>>>();
  runDetached([](ElegooCamera c, auto out) -> QCoro::Task<> { *out = co_await c.captureFrame(); }(cam, capture));
  ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("dropped a frame larger than 8 MiB")) == 1; }, 15s));
  EXPECT_GT(fake.bytesSent(), JpegFramer::defaultMaxFrame);
  EXPECT_FALSE(capture->has_value());
  fake.stop();
  ASSERT_TRUE(waitUntil([&] { return capture->has_value(); }, 5s));
  EXPECT_EQ(**capture, std::nullopt);
}

TEST(ElegooCamera, LiveFramesDeliverEveryImageUntilDropped) {
  FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
  fake.frames = {image('a'), image('b')};
  fake.start();
  std::shared_ptr<JpegFrameStream> stream = camera().liveFrames();
  QList<QByteArray> frames;
  QObject::connect(stream.get(), &JpegFrameStream::frame, [&frames](const QByteArray& f) { frames << f; });
  ASSERT_TRUE(waitUntil([&] { return frames.size() >= 3; }));
  EXPECT_EQ(frames.mid(0, 3), (QList<QByteArray>{image('a'), image('b'), image('a')}));
  EXPECT_FALSE(stream->isEnded());
  stream.reset();
  EXPECT_TRUE(waitUntil([&] { return fake.openConnections() == 0; }, 5s));
}

TEST(ElegooCamera, LiveFramesEndWithTheCameraOrItsFailure) {
  {
    FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
    fake.mode = FakeMjpegCamera::Mode::pieces;
    fake.pieces = {FakeMjpegCamera::part(image('a')) + FakeMjpegCamera::part(image('b'))};
    fake.start();
    std::shared_ptr<JpegFrameStream> stream = camera().liveFrames();
    QList<QByteArray> frames;
    bool finished = false;
    QObject::connect(stream.get(), &JpegFrameStream::frame, [&frames](const QByteArray& f) { frames << f; });
    QObject::connect(stream.get(), &JpegFrameStream::finished, [&finished] { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(frames, (QList<QByteArray>{image('a'), image('b')}));
  }
  {
    FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
    fake.mode = FakeMjpegCamera::Mode::notFound;
    fake.start();
    LogCapture log;
    std::shared_ptr<JpegFrameStream> stream = camera().liveFrames();
    QString failure;
    QObject::connect(stream.get(), &JpegFrameStream::failed, [&failure](const QString& e) { failure = e; });
    ASSERT_TRUE(waitUntil([&] { return stream->isEnded(); }));
    EXPECT_EQ(failure, QStringLiteral("MJPEG stream returned HTTP 404"));
    EXPECT_EQ(log.messages(QStringLiteral("WARN")),
              QStringList{QStringLiteral("Elegoo camera SN-CAM live view failed: MJPEG stream returned HTTP 404")});
  }
}

TEST(ElegooCamera, ALiveViewLeftWhileOpeningEndsQuietly) {
  FakeMjpegCamera fake(cameraAddress, cameraPort, "/video");
  fake.mode = FakeMjpegCamera::Mode::silent;
  fake.start();
  LogCapture log;
  std::shared_ptr<JpegFrameStream> stream = camera().liveFrames();
  ASSERT_TRUE(waitUntil([&] { return fake.requests() == 1; }));
  const auto left = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_TRUE(waitUntil([&] { return fake.openConnections() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 250ms);
  spin(500ms);
  EXPECT_TRUE(log.messages(QStringLiteral("WARN")).isEmpty());
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(fake.openConnections(), 0);
}

TEST(ElegooCamera, DefaultLimits) {
  const ElegooCameraTimings t;
  EXPECT_EQ(t.connect, 10s);
  EXPECT_EQ(t.head, 10s);
  EXPECT_EQ(t.capture, 25s);
  EXPECT_EQ(JpegFramer::defaultMaxFrame, 8 * 1024 * 1024);
}
