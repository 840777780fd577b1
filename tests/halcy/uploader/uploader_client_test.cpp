// The product's uploader made by the real cloud client at its connect, against the
// cloud double: snapshots reach storage and the client reads the outcome back.

#include <gtest/gtest.h>

#include <QFile>

#include "halcy/halcy_camera_uploader.h"
#include "support/cloud_client_fixture.h"
#include "support/fake_upload_server.h"
#include "support/mjpeg_test_support.h"

namespace {

class UploaderClientTest : public CloudClientFixture {};

TEST_F(UploaderClientTest, TheClientsUploaderPostsSnapshotsAfterAuthentication) {
  FakeUploadServer storage;
  cloud->configure({{"getUrl",
                     {{"mode", "answer"},
                      {"responses", Json::array({{{"status", "SUCCESS"},
                                                  {"type", "idle"},
                                                  {"url", json::str(storage.url())},
                                                  {"fields", {{"key", "idle.jpg"}}}}})}}}});
  const QByteArray frame = mjpeg_test::solidJpeg(Qt::green, 320, 240);
  int captures = 0;
  captureFrame = [&]() -> QCoro::Task<std::optional<QString>> {
    const QString path = tmp.filePath(QStringLiteral("frame%1.jpg").arg(++captures));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(frame);
    co_return path;
  };
  HalcyCameraUploaderTimings uploads;
  uploads.idlePeriod = 300ms;
  uploads.staggerUnit = 10ms;
  uploaderFactory = halcyCameraUploaderFactory(uploads);

  connect();
  ASSERT_TRUE(waitUntil([&] { return storage.uploads.size() >= 2; }, 10s));
  EXPECT_EQ(storage.uploads.first().file()->body, frame);
  EXPECT_EQ(storage.uploads.first().fields(), (std::vector<std::pair<QByteArray, QByteArray>>{{"key", "idle.jpg"}}));
  EXPECT_TRUE(client->lastSnapshotUploadAt().has_value());
  EXPECT_FALSE(client->lastSnapshotFailure().has_value());
  const auto requests = cloud->eventsFromBridge(QStringLiteral("getUrl"));
  ASSERT_EQ(requests.size(), 1u);  // the address is reused
  EXPECT_EQ(json::text(requests[0], "serialNumber"), *client->serialNumber());

  // The client goes; nothing of its uploader runs on.
  runTask(client->disconnect());
  spin(100ms);
  const auto stopped = storage.uploads.size();
  client.reset();
  spin(700ms);
  EXPECT_EQ(storage.uploads.size(), stopped);
}

}  // namespace
