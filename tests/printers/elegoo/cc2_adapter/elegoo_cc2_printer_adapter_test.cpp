#include <QFile>
#include <gtest/gtest.h>

#include "cc2_adapter_fixture.h"
#include "core/logger.h"
#include "printers/filament_slot_mapping.h"
#include "printers/printer_adapter.h"
#include "printers/printer_errors.h"

// The printer's peers on 127.0.5.40, job files on 127.0.5.41, nothing on 127.0.5.42.
using namespace cc2_fixture;

namespace {

const QString adapterAddress = QStringLiteral("127.0.5.40");
const QString adapterFilesAddress = QStringLiteral("127.0.5.41");
const QString deadAddress = QStringLiteral("127.0.5.42");

struct Adapter {
  explicit Adapter(const QString& address = adapterAddress, const QString& code = accessCode)
      : config(printerConfig(address)) {
    config->accessCredential = code;
    adapter = std::make_unique<ElegooCc2PrinterAdapter>(
        config, [this](const QString& v) { firmware << v; }, [this](const QString& m) { models << m; },
        [this](const PrinterRuntimeState& s) { states << s; }, fastTimings());
  }
  ~Adapter() {
    runTask(adapter->disconnect());
    adapter.reset();
    spin(20ms);
  }
  ElegooCc2PrinterAdapter* operator->() { return adapter.get(); }
  int code() const { return adapter->runtimeState().halcyStatusCode; }

  PrinterConfigPtr config;
  QStringList firmware;
  QStringList models;
  QList<PrinterRuntimeState> states;
  std::unique_ptr<ElegooCc2PrinterAdapter> adapter;
};

Json job(const QString& url, const char* field = "gcodeFile", const QString& jobId = QStringLiteral("job-1")) {
  Json payload = Json::object();
  payload["jobId"] = json::str(jobId);
  payload["jobName"] = "Cube";
  payload[field] = json::str(url);
  return payload;
}

class Cc2AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { rig = std::make_unique<PrinterRig>(adapterAddress, adapterFilesAddress); }
  void TearDown() override {
    rig.reset();
    spin(20ms);
  }
  std::unique_ptr<PrinterRig> rig;
};

}  // namespace

TEST(ElegooCc2AdapterTimings, DefaultsAreTheAdapterValues) {
  const ElegooCc2AdapterTimings t;
  EXPECT_EQ(t.cameraRestartWait, 3s);
  EXPECT_EQ(t.download.stall, 60s);
  EXPECT_EQ(t.download.total, 30min);
  EXPECT_EQ(t.transfer.chunkAnswer, 180s);
  EXPECT_EQ(ElegooCc2PrinterAdapter::cameraPort, 8080);
  EXPECT_EQ(ElegooCc2PrinterAdapter::cameraPath, QStringLiteral("/?action=stream"));
}

