#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "bambu_printer_fixture.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "halcy/cloud_client.h"
#include "halcy/lan_feed_registry.h"
#include "services/bridge_session.h"
#include "support/fake_cloud_client.h"

using namespace bambu_fixture;

namespace {

class NoLanServer : public LanFeedRegistry {
 public:
  void registerFeed(const QString&, SnapshotFetcher, const QStringList&, LiveStreamOpener) override {}
  void unregisterFeed(const std::optional<QString>&) override {}
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString>, QString) override { co_return std::nullopt; }
};

class BambuSessionPrintTest : public BrokerSuite {};

}  // namespace

// A real session with the real Bambu adapter, against the printer simulator and its SD
// card; only the cloud client is a stand-in that records what the session asks of it.
TEST_F(BambuSessionPrintTest, CloudPrintRunsToCompletionThroughTheSession) {
  FtpsPrinterPeer sd(sdCard());
  BambuPrinterSimulator printer(simulatorOptions(sd.root()));
  printer.start();
  QTemporaryDir work;
  const QByteArray project = slicedProject(work);
  JobFileServer files(project);

  QTemporaryDir base;
  CredentialStore store(std::make_shared<MemorySecretStore>(), base.path());
  NoLanServer lan;
  std::shared_ptr<FakeCloudClient> client;
  BridgeSession::Seams seams;
  seams.cloudClientFactory = fakeCloudClientFactory([&client](const std::shared_ptr<FakeCloudClient>& made) { client = made; });
  seams.cloudWebDomain = QStringLiteral("halcy.example");
  QList<PrinterRuntimeState> published;
  const PrinterConfigPtr config = printerConfig();
  config->cloudSerial = QStringLiteral("VTXBAMBU0001");
  auto session = std::make_unique<BridgeSession>(
      config, Credentials{QStringLiteral("me@example.org"), QStringLiteral("1234"), QString()}, &lan,
      [](bool) {}, []() -> QCoro::Task<> { co_return; },
      [&published](const PrinterRuntimeState& state) { published << state; }, store, seams);

  runTask(session->start(), 30s);
  ASSERT_TRUE(client && client->authenticated);
  ASSERT_TRUE(waitUntil([&] { return !published.isEmpty() && published.last().lanConnected; }));
  ASSERT_TRUE(waitUntil([&] { return !client->notified.isEmpty(); }));

  LogCapture log;
  client->currentJobId = QStringLiteral("job-7");
  const Json payload =
      printPayload(files.url(QStringLiteral("/jobs/Benchy.gcode.3mf")), "gcodeFile", QStringLiteral("job-7"));
  runTask(client->setup.callbacks.onCommand(QStringLiteral("print"), payload), 60s);
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] print command sent for jobId=job-7")));
  EXPECT_EQ(sd.content(QStringLiteral("Benchy.3mf")), project);
  ASSERT_TRUE(waitUntil([&] { return !printer.requestsOf(QStringLiteral("print.project_file")).isEmpty(); }));
  const auto starts = printer.requestsOf(QStringLiteral("print.project_file"));
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts.first().json["print"]["ams_mapping"], Json::parse("[2, -1, 4]"));

  // The simulator prints to FINISH; the session reports the job once and the file
  // leaves the SD card.
  ASSERT_TRUE(waitUntil([&] { return !client->jobs.isEmpty(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return !QFile::exists(sd.path(QStringLiteral("Benchy.3mf"))); }, 30s));
  spin(500ms);
  EXPECT_EQ(client->jobs, QStringList{QStringLiteral("completed job-7")});
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] SD cleanup: deleted /Benchy.3mf from 127.0.4.40")));

  // What the cloud client's timelapse upload fetches through the session.
  sd.put(QStringLiteral("timelapse/timelapse.mp4"), "video");
  const auto video = runTask(client->setup.callbacks.fetchTimelapse(), 30s);
  ASSERT_TRUE(video.has_value());
  QFile file(*video);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("video"));

  runTask(session->stop(), 30s);
}
