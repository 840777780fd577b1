#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "bambu_printer_fixture.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "services/bridge_session.h"
#include "support/cloud_client_fixture.h"

using namespace bambu_fixture;

namespace {

class BambuCloudEndToEnd : public BrokerSuite {
 protected:
  void SetUp() override { BambuFtpClient::setTools({}); }
};

}  // namespace

// A Bambu printer configured with a cloud account: its real session, adapter and cloud
// client against the cloud double, the printer simulator and its SD card. Only the
// snapshot and timelapse uploader is a stand-in that records what it is asked.
TEST_F(BambuCloudEndToEnd, CloudPrintFromThePrintEventToCompletion) {
  FtpsPrinterPeer sd([] {
    FtpsPrinterPeer::Options o;
    o.address = printerAddress;
    o.accessCode = accessCode;
    return o;
  }());
  sd.put(QStringLiteral("timelapse/timelapse.mp4"), "timelapse video");
  BambuPrinterSimulator printer(simulatorOptions(sd.root()));
  printer.start();
  QTemporaryDir work;
  const QByteArray project = slicedProject(work);
  JobFileServer files(project);
  CloudDouble cloud;

  QTemporaryDir base;
  CredentialStore store(std::make_shared<MemorySecretStore>(), base.path());
  QStringList uploads;
  HalcyCloudLinkOptions link;
  link.hubTimings.connectPoll = 10ms;
  link.clientTimings.statusActiveInterval = 200ms;
  link.clientTimings.statusIdleInterval = 500ms;
  link.clientTimings.announceJitterSpan = 100ms;
  link.clientTimings.capabilitiesDelay = 10ms;
  link.clientTimings.customCommandListDelay = 20ms;
  link.clientTimings.setVersionDelay = 30ms;
  link.clientTimings.uploaderStartDelay = 40ms;
  link.clientSeams.uploaderFactory = [&uploads](HalcySocketClient&) {
    return std::make_shared<RecordingUploader>(&uploads);
  };
  BridgeSession::Seams seams;
  seams.cloudClientFactory = halcyCloudClientFactory(link);
  seams.cloudWebDomain = QStringLiteral("halcy.example");
  const PrinterConfigPtr config = printerConfig();
  Credentials credentials{QStringLiteral("me@example.org"), QStringLiteral("1234"), cloud.url()};
  QList<PrinterRuntimeState> published;
  BridgeSession session(
      config, credentials, nullptr, [](bool) {}, []() -> QCoro::Task<> { co_return; },
      [&published](const PrinterRuntimeState& state) { published << state; }, store, seams);

  runTask(session.start(), 60s);
  ASSERT_TRUE(session.isCloudConnected());
  ASSERT_TRUE(config->cloudSerial.has_value());  // registered with the cloud
  const QString serial = *config->cloudSerial;
  ASSERT_TRUE(waitUntil([&] { return !cloud.eventsFromBridge(QStringLiteral("status")).empty(); }, 10s));

  Json job = Json::parse(R"({"jobId": "job-9", "jobName": "Benchy",
                             "ams": [{"ams_id": 0, "id": 2}, {"ams_id": 1, "id": 0}]})");
  job["gcodeFile"] = json::str(files.url(QStringLiteral("/jobs/Benchy.gcode.3mf")));
  cloud.emitEvent(QStringLiteral("print"), job);

  // Timelapse on, file on the SD card, the print started with the slots mapped.
  ASSERT_TRUE(waitUntil([&] { return !printer.requestsOf(QStringLiteral("print.project_file")).isEmpty(); }, 60s));
  EXPECT_FALSE(printer.requestsOf(QStringLiteral("camera.ipcam_record_set")).isEmpty());
  const Json start = printer.requestsOf(QStringLiteral("print.project_file")).first().json["print"];
  EXPECT_EQ(start["file"], "Benchy.3mf");
  EXPECT_EQ(start["ams_mapping"], Json::parse("[2, -1, 4]"));
  EXPECT_EQ(start["ams_mapping2"], Json::parse(R"([{"ams_id": 0, "slot_id": 2}, {"ams_id": 255, "slot_id": 255},
                                                   {"ams_id": 1, "slot_id": 0}])"));

  // The simulator prints to FINISH: "completed" once, the timelapse handed to the
  // uploader, the job file gone from the SD card.
  const auto completed = [&] {
    std::vector<Json> out;
    for (const Json& j : cloud.eventsFromBridge(QStringLiteral("job"))) {
      if (j.value("state", "") == "completed") out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return !completed().empty(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return !QFile::exists(sd.path(QStringLiteral("Benchy.3mf"))); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return !uploads.filter(QStringLiteral("timelapse ")).isEmpty(); }, 30s));
  spin(1s);
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(completed().front()["jobId"], "job-9");
  EXPECT_EQ(completed().front()["serialNumber"], json::str(serial));
  const QStringList timelapses = uploads.filter(QStringLiteral("timelapse "));
  ASSERT_EQ(timelapses.size(), 1);
  EXPECT_TRUE(timelapses.first().endsWith(QStringLiteral("/timelapse.mp4 job-9"))) << timelapses.first().toStdString();
  EXPECT_TRUE(cloud.eventsFromBridge(QStringLiteral("job")).size() == 1);

  // The cloud saw the print run and end.
  QList<int> codes;
  for (const Json& s : cloud.eventsFromBridge(QStringLiteral("status"))) codes << s.value("status", -1);
  EXPECT_TRUE(codes.contains(2));
  EXPECT_TRUE(codes.contains(15) || codes.contains(0));

  runTask(session.stop(), 30s);
}