TEST_F(Cc2AdapterTest, ACloudPrintFromDownloadToStart) {
  rig->printer().options().canvasInfo = canvasInfo();
  rig->files.files["/jobs/Cube+1.gcode"] = twoToolGcode();
  Adapter a;
  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return !a.states.isEmpty() && a->client().canvas; }));
  EXPECT_EQ(a.models, QStringList{QStringLiteral("Centauri Carbon 2")});
  EXPECT_EQ(a->firmwareVersion(), QStringLiteral("01.03.02.25"));

  LogCapture log;
  runTask(a->startCloudPrint(job(rig->files.url("/jobs/Cube+1.gcode")), rig->jobs.path()));
  EXPECT_FALSE(a->sending());
  const QList<FakeCc2Printer::Request> starts = rig->printer().requestsOf(1020);
  ASSERT_EQ(starts.size(), 1);
  // The non-ASCII material decides the tray: T0 (PLA Glänzend) on tray 2, T1 (PETG) on 0.
  EXPECT_EQ(starts[0].json["params"], Json::parse(R"({"storage_media": "local", "filename": "Cube+1.gcode",
      "config": {"delay_video": false, "printer_check": true, "print_layout": "A", "bedlevel_force": false,
                 "slot_map": [{"t": 0, "canvas_id": 0, "tray_id": 2}, {"t": 1, "canvas_id": 0, "tray_id": 0}]}})"));
  QFile stored(rig->storage.filePath(QStringLiteral("Cube+1.gcode")));
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_EQ(stored.readAll(), twoToolGcode());
  EXPECT_EQ(a->gcodeInfo().filamentMm(), 1201);
  EXPECT_TRUE(log.contains(QStringLiteral("Print file received jobId=job-1 name=Cube candidates=gcodeFile")));
  EXPECT_TRUE(log.contains(QStringLiteral("downloading Cube+1.gcode from gcodeFile")));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 Canvas mapping T0→tray 2, T1→tray 0")));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 print started jobId=job-1 via gcodeFile")));
  EXPECT_FALSE(log.contains(QStringLiteral("127.0.5.41")));  // the job URL is never logged

  // The printer prints; the cloud maps carry the box.
  ASSERT_TRUE(waitUntil([&] { return a.code() == 3; }));
  const Json status = a->buildHalcyStatus(QStringLiteral("CLOUD1"), QStringLiteral("job-1"));
  ASSERT_TRUE(status.contains("ams"));
  EXPECT_EQ(status.items().begin().key(), "serialNumber");
  EXPECT_EQ(std::prev(status.end()).key(), "ams");
  ASSERT_TRUE(waitUntil([&] { return a.code() == 15; }));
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
  EXPECT_EQ(preparing.halcyStatusCode, 2);
  EXPECT_EQ(preparing.progressDetail, QStringLiteral("Preparing"));
  EXPECT_EQ(preparing.nozzleTemp, 24.5);
  EXPECT_EQ(a->buildHalcyStatusUpdate(QStringLiteral("C"), std::nullopt)["status"], 2);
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

TEST_F(Cc2AdapterTest, RefusalsBeforeAnyDownload) {
  Adapter a;
  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return !a.states.isEmpty(); }));
  EXPECT_EQ(failureOf(a->startCloudPrint(job(rig->files.url("/model.stl"), "stlFile"), rig->jobs.path())),
            QStringLiteral("Print message has no .gcode URL — the Centauri Carbon 2 only accepts gcode"));

  // A print that ended while the bridge watched waits for the plate.
  rig->printer().push(Json::parse(R"({"machine_status": {"status": 2, "sub_status": 2075},
                                     "print_status": {"state": "printing", "current_layer": 1}})"));
  rig->printer().push(Json::parse(R"({"machine_status": {"status": 1, "sub_status": 2077},
                                     "print_status": {"state": "complete"}})"));
  ASSERT_TRUE(waitUntil([&] { return a.code() == 15; }));
  EXPECT_EQ(failureOf(a->startCloudPrint(job(rig->files.url("/jobs/a.gcode")), rig->jobs.path())),
            QStringLiteral("The Centauri Carbon 2 will not accept a file while it is busy (Clear build plate). Wait "
                           "for the current job to finish or cancel it, then retry."));
  EXPECT_TRUE(rig->files.requests.isEmpty());
  const int refreshes = rig->printer().requestsOf(1002).size();
  runTask(a->confirmPrintRemoval());
  EXPECT_EQ(a.code(), 0);
  EXPECT_EQ(a.states.last().halcyStatusCode, 0);
  ASSERT_TRUE(waitUntil([&] { return rig->printer().requestsOf(1002).size() > refreshes; }));
  rig->files.files["/jobs/a.gcode"] = "G28\n";
  runTask(a->startCloudPrint(job(rig->files.url("/jobs/a.gcode")), rig->jobs.path()));
}

