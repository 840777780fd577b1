#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "elegoo_adapter_families.h"
#include "halcy/halcy_status_maps.h"
#include "printers/filament_slot_mapping.h"
#include "printers/printer_adapter.h"
#include "printers/printer_errors.h"

// What only the Centauri Carbon 2 adapter does; what it shares with the Centauri Carbon
// runs over both families in elegoo_adapter_families_test.cpp.
namespace cc2_adapter_test {

using namespace cc2_fixture;
using elegoo_families::Cc2;
using Adapter = elegoo_families::AdapterOf<Cc2>;

Json job(const QString& url, const char* field = "gcodeFile", const QString& jobId = QStringLiteral("job-1")) {
  return elegoo_families::cloudJob({{field, url}}, jobId);
}

using Cc2AdapterTest = elegoo_families::WithPrinter<Cc2>;

TEST(ElegooCc2AdapterTimings, DefaultsAreTheAdapterValues) {
  const ElegooCc2AdapterTimings t;
  EXPECT_EQ(t.cameraRestartWait, 3s);
  EXPECT_EQ(t.download.stall, 60s);
  EXPECT_EQ(t.download.total, 30min);
  EXPECT_EQ(t.transfer.chunkAnswer, 180s);
  EXPECT_EQ(ElegooCc2PrinterAdapter::cameraPort, 8080);
  EXPECT_EQ(ElegooCc2PrinterAdapter::cameraPath, QStringLiteral("/?action=stream"));
}


TEST_F(Cc2AdapterTest, ThePrinterShowsPreparingWhileAJobIsSent) {
  rig->files.stalled.insert("/jobs/slow.gcode");
  Adapter a;
  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return !a.states.isEmpty(); }));
  EXPECT_EQ(a.code(), 0);
  auto sending = a->startCloudPrint(job(rig->files.url("/jobs/slow.gcode")), rig->jobs.path());
  std::optional<QString> failure;
  runDetached([](QCoro::Task<> task, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
      *out = QString();
    } catch (const std::exception& e) {
      *out = QString::fromUtf8(e.what());
    }
  }(std::move(sending), &failure));
  ASSERT_TRUE(waitUntil([&] { return a->sending(); }));
  const PrinterRuntimeState preparing = a->runtimeState();
  EXPECT_EQ(preparing.halcyStatusCode, CloudStatus::preparing);
  EXPECT_EQ(preparing.progressDetail, QStringLiteral("Preparing"));
  EXPECT_EQ(preparing.nozzleTemp, 24.5);
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("C"), a->cloudStatusFigures(std::nullopt))["status"], 2);
  // A second job is refused meanwhile.
  EXPECT_EQ(failureOf(a->startCloudPrint(job(rig->files.url("/jobs/other.gcode")), rig->jobs.path())),
            QStringLiteral("A print is already being sent to this Centauri Carbon 2."));
  // The printer reports printing on its own: its own state shows.
  rig->printer().push(Json::parse(R"({"machine_status": {"status": 2, "sub_status": 2075},
                                     "print_status": {"state": "printing", "current_layer": 3}})"));
  ASSERT_TRUE(waitUntil([&] { return a.code() == 3; }));

  // The stalled download ends the job, and the adapter takes the next one.
  ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 10s));
  EXPECT_TRUE(failure->startsWith(QStringLiteral("All print file URLs failed (1 tried): "))) << failure->toStdString();
  EXPECT_FALSE(a->sending());
}



TEST_F(Cc2AdapterTest, FilamentBoxMapping) {
  rig->printer().options().canvasInfo = canvasInfo();
  rig->files.files["/jobs/a.gcode"] = twoToolGcode();
  rig->files.files["/jobs/b.gcode"] = twoToolGcode();
  Adapter a;
  runTask(a->connect());

  // The job asks for the external spool: no mapping, a warning.
  LogCapture log;
  Json external = job(rig->files.url("/jobs/a.gcode"));
  external["ams"] = Json::array();
  runTask(a->startCloudPrint(external, rig->jobs.path()));
  EXPECT_EQ(rig->printer().requestsOf(1020).last().json["params"]["config"]["slot_map"], Json::array());
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 print sent for the external spool with a Canvas attached — the "
                                          "printer may still feed from its last Canvas tray")));
  rig->printer().push(Json::parse(R"({"machine_status": {"status": 1, "sub_status": 0}, "print_status": {"state": ""}})"));
  ASSERT_TRUE(waitUntil([&] { return a.code() == 0; }));

  // The cloud chose the empty tray: the whole job ends, the second file is not tried.
  Json chosen = job(rig->files.url("/jobs/a.gcode"));
  chosen["gcode_file"] = json::str(rig->files.url("/jobs/b.gcode"));
  chosen["ams"] = Json::parse(R"([{"ams_id": 0, "id": 1}])");
  rig->files.requests.clear();
  EXPECT_EQ(failureOf(a->startCloudPrint(chosen, rig->jobs.path())),
            QStringLiteral("Halcy Cloud chose 1B for filament 1, but that slot is empty. Load it or choose another "
                           "slot."));
  EXPECT_EQ(rig->files.requests, QList<QByteArray>{"/jobs/a.gcode"});
  EXPECT_FALSE(a->sending());
}

