#include <gtest/gtest.h>

#include "core/logger.h"
#include "elegoo_adapter_families.h"
#include "support/e2e_bridge.h"
#include "support/printer_lan.h"
#include "support/mjpeg_test_support.h"

// The printer on 127.0.3.60, job files on 127.0.3.61.
namespace cc1_e2e_test {

using namespace cc1_fixture;

const QString printerAddress = QStringLiteral("127.0.3.60");
const QString filesAddress = QStringLiteral("127.0.3.61");

using e2e::jobEvents;
using e2e::statusCodes;

// A Centauri Carbon configured with a cloud account: the real manager, session,
// createAdapter (family timers shrunk through the session's adapter factory), cloud
// client and snapshot uploader against the cloud double and the fake printer.
TEST(Cc1EndToEnd, PrintsToCompletionStopsAtThePrinterAndUploadsSnapshots) {
  PrinterRig rig(printerAddress, filesAddress);
  rig.files.files["/jobs/Cube.gcode"] = cubeGcode();
  const QByteArray frame = mjpeg_test::solidJpeg(Qt::red);
  rig.printer.camera.frames = {frame};

  LogCapture log;
  EndToEndBridge bridge;
  bridge.uploaderTimings.printingPeriod = 300ms;
  bridge.uploaderTimings.idlePeriod = 300ms;
  // A snapshot address asked for as the bridge stops is never answered: its wait must
  // end before the program's leak check.
  bridge.link.hubTimings.uploadUrlTimeout = 1s;
  bridge.cloud.configure({{"getUrl",
                           {{"mode", "answer"},
                            {"responses", Json::array({{{"status", "SUCCESS"},
                                                        {"type", "idle"},
                                                        {"url", json::str(bridge.storage.url(QStringLiteral("/snaps")))},
                                                        {"fields", {{"key", "snap.jpg"}}},
                                                        {"expires", 600}}})}}}});
  bridge.seams.session.adapterFactory = [](PrinterConfigPtr config, AdapterCallbacks callbacks) {
    return std::make_shared<ElegooPrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                  callbacks.onRuntimeState, fastTimings());
  };
  const PrinterConfigPtr printer = printerConfig(printerAddress);
  bridge.start({*printer});
  const QString serial = bridge.waitUntilOnline(printer->id);
  ASSERT_FALSE(serial.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !bridge.cloud.eventsFromBridge(QStringLiteral("status")).empty(); }, 20s));

  // A snapshot from the printer's camera reaches the storage through the uploader.
  ASSERT_TRUE(waitUntil([&] {
    for (const FakeUpload& upload : bridge.storage.uploads) {
      if (upload.target == "/snaps" && upload.file() && upload.file()->body == frame) return true;
    }
    return false;
  }, 20s));

  // A cloud print: download, chunked upload, availability check, start; then printed
  // to the end and reported "completed" once.
  Json job = Json::object();
  job["jobId"] = "job-1";
  job["jobName"] = "Cube";
  job["gcodeFile"] = json::str(rig.files.url("/jobs/Cube.gcode"));
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return !rig.printer.commandsOf(128).isEmpty(); }, 30s));
  EXPECT_EQ(rig.printer.commandsOf(128)[0].data()["Filename"], "/local/Cube.gcode");
  EXPECT_EQ(rig.printer.files["Cube.gcode"], cubeGcode());
  EXPECT_FALSE(rig.printer.headTimesMs.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "completed", "job-1").empty(); }, 30s));
  spin(1s);
  EXPECT_EQ(jobEvents(bridge.cloud, "completed", "job-1").size(), 1u);
  EXPECT_TRUE(statusCodes(bridge.cloud).contains(3));
  EXPECT_EQ(bridge.manager->runtimeFor(printer->id).halcyStatusCode, 15);

  // The plate cleared; a second job stopped on the printer's screen with no stopping
  // status between printing and idle: "canceled", never "completed".
  bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == 0; }, 10s));
  rig.printer.script.stopsThroughStopping = false;
  rig.printer.script.totalTicks = 100000;
  job["jobId"] = "job-2";
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return rig.printer.commandsOf(128).size() == 2; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == 3; }, 10s));
  rig.printer.stopAtPrinter();
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "canceled", "job-2").empty(); }, 10s));
  spin(500ms);
  EXPECT_TRUE(jobEvents(bridge.cloud, "completed", "job-2").empty());
  EXPECT_TRUE(log.contains(QStringLiteral("print ended on the printer with CANCELED — reporting it canceled")));

  // The printer gone: a pause from the cloud fails instead of passing for sent.
  rig.printer.stop();
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Elegoo SDCP disconnected")); }, 10s));
  bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("The printer is not connected")); }, 10s));
  EXPECT_TRUE(log.contains(QStringLiteral("Cmd 129 dropped — not connected")));
  bridge.stop();
}

}  // namespace cc1_e2e_test
