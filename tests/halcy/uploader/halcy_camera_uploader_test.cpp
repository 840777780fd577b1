#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "core/fnv.h"
#include "core/logger.h"
#include "halcy/halcy_camera_uploader.h"
#include "halcy/jpeg_compress.h"
#include "support/fake_upload_server.h"
#include "support/mjpeg_test_support.h"
#include "support/test_support.h"

using namespace mjpeg_test;

namespace {

HalcyCameraUploaderTimings fastTimings() {
  HalcyCameraUploaderTimings t;
  t.printingPeriod = 100ms;
  t.idlePeriod = 300ms;
  t.staggerUnit = 10ms;
  t.postTimeout = 400ms;
  return t;
}

struct UrlRequest {
  std::optional<QString> jobId;
  QString type;
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_shared<PrinterConfig>();
    config->lanSerial = QStringLiteral("LAN1");
    frame = solidJpeg(Qt::red, 320, 240);
    makeUploader();
  }

  void makeUploader(HalcyCameraUploaderTimings timings = fastTimings()) {
    HalcyCameraUploader::Links links;
    links.serialNumber = [this] { return serial; };
    links.config = config;
    links.captureFrame = [this]() -> QCoro::Task<std::optional<QString>> {
      ++captures;
      if (holdCapture) {
        while (*holdCapture) co_await sleepFor(5ms);
      }
      if (!frame) co_return std::nullopt;
      const QString path = dir.filePath(QStringLiteral("frame-%1.jpg").arg(captures));
      QFile file(path);
      file.open(QIODevice::WriteOnly);
      file.write(*frame);
      lastFramePath = path;
      co_return path;
    };
    links.requestUploadUrl = [this](std::optional<QString> jobId, QString type) -> QCoro::Task<std::optional<Json>> {
      urlRequests.push_back({jobId, type});
      co_return std::optional<Json>(urlResponse);  // a copy: co_return moves from lvalues
    };
    uploader = std::make_unique<HalcyCameraUploader>(links, timings, clock);
  }

  Json signedUrl(Json extra = Json::object()) {
    Json response = {{"status", "SUCCESS"},
                     {"url", json::str(storage.url())},
                     {"fields", {{"key", "snap/S1.jpg"}, {"policy", "cG9saWN5"}, {"x-amz-signature", "abc"},
                                 {"Content-Type", "image/jpeg"}, {"n", 5}}}};
    for (auto& [k, v] : extra.items()) response[k] = v;
    return response;
  }

  QTemporaryDir dir;
  ManualClock clock;
  FakeUploadServer storage;
  PrinterConfigPtr config;
  std::optional<QString> serial = QStringLiteral("S1");
  std::optional<QByteArray> frame;
  std::shared_ptr<bool> holdCapture;
  QString lastFramePath;
  int captures = 0;
  std::optional<Json> urlResponse;
  std::vector<UrlRequest> urlRequests;
  std::unique_ptr<HalcyCameraUploader> uploader;
};

TEST(UploaderDefaults, TimingsAreTheCloudCadence) {
  HalcyCameraUploaderTimings t;
  EXPECT_EQ(t.printingPeriod, 10s);
  EXPECT_EQ(t.idlePeriod, 30s);
  EXPECT_EQ(t.staggerUnit, 1s);
  EXPECT_EQ(t.postTimeout, 30s);
  EXPECT_EQ(t.urlExpiryMargin, 30s);
  EXPECT_EQ(t.defaultUrlLifetime, 3600s);
  EXPECT_EQ(JpegCompress::maxBytes, 143360);
}

TEST_F(UploaderTest, SnapshotPostCarriesTheCloudFieldsInOrderThenTheFile) {
  urlResponse = signedUrl();
  uploader->start(true, QStringLiteral("job-7"), true);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() == 1; }));
  const FakeUpload& up = storage.uploads.first();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/bucket");
  EXPECT_TRUE(up.wellFormed);
  EXPECT_TRUE(up.headers.at("content-type").startsWith("multipart/form-data; boundary="));
  EXPECT_EQ(up.fields(), (std::vector<std::pair<QByteArray, QByteArray>>{{"key", "snap/S1.jpg"},
                                                                        {"policy", "cG9saWN5"},
                                                                        {"x-amz-signature", "abc"},
                                                                        {"Content-Type", "image/jpeg"},
                                                                        {"n", "5"}}));
  ASSERT_EQ(up.parts.size(), 6u);
  EXPECT_EQ(up.parts.back().disposition, "form-data; name=\"file\"");  // last, and no file name
  EXPECT_EQ(up.parts.back().contentType, "image/jpeg");
  EXPECT_EQ(up.parts.back().body, *frame);  // small enough: sent as taken
  ASSERT_EQ(urlRequests.size(), 1u);
  EXPECT_EQ(urlRequests[0].jobId, QStringLiteral("job-7"));
  EXPECT_EQ(urlRequests[0].type, "printing");
  EXPECT_TRUE(waitUntil([&] { return uploader->lastUploadAt() == clock.now(); }));
  uploader->stop();
  spin(150ms);  // an upload already under way ends
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());  // every temporary frame is gone
}

