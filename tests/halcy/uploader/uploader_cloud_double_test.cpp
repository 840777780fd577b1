// The uploader asking the real cloud hub for its addresses, against the Node cloud
// double, and posting to a storage endpoint on loopback.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "halcy/halcy_camera_uploader.h"
#include "halcy/halcy_cloud_hub.h"
#include "support/cloud_double.h"
#include "support/fake_upload_server.h"
#include "support/mjpeg_test_support.h"
#include "support/test_support.h"

namespace {

const QString kSerial = QStringLiteral("BMBU0001");

TEST(UploaderWithCloudDouble, SnapshotsAndTimelapseThroughTheHubsAddresses) {
  CloudDouble cloud;
  FakeUploadServer storage;
  QTemporaryDir dir;
  ManualClock clock;

  Credentials account;
  account.email = QStringLiteral("maker@example.org");
  account.pin = QStringLiteral("123456");
  account.statusServer = cloud.url();
  HalcyCloudHub hub(account, [](const std::optional<QString>&) {});

  const Json fields = {{"key", "snapshots/BMBU0001.jpg"}, {"policy", "eyJleHAiOjF9"}, {"x-amz-signature", "f00d"}};
  auto answer = [&](const char* type) {
    return Json::array({{{"status", "SUCCESS"},
                         {"type", type},
                         {"serialNumber", json::str(kSerial)},
                         {"url", json::str(storage.url(QStringLiteral("/snapshots")))},
                         {"fields", fields},
                         {"expires", 60}}});
  };
  cloud.configure({{"getUrl", {{"mode", "answer"}, {"responses", answer("printing")}}}});

  const QByteArray frame = mjpeg_test::solidJpeg(Qt::blue, 640, 480);
  int captures = 0;
  HalcyCameraUploader::Links links;
  links.serialNumber = [] { return std::optional<QString>(kSerial); };
  links.config = std::make_shared<PrinterConfig>();
  links.captureFrame = [&]() -> QCoro::Task<std::optional<QString>> {
    const QString path = dir.filePath(QStringLiteral("f%1.jpg").arg(++captures));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(frame);
    co_return path;
  };
  links.requestUploadUrl = [&hub](std::optional<QString> jobId, QString type) {
    return hub.requestUploadUrl(kSerial, type, jobId);
  };
  HalcyCameraUploaderTimings timings;
  timings.printingPeriod = 150ms;
  timings.idlePeriod = 450ms;
  timings.staggerUnit = 15ms;
  HalcyCameraUploader uploader(links, timings, clock);

  uploader.start(true, QStringLiteral("J1"), true);
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() >= 5; }, 10s));
  // One address served every snapshot so far.
  auto requests = cloud.eventsFromBridge(QStringLiteral("getUrl"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::bytes(requests[0]),
            QByteArray(R"({"serialNumber":"BMBU0001","method":"post","type":"printing","jobId":"J1"})"));
  for (const FakeUpload& up : storage.uploads) {
    EXPECT_EQ(up.target, "/snapshots");
    EXPECT_EQ(up.fields(), (std::vector<std::pair<QByteArray, QByteArray>>{
                               {"key", "snapshots/BMBU0001.jpg"}, {"policy", "eyJleHAiOjF9"}, {"x-amz-signature", "f00d"}}));
    EXPECT_EQ(up.file()->body, frame);
  }

  // "expires" 60: the address is used for 30 s, then asked for again.
  clock.advance(31s);
  const auto before = storage.uploads.size();
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() >= before + 2; }, 10s));
  EXPECT_EQ(cloud.eventsFromBridge(QStringLiteral("getUrl")).size(), 2u);
  uploader.stop();

  // After the job: the timelapse, on an address of its own.
  cloud.configure({{"getUrl", {{"responses", answer("timelapse")}}}});
  const QString video = dir.filePath(QStringLiteral("J1.mp4"));
  {
    QFile file(video);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(256 * 1024, 'v'));
  }
  spin(200ms);  // an upload already under way lands first
  const auto snapshots = storage.uploads.size();
  runTask(uploader.uploadTimelapse(video, QStringLiteral("J1")));
  ASSERT_EQ(storage.uploads.size(), snapshots + 1);
  EXPECT_EQ(storage.uploads.last().file()->contentType, "video/mp4");
  EXPECT_EQ(storage.uploads.last().file()->body.size(), 256 * 1024);
  EXPECT_EQ(json::text(cloud.eventsFromBridge(QStringLiteral("getUrl")).back(), "type"), "timelapse");
  runTask(hub.disconnect());
}

}  // namespace
