#include <gtest/gtest.h>

#include "core/logger.h"
#include "elegoo_adapter_families.h"
#include "services/lan_server_binding.h"
#include "support/e2e_bridge.h"
#include "support/mjpeg_test_support.h"
#include "support/printer_lan.h"

// A Centauri Carbon and a Centauri Carbon 2 configured with a cloud account: the real
// manager, session, createAdapter, cloud client and camera paths against the cloud
// double and the family's fake printer.
namespace elegoo_e2e_test {

using namespace elegoo_families;
using e2e::jobEvents;
using e2e::statusCodes;

// What differs per family: the peers' addresses, the bridge's seams, the camera path
// checked, and how the printer goes away.
template <class F>
struct EndToEnd;

// The printer on 127.0.3.60, job files on 127.0.3.61. Family timers are shrunk through
// the session's adapter factory; the camera's frames reach the snapshot uploader.
template <>
struct EndToEnd<Cc1> {
  static inline const QString address = QStringLiteral("127.0.3.60");
  static inline const QString filesAddress = QStringLiteral("127.0.3.61");

  static void prepare(Cc1::Rig& rig, EndToEndBridge& bridge) {
    rig.printer.camera.frames = {mjpeg_test::solidJpeg(Qt::red)};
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
                                                    callbacks.onRuntimeState, cc1_fixture::fastTimings());
    };
  }
  // A status reaches the cloud, and a snapshot from the printer's camera the storage
  // through the uploader.
  static void expectOnline(Cc1::Rig& rig, EndToEndBridge& bridge) {
    ASSERT_TRUE(waitUntil([&] { return !bridge.cloud.eventsFromBridge(QStringLiteral("status")).empty(); }, 20s));
    const QByteArray frame = rig.printer.camera.frames.first();
    ASSERT_TRUE(waitUntil([&] {
      for (const FakeUpload& upload : bridge.storage.uploads) {
        if (upload.target == "/snaps" && upload.file() && upload.file()->body == frame) return true;
      }
      return false;
    }, 20s));
  }
  // Download, chunked upload, availability check, start.
  static void expectFirstStart(Cc1::Rig& rig) {
    EXPECT_EQ(rig.printer.files["Cube.gcode"], cc1_fixture::cubeGcode());
    EXPECT_FALSE(rig.printer.headTimesMs.isEmpty());
  }
  static void afterCompleted(Cc1::Rig&, EndToEndBridge&, const QString&) {}
  // The second job is stopped on the printer's screen with no stopping status between
  // printing and idle.
  static void beforeSecondJob(Cc1::Rig& rig) {
    rig.printer.script.stopsThroughStopping = false;
    rig.printer.script.totalTicks = 100000;
  }
  static void stopAtPrinter(Cc1::Rig& rig) { rig.printer.stopAtPrinter(); }
  static void goAway(Cc1::Rig& rig) { rig.printer.stop(); }
  static inline const QString lostLine = QStringLiteral("Elegoo SDCP disconnected");
  static inline const QString droppedLine = QStringLiteral("Cmd 129 dropped — not connected");
};

// The printer's peers on 127.0.5.50, job files on 127.0.5.51. The real createAdapter;
// the camera's frames reach the LAN camera server.
template <>
struct EndToEnd<Cc2> {
  static inline const QString address = QStringLiteral("127.0.5.50");
  static inline const QString filesAddress = QStringLiteral("127.0.5.51");