TEST_F(UploaderTest, CadenceFollowsPrintingAndTheSerialStagger) {
  urlResponse = signedUrl();
  const auto stagger = [](const QString& s, int units) { return (fnv1a32(s) % units) * 10ms; };
  uploader->start(true, QStringLiteral("job-7"), true);
  EXPECT_EQ(uploader->staggerDelay(), stagger(QStringLiteral("S1"), 10));
  EXPECT_EQ(uploader->period(), 100ms);
  QElapsedTimer elapsed;
  elapsed.start();
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() == 1; }));
  EXPECT_GE(elapsed.elapsed(), stagger(QStringLiteral("S1"), 10).count() - 5);
  spin(1000ms);
  // Every 100 ms while printing: about ten more in a second.
  EXPECT_GE(storage.uploads.size(), 7);
  EXPECT_LE(storage.uploads.size(), 13);

  uploader->setPrinting(false, std::nullopt);
  EXPECT_EQ(uploader->period(), 300ms);
  EXPECT_EQ(uploader->staggerDelay(), stagger(QStringLiteral("S1"), 30));
  spin(100ms);
  const auto before = storage.uploads.size();
  spin(1000ms);
  EXPECT_GE(storage.uploads.size() - before, 2);
  EXPECT_LE(storage.uploads.size() - before, 5);

  // Without a serial the stagger falls back to the LAN serial.
  serial.reset();
  EXPECT_EQ(uploader->staggerDelay(), stagger(QStringLiteral("LAN1"), 30));
  uploader->stop();
  spin(150ms);  // an upload already under way still lands
  const auto stopped = storage.uploads.size();
  spin(500ms);
  EXPECT_EQ(storage.uploads.size(), stopped);
  EXPECT_FALSE(uploader->isTimerRunning());
}

TEST_F(UploaderTest, RestartsNeverDoubleTheTimer) {
  urlResponse = signedUrl();
  for (int i = 0; i < 5; ++i) uploader->start(true, QStringLiteral("job-7"), true);
  uploader->stop();
  uploader->setPrinting(true, QStringLiteral("job-7"));  // restarts: enabled was true
  spin(1050ms);
  EXPECT_LE(storage.uploads.size(), 12);
  EXPECT_GE(storage.uploads.size(), 7);
  uploader->start(false, std::nullopt, false);
  spin(150ms);  // an upload already under way still lands
  const auto off = storage.uploads.size();
  spin(400ms);
  EXPECT_EQ(storage.uploads.size(), off);
  uploader->setPrinting(true, QStringLiteral("job-8"));  // enabled stays false
  spin(300ms);
  EXPECT_EQ(storage.uploads.size(), off);
}

TEST_F(UploaderTest, UploadAddressIsCachedUntilShortlyBeforeItExpires) {
  struct Case {
    Json extra;
    std::chrono::seconds lifetime;
  };
  const std::vector<Case> cases = {
      {Json::object(), 3570s}, {{{"expires", 60}}, 30s}, {{{"expires", "120"}}, 90s}, {{{"expires", "soon"}}, 3570s}};
  for (const auto& c : cases) {
    makeUploader();
    urlRequests.clear();
    urlResponse = signedUrl(c.extra);
    uploader->start(true, QStringLiteral("job-7"), true);
    ASSERT_TRUE(waitUntil([&] { return uploader->cachedUrl().has_value(); }));
    EXPECT_EQ(uploader->cachedUrl()->expiresAt - clock.now(), c.lifetime) << c.extra.dump();
    EXPECT_EQ(uploader->cachedUrl()->type, "printing");
    spin(350ms);
    EXPECT_EQ(urlRequests.size(), 1u) << c.extra.dump();  // reused by the following ticks
    clock.advance(c.lifetime);
    const auto uploads = storage.uploads.size();
    ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() > uploads + 1; }));
    EXPECT_EQ(urlRequests.size(), 2u) << c.extra.dump();  // expired: asked again
    uploader->stop();
    EXPECT_FALSE(uploader->cachedUrl().has_value());
  }

  // The job, not the slot, decides: same values keep the address, a new job drops it.
  makeUploader();
  urlRequests.clear();
  urlResponse = signedUrl();
  uploader->start(true, QStringLiteral("job-7"), true);
  ASSERT_TRUE(waitUntil([&] { return uploader->cachedUrl().has_value(); }));
  uploader->setPrinting(true, QStringLiteral("job-7"));
  EXPECT_TRUE(uploader->cachedUrl().has_value());
  EXPECT_TRUE(uploader->isTimerRunning());
  uploader->setPrinting(true, QStringLiteral("job-8"));
  EXPECT_FALSE(uploader->cachedUrl().has_value());
  ASSERT_TRUE(waitUntil([&] { return urlRequests.size() == 2; }));
  EXPECT_EQ(urlRequests[1].jobId, QStringLiteral("job-8"));
  uploader->setPrinting(false, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return urlRequests.size() == 3; }));
  EXPECT_EQ(urlRequests[2].type, "idle");
  EXPECT_EQ(urlRequests[2].jobId, std::nullopt);
  uploader->stop();
}

