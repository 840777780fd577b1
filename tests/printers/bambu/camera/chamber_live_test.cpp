#include "camera_fixture.h"

using namespace camera_peers;

namespace {

const QString liveHost = QStringLiteral("127.0.2.2");
const QString liveCode = QStringLiteral("Lv8Code1");

class ChamberLive : public ::testing::Test {
 protected:
  void SetUp() override {
    server.frames = {makeJpeg(320, 180, 1), makeJpeg(320, 180, 2), makeJpeg(320, 180, 3)};
    server.fps = 30;
    server.start();
  }
  ShortLineCooldown cooldown;
  FakeChamberServer server{liveHost, testCertificate()};
  CameraUnderTest cut{liveHost, liveCode, QStringLiteral("P1S")};
};

}  // namespace

TEST_F(ChamberLive, RunsWhileListenedAndStopsAfterTheLastListenerLeft) {
  LogCapture log;
  auto first = std::make_unique<FrameCounter>(cut.camera->streamFrames());
  ASSERT_TRUE(waitUntil([&] { return first->frames >= 5; }));
  EXPECT_TRUE(server.frames.contains(first->last));
  EXPECT_TRUE(cut.camera->isStreaming());

  // A snapshot during the live view comes from the live frames.
  const auto snapshot = cut.capture();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->contains(QStringLiteral("_cached_")));
  EXPECT_TRUE(server.frames.contains(readAndRemove(*snapshot)));

  // Leaving and coming back within the stop delay keeps the same session.
  first.reset();
  spin(100ms);
  FrameCounter second(cut.camera->streamFrames());
  spin(cut.camera->timings().streamStop + 200ms);
  EXPECT_GT(second.frames, 0);
  EXPECT_EQ(server.connections(), 1);

  second.listener.reset();
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
  EXPECT_FALSE(cut.camera->isStreaming());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("— no viewers left")); }));
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] VTXCAM01 live view connected to 127.0.2.2:6000")));
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] VTXCAM01 live view connection closed after ")));
}

TEST_F(ChamberLive, UploadPauseStopsEveryConnectionUntilTheOutermostEnds) {
  FrameCounter viewer(cut.camera->streamFrames());
  ASSERT_TRUE(waitUntil([&] { return viewer.frames >= 2; }));
  const int connectionsBefore = server.connections();

  bool innerRan = false;
  runAsync([&]() -> QCoro::Task<> {
    co_await cut.camera->pausedWhile<void>([&]() -> QCoro::Task<> {
      co_await cut.camera->pausedWhile<void>([&]() -> QCoro::Task<> {
        innerRan = true;
        co_await sleepFor(300ms);
      });
      // The inner call ended; the outer one still holds the camera.
      EXPECT_TRUE(cut.camera->isPaused());
      EXPECT_EQ(server.openConnections(), 0);
      const auto cached = co_await cut.camera->captureFrame();  // no connection while paused
      EXPECT_TRUE(cached.has_value() && cached->contains(QStringLiteral("_cached_")));
      if (cached) QFile::remove(*cached);
      co_await sleepFor(300ms);
      EXPECT_EQ(server.connections(), connectionsBefore);
    });
  });
  EXPECT_TRUE(innerRan);
  EXPECT_FALSE(cut.camera->isPaused());
  // The live view comes back on its own.
  const int framesAtResume = viewer.frames;
  ASSERT_TRUE(waitUntil([&] { return viewer.frames > framesAtResume + 2; }, 5s));
  EXPECT_EQ(server.connections(), connectionsBefore + 1);

  // A failing action still resumes the camera.
  EXPECT_THROW(runTask(cut.camera->pausedWhile<int>([]() -> QCoro::Task<int> {
                 throw StateError(QStringLiteral("upload failed"));
                 co_return 0;
               })),
               StateError);
  EXPECT_FALSE(cut.camera->isPaused());
}

TEST_F(ChamberLive, DisposeEndsTheListenersAndTheConnection) {
  FrameCounter viewer(cut.camera->streamFrames());
  bool finished = false;
  QObject::connect(viewer.listener.get(), &FrameListener::finished, [&] { finished = true; });
  ASSERT_TRUE(waitUntil([&] { return viewer.frames >= 1; }));
  runTask(cut.camera->dispose());
  EXPECT_TRUE(finished);
  EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
  EXPECT_FALSE(cut.capture().has_value());
}

TEST_F(ChamberLive, FreedWhileStreaming) {
  FrameCounter viewer(cut.camera->streamFrames());
  ASSERT_TRUE(waitUntil([&] { return viewer.frames >= 1; }));
  cut.camera.reset();
  EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
  spin(300ms);
}

TEST_F(ChamberLive, LanServerStreamHoldsOneListenerWhileKept) {
  std::shared_ptr<JpegFrameStream> stream = cut.camera->liveCameraStream();
  int frames = 0;
  QObject::connect(stream.get(), &JpegFrameStream::frame, [&](const QByteArray&) { ++frames; });
  ASSERT_TRUE(waitUntil([&] { return frames >= 3; }));
  stream.reset();
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
  EXPECT_FALSE(cut.camera->isStreaming());
}