  static void prepare(Cc2::Rig& rig, EndToEndBridge& bridge) {
    rig.printer().options().canvasInfo = cc2_fixture::canvasInfo();
    rig.printer().options().tick = 150ms;
    rig.camera.frames = {mjpeg_test::solidJpeg(Qt::red), mjpeg_test::solidJpeg(Qt::blue)};
    bridge.seams.createLanServer = createBridgeLanServer;
  }
  // A status with the filament box reaches the cloud.
  static void expectOnline(Cc2::Rig&, EndToEndBridge& bridge) {
    ASSERT_TRUE(waitUntil([&] {
      const auto statuses = bridge.cloud.eventsFromBridge(QStringLiteral("status"));
      return !statuses.empty() && statuses.back().contains("ams");
    }, 20s));
  }
  // The non-ASCII filament of tool 0 finds its tray.
  static void expectFirstStart(Cc2::Rig& rig) {
    EXPECT_EQ(rig.printer().requestsOf(1020)[0].json["params"]["config"]["slot_map"],
              Json::parse(R"([{"t": 0, "canvas_id": 0, "tray_id": 2}, {"t": 1, "canvas_id": 0, "tray_id": 0}])"));
  }
  // Live frames through the LAN camera server.
  static void afterCompleted(Cc2::Rig&, EndToEndBridge& bridge, const QString& serial) {
    mjpeg_test::MjpegViewer viewer(QStringLiteral("127.0.0.1"), static_cast<quint16>(bridge.manager->lanServerPort()),
                                   QStringLiteral("/mjpeg/") + serial);
    ASSERT_TRUE(waitUntil([&] { return viewer.frameCount() >= 3; }, 15s));
    EXPECT_EQ(viewer.status(), 200);
    EXPECT_FALSE(viewer.malformed());
    viewer.close();
  }
  static void beforeSecondJob(Cc2::Rig&) {}
  static void stopAtPrinter(Cc2::Rig& rig) { rig.printer().stopAtPrinter(); }
  static void goAway(Cc2::Rig& rig) {
    rig.peers.printer.stop();
    rig.peers.broker.stop();
  }
  static inline const QString lostLine = QStringLiteral("lost — reconnecting");
  static inline const QString droppedLine = QStringLiteral("1021 dropped — not connected");
};

template <class F>
class ElegooEndToEnd : public ::testing::Test {};
TYPED_TEST_SUITE(ElegooEndToEnd, Families, FamilyName);

TYPED_TEST(ElegooEndToEnd, PrintsToCompletionStopsAtThePrinterAndShowsTheCamera) {
  using F = TypeParam;
  using E = EndToEnd<F>;
  typename F::Rig rig(E::address, E::filesAddress);
  rig.files.files["/jobs/Cube.gcode"] = F::gcode();

  LogCapture log;
  EndToEndBridge bridge;
  E::prepare(rig, bridge);
  const PrinterConfigPtr printer = F::printerConfig(E::address);
  bridge.start({*printer});
  const QString serial = bridge.waitUntilOnline(printer->id);
  ASSERT_FALSE(serial.isEmpty());
  ASSERT_NO_FATAL_FAILURE(E::expectOnline(rig, bridge));

  // A cloud print from download to start.
  Json job = Json::object();
  job["jobId"] = "job-1";
  job["jobName"] = "Cube";
  job["gcodeFile"] = json::str(rig.files.url("/jobs/Cube.gcode"));
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return !F::starts(rig).isEmpty(); }, 30s));
  EXPECT_EQ(F::starts(rig)[0], F::started(QStringLiteral("Cube.gcode")));
  E::expectFirstStart(rig);

  // Printed to the end: "completed" once, and the cloud saw it run.
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "completed", "job-1").empty(); }, 30s));
  spin(1s);
  EXPECT_EQ(jobEvents(bridge.cloud, "completed", "job-1").size(), 1u);
  EXPECT_TRUE(statusCodes(bridge.cloud).contains(3));
  EXPECT_EQ(bridge.manager->runtimeFor(printer->id).halcyStatusCode, CloudStatus::clearPlate);
  ASSERT_NO_FATAL_FAILURE(E::afterCompleted(rig, bridge, serial));

  // The plate cleared, a second job stopped on the printer's screen: "canceled", never
  // "completed".
  bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == CloudStatus::idle; }, 10s));
  E::beforeSecondJob(rig);
  job["jobId"] = "job-2";
  bridge.cloud.emitEvent(QStringLiteral("print"), job);
  ASSERT_TRUE(waitUntil([&] { return F::starts(rig).size() == 2; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(printer->id).halcyStatusCode == CloudStatus::printing; }, 10s));
  E::stopAtPrinter(rig);
  ASSERT_TRUE(waitUntil([&] { return !jobEvents(bridge.cloud, "canceled", "job-2").empty(); }, 10s));
  spin(500ms);
  EXPECT_TRUE(jobEvents(bridge.cloud, "completed", "job-2").empty());
  EXPECT_TRUE(log.contains(QStringLiteral("print ended on the printer with CANCELED — reporting it canceled")));

  // The printer gone: a pause from the cloud fails instead of passing for sent.
  E::goAway(rig);
  ASSERT_TRUE(waitUntil([&] { return log.contains(E::lostLine); }, 10s));
  bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("The printer is not connected")); }, 10s));
  EXPECT_TRUE(log.contains(E::droppedLine));
  bridge.stop();
}

}  // namespace elegoo_e2e_test