TEST_F(Cc2AdapterTest, TheNextFileIsTriedWhenOneFails) {
  rig->files.files["/jobs/b.gcode"] = "G28\n";
  Adapter a;
  runTask(a->connect());
  LogCapture log;
  Json payload = job(rig->files.url("/jobs/a.gcode"));
  payload["gcode_file"] = json::str(rig->files.url("/jobs/b.gcode"));
  runTask(a->startCloudPrint(payload, rig->jobs.path()));
  EXPECT_EQ(rig->files.requests, (QList<QByteArray>{"/jobs/a.gcode", "/jobs/b.gcode"}));
  EXPECT_TRUE(log.contains(QStringLiteral("Print download/upload failed for gcodeFile: Failed to download print "
                                          "file (HTTP 404)")));
  ASSERT_EQ(rig->printer().requestsOf(1020).size(), 1);
  EXPECT_EQ(rig->printer().requestsOf(1020)[0].json["params"]["filename"], "b.gcode");
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 print started jobId=job-1 via gcode_file")));

  // Every file failing, the last failure is the one reported: here the printer's.
  rig->printer().options().startErrorCode = 1026;
  payload["gcodeFile"] = json::str(rig->files.url("/jobs/b.gcode"));
  EXPECT_EQ(failureOf(a->startCloudPrint(payload, rig->jobs.path())),
            QStringLiteral("All print file URLs failed (2 tried): The Centauri Carbon 2 did not start the print: the "
                           "printer has no bed-leveling data (1026)"));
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
  EXPECT_FALSE(a->buildHalcyStatus(QStringLiteral("C"), std::nullopt).contains("ams"));
  rig->printer().options().canvasInfo = Json::parse(R"({"canvas_list": [{"connected": 1, "tray_list": [
      {"tray_id": 2, "status": 1, "filament_type": "PETG", "filament_color": "#00FF00"},
      {"tray_id": 0, "status": 1, "filament_type": "PLA", "filament_color": "#FF0000"}]}]})");
  runTask(a->connect());
  ASSERT_TRUE(waitUntil([&] { return a->client().canvas.has_value(); }));
  for (const Json& map : {a->buildHalcyStatus(QStringLiteral("C"), std::nullopt),
                          a->buildHalcyStatusUpdate(QStringLiteral("C"), std::nullopt)}) {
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
  EXPECT_FALSE(a->buildHalcyStatusUpdate(QStringLiteral("C"), std::nullopt).contains("ams"));
}

TEST_F(Cc2AdapterTest, Commands) {
  Adapter a;
  // Nothing can be sent while not connected: the commands fail.
  EXPECT_EQ(failureOf(a->pause(std::nullopt)), QStringLiteral("The printer is not connected"));
  EXPECT_EQ(failureOf(a->resume()), QStringLiteral("The printer is not connected"));
  EXPECT_EQ(failureOf(a->cancel()), QStringLiteral("The printer is not connected"));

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

TEST_F(Cc2AdapterTest, FamilyAnswersAndLoginFailures) {
  const std::shared_ptr<PrinterAdapter> made = createAdapter(printerConfig(adapterAddress), {});
  ASSERT_NE(dynamic_cast<ElegooCc2PrinterAdapter*>(made.get()), nullptr);
  EXPECT_TRUE(made->servesLanCameraFeed());
  EXPECT_TRUE(made->cloudStatusWaitsForLan());
  EXPECT_TRUE(made->cameraAvailable());
  EXPECT_EQ(made->reportedModelRule(QStringLiteral("Elegoo Centauri Carbon 2"), QStringLiteral("Centauri Carbon 2")),
            ReportedModelRule::keepSaved);
  EXPECT_EQ(made->reportedModelRule(QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("Centauri Carbon 2")),
            ReportedModelRule::adopt);
  EXPECT_EQ(made->reportedModelRule(QStringLiteral("CC2 in the shed"), QStringLiteral("Centauri Carbon 2")),
            ReportedModelRule::adopt);

  Adapter refused(adapterAddress, QStringLiteral("wrong"));
  try {
    runTask(refused->connect());
    FAIL() << "connect succeeded";
  } catch (const ElegooCc2AccessCodeRejected&) {
  }
  EXPECT_TRUE(refused->runtimeState().accessCodeRejected);
}
