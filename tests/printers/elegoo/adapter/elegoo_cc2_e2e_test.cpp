#include <gtest/gtest.h>

#include "core/logger.h"
#include "elegoo_adapter_families.h"
#include "services/lan_server_binding.h"
#include "support/e2e_bridge.h"
#include "support/printer_lan.h"
#include "support/mjpeg_test_support.h"

// The printer's peers on 127.0.5.50, job files on 127.0.5.51.
namespace cc2_e2e_test {

using namespace cc2_fixture;

const QString printerAddress = QStringLiteral("127.0.5.50");
const QString filesAddress = QStringLiteral("127.0.5.51");

using e2e::jobEvents;
using e2e::statusCodes;

// A Centauri Carbon 2 configured with a cloud account: the real manager, session,
// createAdapter, cloud client and LAN camera server against the cloud double and the
// printer's peers.
TEST(Cc2EndToEnd, PrintsToCompletionStopsAtThePrinterAndServesTheCamera) {
  PrinterRig rig(printerAddress, filesAddress);
  rig.printer().options().canvasInfo = canvasInfo();
  rig.printer().options().tick = 150ms;
  rig.files.files["/jobs/Cube.gcode"] = twoToolGcode();
  rig.camera.frames = {mjpeg_test::solidJpeg(Qt::red), mjpeg_test::solidJpeg(Qt::blue)};

  LogCapture log;
  EndToEndBridge bridge;
  bridge.seams.createLanServer = createBridgeLanServer;
  const PrinterConfigPtr printer = printerConfig(printerAddress);
  bridge.start({*printer});
  const QString serial = bridge.waitUntilOnline(printer->id);
  ASSERT_FALSE(serial.isEmpty());
  ASSERT_TRUE(waitUntil([&] {
    const auto statuses = bridge.cloud.eventsFromBridge(QStringLiteral("status"));
    return !statuses.empty() && statuses.back().contains("ams");
  }, 20s));

  // A cloud print: the non-ASCII filament of tool 0 finds its tray.
  Json job = Json::object();
  job["jobId"] = "job-1";
  job["jobName"] = "Cube";
  job["gcodeFile"] = json::str(rig.files.url("/jobs/Cube.gcode"));
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return !rig.printer().requestsOf(1020).isEmpty(); }, 30s));
  EXPECT_EQ(rig.printer().requestsOf(1020)[0].json["params"]["config"]["slot_map"],
            Json::parse(R"([{"t": 0, "canvas_id": 0, "tray_id": 2}, {"t": 1, "canvas_id": 0, "tray_id": 0}])"));

  // Printed to the end: "completed" once, and the cloud saw it run.
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "completed", "job-1").empty(); }, 30s));
  spin(1s);
  EXPECT_EQ(jobEvents(bridge.cloud, "completed", "job-1").size(), 1u);
  EXPECT_TRUE(statusCodes(bridge.cloud).contains(3));
  EXPECT_EQ(bridge.manager->runtimeFor(printer->id).halcyStatusCode, 15);

  // Live frames through the LAN camera server.
  {
    mjpeg_test::MjpegViewer viewer(QStringLiteral("127.0.0.1"), static_cast<quint16>(bridge.manager->lanServerPort()),
                       QStringLiteral("/mjpeg/") + serial);
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 3; }, 15s));
    EXPECT_EQ(viewer.status(), 200);
    EXPECT_FALSE(viewer.malformed());
    viewer.close();
  }

  // The plate cleared, a second job stopped on the printer's screen: "canceled".
  bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == 0; }, 10s));
  job["jobId"] = "job-2";
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return rig.printer().requestsOf(1020).size() == 2; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == 3; }, 10s));
  rig.printer().stopAtPrinter();
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "canceled", "job-2").empty(); }, 10s));
  spin(500ms);
  EXPECT_TRUE(jobEvents(bridge.cloud, "completed", "job-2").empty());
  EXPECT_TRUE(log.contains(QStringLiteral("print ended on the printer with CANCELED — reporting it canceled")));

  // The printer gone: a pause from the cloud fails instead of passing for sent.
  rig.peers.printer.stop();
  rig.peers.broker.stop();
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("lost — reconnecting")); }, 10s));
  bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("The printer is not connected")); }, 10s));
  EXPECT_TRUE(log.contains(QStringLiteral("1021 dropped — not connected")));
  bridge.stop();
}

}  // namespace cc2_e2e_test
