#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "bambu_printer_fixture.h"
#include "support/e2e_bridge.h"

using namespace bambu_fixture;

namespace {

class BambuCloudEndToEnd : public BrokerSuite {};

}  // namespace

// A Bambu printer configured in the store with a cloud account: the real manager,
// session, adapter, cloud client and uploader against the cloud double, the printer
// simulator, its SD card and a storage endpoint for the uploads.
TEST_F(BambuCloudEndToEnd, CloudPrintFromThePrintEventToCompletion) {
  FtpsPrinterPeer sd(sdCard());
  sd.put(QStringLiteral("timelapse/timelapse.mp4"), "timelapse video");
  BambuPrinterSimulator printer(simulatorOptions(sd.root()));
  printer.start();
  QTemporaryDir work;
  const QByteArray project = slicedProject(work);
  JobFileServer files(project);
  EndToEndBridge bridge;
  CloudDouble& cloud = bridge.cloud;
  FakeUploadServer& storage = bridge.storage;
  CredentialStore& store = bridge.store;
  cloud.configure({{"getUrl",
                    {{"mode", "answer"},
                     {"responses", Json::array({{{"status", "SUCCESS"},
                                                 {"type", "timelapse"},
                                                 {"url", json::str(storage.url(QStringLiteral("/videos")))},
                                                 {"fields", {{"key", "timelapse/job-9.mp4"}}},
                                                 {"expires", 600}}})}}}});

  const PrinterConfigPtr configured = printerConfig();
  bridge.start({*configured});
  std::unique_ptr<BridgeManager>& manager = bridge.manager;

  const QString id = configured->id;
  ASSERT_TRUE(waitUntil([&] {
    BridgeSession* session = manager->sessionFor(id);
    return session && session->isCloudConnected();
  }, 60s));
  ASSERT_TRUE(manager->runtimeFor(id).lanConnected);
  // Registered with the cloud, and the registration kept.
  ASSERT_TRUE(waitUntil([&] { return manager->printers().value(0).cloudSerial.has_value(); }));
  const QString serial = *manager->printers().value(0).cloudSerial;
  ASSERT_TRUE(waitUntil([&] { return runTask(store.loadPrinters()).value(0).cloudSerial == serial; }));
  ASSERT_TRUE(waitUntil([&] { return !cloud.eventsFromBridge(QStringLiteral("status")).empty(); }, 10s));

  const Json job =
      printPayload(files.url(QStringLiteral("/jobs/Benchy.gcode.3mf")), "gcodeFile", QStringLiteral("job-9"));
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
  const auto videos = [&] {
    QList<FakeUpload> out;
    for (const FakeUpload& upload : storage.uploads) {
      if (upload.target == "/videos") out << upload;
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return !videos().isEmpty(); }, 30s));
  spin(1s);
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_EQ(completed().front()["jobId"], "job-9");
  EXPECT_EQ(completed().front()["serialNumber"], json::str(serial));
  ASSERT_EQ(videos().size(), 1);
  ASSERT_NE(videos().first().file(), nullptr);
  EXPECT_EQ(videos().first().file()->body, QByteArray("timelapse video"));
  EXPECT_EQ(videos().first().file()->contentType, "video/mp4");
  EXPECT_TRUE(cloud.eventsFromBridge(QStringLiteral("job")).size() == 1);

  // The cloud saw the print run and end.
  QList<int> codes;
  for (const Json& s : cloud.eventsFromBridge(QStringLiteral("status"))) codes << s.value("status", -1);
  EXPECT_TRUE(codes.contains(2));
  EXPECT_TRUE(codes.contains(15) || codes.contains(0));

  bridge.stop();
}