TEST_F(Cc2AdapterTest, TheBoxInTheCloudMaps) {
  Adapter a;
  EXPECT_FALSE(HalcyStatusMaps::status(QStringLiteral("C"), a->cloudStatusFigures(std::nullopt)).contains("ams"));
  rig->printer().options().canvasInfo = Json::parse(R"({"canvas_list": [{"connected": 1, "tray_list": [
      {"tray_id": 2, "status": 1, "filament_type": "PETG", "filament_color": "#00FF00"},
      {"tray_id": 0, "status": 1, "filament_type": "PLA", "filament_color": "#FF0000"}]}]})");
  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return a->client().canvas.has_value(); }));
  for (const Json& map : {HalcyStatusMaps::status(QStringLiteral("C"), a->cloudStatusFigures(std::nullopt)),
                          HalcyStatusMaps::statusUpdate(QStringLiteral("C"), a->cloudStatusFigures(std::nullopt))}) {
    ASSERT_TRUE(map.contains("ams"));
    EXPECT_EQ(std::prev(map.end()).key(), "ams");
    ASSERT_EQ(map["ams"].size(), 1u);
    EXPECT_EQ(map["ams"][0]["tray"][0]["id"], "0");
    EXPECT_EQ(map["ams"][0]["tray"][1]["id"], "2");
    EXPECT_EQ(map["ams"][0]["tray"][1]["tray_color"], "00FF00FF");
  }
  // A box without trays: no "ams".
  rig->printer().options().canvasInfo = Json::parse(R"({"canvas_list": [{"connected": 1, "tray_list": []}]})");
  ASSERT_TRUE(waitUntil([&] { return a->client().canvas && a->client().canvas->trays.isEmpty(); }));
  EXPECT_FALSE(HalcyStatusMaps::statusUpdate(QStringLiteral("C"), a->cloudStatusFigures(std::nullopt)).contains("ams"));
}

TEST_F(Cc2AdapterTest, Commands) {
  Adapter a;
  runTask(a->connect());
  LogCapture log;
  runTask(a->pause(QStringLiteral("filament")));
  runTask(a->resume());
  runTask(a->cancel());
  runTask(a->handleCustomCommand(QStringLiteral("AMS_UNLOAD")));
  runTask(a->sendGcode(QStringLiteral("G28")));
  runTask(a->jogPrinter(Json::object()));
  ASSERT_TRUE(waitUntil([&] { return !rig->printer().requestsOf(1022).isEmpty(); }));
  EXPECT_EQ(rig->printer().requestsOf(1021).size(), 1);
  EXPECT_EQ(rig->printer().requestsOf(1023).size(), 1);
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("Elegoo CC2 filament pause requested — issuing a normal pause (no known "
                                        "filament-change command)"),
                         QStringLiteral("Elegoo CC2 sendGcode ignored — no G-code command is documented"),
                         QStringLiteral("Elegoo CC2 jogPrinter ignored — no motion command is documented")}));
  const int requests = rig->printer().requests.size();
  spin(50ms);
  int other = 0;
  for (int i = requests; i < rig->printer().requests.size(); ++i) {
    const int method = rig->printer().requests[i].method();
    if (method != 0 && method != 1002 && method != 2005) ++other;
  }
  EXPECT_EQ(other, 0);
}

TEST_F(Cc2AdapterTest, CameraSnapshotsRestartTheCameraOnce) {
  Adapter a;
  // Not connected and no picture: none at once, nothing sent.
  rig->camera.mode = FakeMjpegCamera::Mode::notFound;
  EXPECT_EQ(runTask(a->captureCameraFrame()), std::nullopt);

  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return !rig->printer().requestsOf(1042).isEmpty(); }));
  LogCapture log;
  const int before = rig->camera.requests();
  EXPECT_EQ(runTask(a->captureCameraFrame()), std::nullopt);
  EXPECT_EQ(rig->camera.requests(), before + 2);
  EXPECT_EQ(rig->printer().requestsOf(1042).size(), 2);
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 pending camera down; re-enabling")));

  rig->camera.mode = FakeMjpegCamera::Mode::stream;
  const std::optional<QString> path = runTask(a->captureCameraFrame());
  ASSERT_TRUE(path);
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral("halcy_cam_") + a.config->id + QStringLiteral("_")));
  QFile file(*path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\xFF\xD8jpeg-one\xFF\xD9", 12));
  QFile::remove(*path);
}

TEST_F(Cc2AdapterTest, LoginFailures) {
  const PrinterConfigPtr config = printerConfig(Cc2::address);
  config->accessCredential = QStringLiteral("wrong");
  Adapter refused(config);
  try {
    runTask(refused->connect());
    FAIL() << "connect succeeded";
  } catch (const ElegooCc2AccessCodeRejected&) {
  }
  EXPECT_TRUE(refused->runtimeState().accessCodeRejected);
}

}  // namespace cc2_adapter_test