// Each failure reason in turn, then recovery: the read-back values and the outcome
// lines (written as UPLOAD lines under the printer's serial).
TEST_F(UploaderTest, FailuresAndRecoveryGiveTheOutcomeLines) {
  auto timings = fastTimings();
  timings.idlePeriod = 100ms;
  makeUploader(timings);
  LogCapture log;
  urlResponse = signedUrl();
  struct Step {
    std::function<void()> arrange;
    QString failure;  // the read-back text
    QString line;     // the outcome line it writes, or empty when it writes none
  };
  const std::vector<Step> steps = {
      {[&] { frame.reset(); }, "fail idle no frame from camera",
       "[UPLOAD] S1 snapshot upload FAILING: no frame from camera \u2014 idle (last success: none yet)"},
      {[&] { frame = QByteArray(99, 'x'); }, "fail idle frame too small: 99 bytes",
       "[UPLOAD] S1 snapshot upload still failing, now: frame too small \u2014 idle \u2014 99 bytes (down 0s)"},
      {[&] { frame = QByteArray(200000, 'x'); }, "fail idle image too large: 200000 bytes",
       "[UPLOAD] S1 snapshot upload still failing, now: image too large \u2014 idle \u2014 200000 bytes (down 0s)"},
      {[&] {
         frame = solidJpeg(Qt::red, 320, 240);
         urlResponse = Json{{"status", "ERROR"}};
       },
       "fail idle Halcy did not issue an upload URL",
       "[UPLOAD] S1 snapshot upload still failing, now: Halcy did not issue an upload URL \u2014 idle (down 0s)"},
      {[&] {
         urlResponse = signedUrl();
         storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{403, {}}; };
       },
       "fail idle upload error: HTTP 403",
       "[UPLOAD] S1 snapshot upload still failing, now: upload error \u2014 idle \u2014 HTTP 403 (down 0s)"},
      {[&] {
         storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{500, "SlowDown"}; };
       },
       "fail idle upload error: HTTP 500: SlowDown", ""},  // same reason: no new line
      {[&] {
         storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{200, {}, true}; };
       },
       "fail idle upload error: upload timed out after 0s", ""},
  };
  uploader->start(true, std::nullopt, false);
  for (const auto& step : steps) {
    step.arrange();
    const int before = captures;
    ASSERT_TRUE(waitUntil([&] { return captures > before + 1; }, 5s));  // one whole tick under the new condition
    ASSERT_TRUE(waitUntil([&] { return uploader->lastFailure() == step.failure; }, 5s))
        << step.failure.toStdString() << " / got " << uploader->lastFailure().value_or("none").toStdString();
    EXPECT_EQ(uploader->lastFailureAt(), clock.now());
    if (!step.line.isEmpty()) {
      EXPECT_EQ(log.count(step.line), 1) << step.line.toStdString();
    }
  }
  EXPECT_FALSE(uploader->lastUploadAt().has_value());
  EXPECT_EQ(log.count(QStringLiteral("snapshot upload FAILING")), 1);

  storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{}; };
  clock.advance(95s);
  ASSERT_TRUE(waitUntil([&] { return uploader->lastUploadAt().has_value(); }, 5s));
  EXPECT_TRUE(log.contains(QStringLiteral("[UPLOAD] S1 snapshot upload recovered after 1m35s (")));
  uploader->stop();
}

TEST_F(UploaderTest, PrintingWithoutAJobIdUsesTheIdleSlotAndSaysSoOncePerPrint) {
  LogCapture log;
  urlResponse = signedUrl();
  const QString line = QStringLiteral(
      "[UPLOAD] S1 printing without a cloud job id (started at the printer or before this session) \u2014 "
      "snapshots go to the idle slot");
  uploader->start(true, std::nullopt, true);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() >= 3; }));
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(urlRequests.front().type, "idle");
  EXPECT_EQ(urlRequests.front().jobId, std::nullopt);

  uploader->setPrinting(false, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() >= 5; }, 5s));
  uploader->setPrinting(true, QStringLiteral(""));  // an empty job id is none
  ASSERT_TRUE(waitUntil([&] { return log.count(line) == 2; }, 5s));
  uploader->stop();
}

TEST_F(UploaderTest, WithoutASerialTheTickOnlyCountsANote) {
  LogCapture log;
  serial.reset();
  urlResponse = signedUrl();
  uploader->start(true, std::nullopt, false);
  spin(700ms);
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(urlRequests.empty());

  // The note shows in the ten-minute summary once uploads run.
  config->cloudSerial = QStringLiteral("S1");  // registered meanwhile
  clock.advance(601s);
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("S1 snapshot upload last 10m1s: ")); }, 5s));
  EXPECT_TRUE(log.contains(QStringLiteral("skipped (not registered with Halcy yet)")));
  uploader->stop();
}

TEST_F(UploaderTest, LargeFramesAreShrunkAndOnlyHttpAddressesAreUsed) {
  frame = encodeJpeg(noiseImage(1280, 960), 95);
  ASSERT_GT(frame->size(), JpegCompress::maxBytes);
  urlResponse = signedUrl();
  uploader->start(true, std::nullopt, false);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() == 1; }));
  const QByteArray sent = storage.uploads.first().file()->body;
  EXPECT_LE(sent.size(), JpegCompress::maxBytes);
  EXPECT_EQ(sent, JpegCompress::forUpload(*frame));
  uploader->stop();

  for (const char* address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,hi", "not a url"}) {
    makeUploader();
    urlRequests.clear();
    urlResponse = signedUrl({{"url", address}});
    uploader->start(true, std::nullopt, false);
    ASSERT_TRUE(waitUntil([&] { return urlRequests.size() >= 2; }, 5s)) << address;  // never cached
    EXPECT_EQ(uploader->lastFailure(), "fail idle upload error: upload address is not an http or https URL");
    EXPECT_FALSE(uploader->cachedUrl().has_value());
    uploader->stop();
  }
  EXPECT_EQ(storage.uploads.size(), 1);
}

TEST_F(UploaderTest, TimelapseIsPostedAsVideoAndFailuresReachTheCaller) {
  auto timings = fastTimings();
  timings.postTimeout = 5s;
  makeUploader(timings);
  LogCapture log;
  const QString video = dir.filePath(QStringLiteral("job.mp4"));
  QByteArray bytes(3 * 1024 * 1024 + 17, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
  {
    QFile f(video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  urlResponse = signedUrl();
  runTask(uploader->uploadTimelapse(video, QStringLiteral("job-7")));
  ASSERT_EQ(storage.uploads.size(), 1);
  EXPECT_EQ(storage.uploads.first().file()->contentType, "video/mp4");
  EXPECT_EQ(storage.uploads.first().file()->body, bytes);
  EXPECT_EQ(urlRequests.back().type, "timelapse");
  EXPECT_EQ(urlRequests.back().jobId, QStringLiteral("job-7"));
  EXPECT_TRUE(log.contains(QStringLiteral("[UPLOAD] S1 timelapse uploaded (%1 bytes)").arg(bytes.size())));
  EXPECT_TRUE(QFile::exists(video));  // left for the caller

  runTask(uploader->uploadTimelapse(video, QStringLiteral("job-7")));
  EXPECT_EQ(urlRequests.size(), 2u);  // never from the cache

  urlResponse.reset();
  runTask(uploader->uploadTimelapse(video, QStringLiteral("job-7")));
  EXPECT_TRUE(log.contains(QStringLiteral("[UPLOAD] S1 timelapse upload FAILED: Halcy did not issue an upload URL")));

  urlResponse = signedUrl();
  storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{500, "boom"}; };
  try {
    runTask(uploader->uploadTimelapse(video, QStringLiteral("job-7")));
    FAIL() << "a failed post must reach the caller";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "HTTP 500: boom");
  }
  EXPECT_TRUE(QFile::exists(video));
}

// The client replaces its uploader at every connect, also while a tick is under way.
TEST_F(UploaderTest, DeletedWhileCapturingOrPostingWithoutTouchingTheFreedUploader) {
  urlResponse = signedUrl();
  holdCapture = std::make_shared<bool>(true);
  uploader->start(true, std::nullopt, false);
  ASSERT_TRUE(waitUntil([&] { return captures == 1; }));
  uploader.reset();
  *holdCapture = false;
  spin(100ms);
  EXPECT_FALSE(lastFramePath.isEmpty());
  EXPECT_FALSE(QFile::exists(lastFramePath));  // still removed
  EXPECT_TRUE(storage.uploads.isEmpty());

  makeUploader();
  storage.answer = [](const FakeUpload&) { return FakeUploadServer::Answer{200, {}, true}; };
  uploader->start(true, std::nullopt, false);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() == 1; }));
  uploader.reset();
  spin(600ms);  // the post times out on a freed uploader
}

}  // namespace
