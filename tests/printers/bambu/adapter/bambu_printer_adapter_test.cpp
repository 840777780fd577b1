#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bambu_printer_fixture.h"
#include "printers/printer_errors.h"

using namespace bambu_fixture;

namespace {

// One adapter on the fixture printer with everything it reports recorded.
struct AdapterRun {
  explicit AdapterRun(PrinterConfigPtr cfg = printerConfig(), BambuAdapterTimings timings = {})
      : config(std::move(cfg)) {
    adapter = std::make_shared<BambuPrinterAdapter>(
        config, [this](const QString& v) { firmware = v; }, [this](const QString& m) { models << m; },
        [this](const PrinterRuntimeState& s) { states << s; }, timings, quietCamera(bin));
  }
  ~AdapterRun() {
    if (adapter) runTask(adapter->disconnect(), 20s);
  }
  bool reported(const std::function<bool(const PrinterRuntimeState&)>& test) const {
    return std::any_of(states.cbegin(), states.cend(), test);
  }
  QString startPrint(const Json& payload) { return failureOf(adapter->startCloudPrint(payload, jobs.path()), 60s); }

  QTemporaryDir bin;
  QTemporaryDir jobs;
  PrinterConfigPtr config;
  std::optional<QString> firmware;
  QStringList models;
  QList<PrinterRuntimeState> states;
  // Last: it goes first, before what its callbacks write to.
  std::shared_ptr<BambuPrinterAdapter> adapter;
};

class BambuAdapterTest : public BrokerSuite {};

}  // namespace

TEST_F(BambuAdapterTest, CloudPrintFromDownloadToFinishAndCleanUp) {
  FtpsPrinterPeer sd(sdCard());
  BambuPrinterSimulator printer(simulatorOptions(sd.root()));
  printer.start();
  QTemporaryDir work;
  const QByteArray project = slicedProject(work);
  JobFileServer files(project);

  AdapterRun run;
  runTask(run.adapter->connect(), 20s);
  ASSERT_TRUE(waitUntil([&] { return run.reported([](const auto& s) { return s.lanConnected; }); }));
  ASSERT_TRUE(waitUntil([&] { return run.firmware.has_value(); }));
  EXPECT_EQ(run.adapter->firmwareVersion(), run.firmware);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->mqtt().devMode().developerMode == true; }));

  LogCapture log;
  // No gcodeFile: the 3MF address is taken.
  ASSERT_EQ(run.startPrint(printPayload(files.url(QStringLiteral("/jobs/Benchy.gcode.3mf")))), QString());
  EXPECT_EQ(sd.content(QStringLiteral("Benchy.3mf")), project);
  // Sent, read for the mapping, then gone from the job folder.
  EXPECT_FALSE(QFile::exists(run.jobs.filePath(QStringLiteral("Benchy.3mf"))));
  EXPECT_FALSE(run.adapter->sendingCloudPrint());
  EXPECT_EQ(run.adapter->lastUploadName(), QStringLiteral("Benchy.3mf"));

  const QStringList lines = log.messages(QStringLiteral("PRINT"));
  EXPECT_EQ(lines.value(0), QStringLiteral("downloading print file jobId=job-1 name=Benchy"));
  EXPECT_EQ(lines.value(1),
            QStringLiteral("downloaded %1 bytes as Benchy.gcode.3mf → Benchy.3mf").arg(project.size()));
  EXPECT_EQ(lines.value(2), QStringLiteral("uploading Benchy.3mf to printer via FTPS"));
  EXPECT_TRUE(lines.contains(QStringLiteral("FTP upload complete")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "AMS trays=2 slice_filaments=[1, 3] slice_extruder=(none) slot_extruders=(none) halcy_extruder=(none) plate=1 "
      "use_ams=true ams_mapping=[2, -1, 4] ams_mapping2=[{ams_id: 0, slot_id: 2}, {ams_id: 255, slot_id: 255}, "
      "{ams_id: 1, slot_id: 0}] nozzle_mapping=(none) model=X1C")))
      << lines.join("\n").toStdString();
  EXPECT_EQ(lines.last(), QStringLiteral("print command sent for jobId=job-1"));
  EXPECT_FALSE(log.contains(QStringLiteral("H2C nozzle_mapping")));

  ASSERT_TRUE(waitUntil([&] { return !printer.requestsOf(QStringLiteral("print.project_file")).isEmpty(); }));
  const Json start = printer.requestsOf(QStringLiteral("print.project_file")).first().json["print"];
  EXPECT_EQ(start["file"], "Benchy.3mf");
  EXPECT_EQ(start["param"], "Metadata/plate_1.gcode");
  EXPECT_EQ(start["ams_mapping"], Json::parse("[2, -1, 4]"));
  EXPECT_EQ(start["use_ams"], true);

  // The simulator prints it to the end.
  ASSERT_TRUE(waitUntil([&] { return run.adapter->finishedJobKey().has_value(); }, 20s));
  EXPECT_TRUE(run.adapter->finishedJobKey()->startsWith(QStringLiteral("FINISH|")));
  EXPECT_TRUE(run.reported([](const auto& s) { return s.gcodeState == QStringLiteral("FINISH"); }));

  sd.put(QStringLiteral("timelapse/timelapse.mp4"), "video");
  const auto video = runTask(run.adapter->fetchTimelapseFile(run.jobs.path()), 30s);
  ASSERT_TRUE(video.has_value());
  QFile videoFile(*video);
  ASSERT_TRUE(videoFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(videoFile.readAll(), QByteArray("video"));

  LogCapture cleanup;
  runTask(run.adapter->cleanupFinishedJobFile(), 30s);
  EXPECT_FALSE(QFile::exists(sd.path(QStringLiteral("Benchy.3mf"))));
  EXPECT_TRUE(cleanup.contains(QStringLiteral("SD cleanup: deleted /Benchy.3mf from 127.0.4.40")));
  EXPECT_EQ(run.adapter->lastUploadName(), std::nullopt);
  // Nothing left to clean: no second attempt.
  LogCapture again;
  runTask(run.adapter->cleanupFinishedJobFile(), 30s);
  EXPECT_TRUE(again.lines().isEmpty());
}

TEST_F(BambuAdapterTest, CloudPrintRefusals) {
  FtpsPrinterPeer::Options refusing = sdCard();
  refusing.storRefuse = 553;
  FtpsPrinterPeer sd(refusing);
  BambuPrinterSimulator printer(simulatorOptions(sd.root()));
  printer.start();
  QTemporaryDir work;
  JobFileServer files(slicedProject(work));
  AdapterRun run;
  runTask(run.adapter->connect(), 20s);

  const QString noUrl = QStringLiteral("Print message missing gcodeFile or threemfFile URL");
  EXPECT_EQ(run.startPrint(Json::parse(R"({"jobId": "j"})")), noUrl);
  EXPECT_EQ(run.startPrint(Json::parse(R"({"jobId": "j", "gcodeFile": ""})")), noUrl);
  EXPECT_EQ(files.requests, 0);
  EXPECT_EQ(run.startPrint(printPayload(files.url(QStringLiteral("/missing/a.3mf")), "gcodeFile")),
            QStringLiteral("Failed to download print file (HTTP 404)"));
  EXPECT_EQ(run.adapter->lastUploadName(), std::nullopt);

  // The SD card refuses the file: the job fails, the name stays for a later clean-up.
  const QString refused = run.startPrint(printPayload(files.url(QStringLiteral("/jobs/Benchy.3mf")), "gcodeFile"));
  EXPECT_TRUE(refused.startsWith(QStringLiteral("FTP upload failed: FTP permission error: 553 "))) << refused.toStdString();
  EXPECT_FALSE(run.adapter->sendingCloudPrint());
  EXPECT_EQ(run.adapter->lastUploadName(), QStringLiteral("Benchy.3mf"));
  EXPECT_TRUE(QDir(run.jobs.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());  // nothing kept locally
  EXPECT_FALSE(run.adapter->camera().isPaused());
  EXPECT_TRUE(printer.requestsOf(QStringLiteral("print.project_file")).isEmpty());
}

TEST_F(BambuAdapterTest, DeveloperModeOffRefusesBeforeDownloading) {
  BambuPrinterSimulator printer(simulatorOptions({}, /*developerMode=*/false));
  printer.start();
  QTemporaryDir work;
  JobFileServer files(slicedProject(work));
  AdapterRun run;
  runTask(run.adapter->connect(), 20s);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->mqtt().devMode().developerMode == false; }));
  EXPECT_EQ(run.startPrint(printPayload(files.url(QStringLiteral("/jobs/a.3mf")))),
            QStringLiteral("Developer Mode is off on this printer, so it refuses print commands. On the printer: "
                           "Settings → Network → LAN Only Mode → Developer Mode, restart it, then re-enter the new "
                           "access code in Bridge."));
  EXPECT_EQ(files.requests, 0);
  EXPECT_TRUE(run.reported([](const auto& s) { return s.developerMode == false; }));
}

TEST_F(BambuAdapterTest, CleanupWaitsForAnIdlePrinter) {
  FtpsPrinterPeer sd(sdCard());
  BambuPrinterSimulator::Options options = simulatorOptions(sd.root());
  options.tick = 60s;  // stays where the commands put it
  BambuPrinterSimulator printer(options);
  printer.start();
  QTemporaryDir work;
  JobFileServer files(slicedProject(work));
  AdapterRun run;
  runTask(run.adapter->connect(), 20s);
  ASSERT_EQ(run.startPrint(printPayload(files.url(QStringLiteral("/jobs/Cube.3mf")))), QString());

  runTask(run.adapter->pause(QStringLiteral("user")), 10s);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->runtimeState().gcodeState == QStringLiteral("PAUSE"); }));
  LogCapture log;
  runTask(run.adapter->cleanupFinishedJobFile(), 10s);
  EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] SD cleanup of Cube.3mf skipped — printer is PAUSE")));
  EXPECT_EQ(run.adapter->lastUploadName(), QStringLiteral("Cube.3mf"));
  EXPECT_TRUE(QFile::exists(sd.path(QStringLiteral("Cube.3mf"))));

  runTask(run.adapter->cancel(), 10s);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->runtimeState().gcodeState == QStringLiteral("FAILED"); }));
  runTask(run.adapter->cleanupFinishedJobFile(), 30s);
  EXPECT_FALSE(QFile::exists(sd.path(QStringLiteral("Cube.3mf"))));
}

TEST_F(BambuAdapterTest, CommandsReachThePrinter) {
  BambuPrinterSimulator printer(simulatorOptions());
  printer.start();
  AdapterRun run;
  // Before the first report: the fixed entries only.
  EXPECT_EQ(run.adapter->customCommandList().size(), 6u);
  runTask(run.adapter->connect(), 20s);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->mqtt().lastSnapshot().has_value(); }));

  // One AMS unit of four trays and the external spool.
  const Json list = run.adapter->customCommandList();
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0]["command"], "AMS_UNLOAD");
  EXPECT_EQ(list[6], Json::parse(R"({"label": "Load AMS tray 0", "command": "AMS_LOAD_0",
                                     "helpText": "Load filament from AMS tray 0"})"));
  EXPECT_EQ(list[10]["command"], "AMS_LOAD_4");

  const QList<std::pair<QString, std::optional<int>>> loads = {
      {"AMS_LOAD_1_1", 0}, {"AMS_LOAD_4_4", 15}, {"AMS_LOAD_7", 7},   {"AMS_LOAD_2_3", 6},
      {"AMS_LOAD_0_2", {}}, {"AMS_LOAD_a", {}},  {"AMS_LOAD_1_2_3", {}}, {"ams_load_1", {}}, {"NOPE", {}}};
  for (const auto& [name, index] : loads) {
    EXPECT_EQ(BambuPrinterAdapter::_parseAmsLoadCommand(name), index) << name.toStdString();
  }
  for (const auto& [name, index] : loads) runTask(run.adapter->handleCustomCommand(name), 10s);
  ASSERT_TRUE(waitUntil([&] { return printer.requestsOf(QStringLiteral("print.ams_change_filament")).size() >= 4; }));
  spin(300ms);
  QList<int> targets;
  for (const auto& request : printer.requestsOf(QStringLiteral("print.ams_change_filament"))) {
    targets << request.json["print"]["target"].get<int>();
  }
  EXPECT_EQ(targets, (QList<int>{0, 15, 7, 6}));

  // A filament pause unloads after pausing; any other pause only pauses.
  runTask(run.adapter->pause(QStringLiteral("filament")), 10s);
  runTask(run.adapter->pause(QStringLiteral("user")), 10s);
  ASSERT_TRUE(waitUntil([&] { return printer.requestsOf(QStringLiteral("print.pause")).size() == 2; }));
  spin(300ms);
  QStringList order;
  for (const auto& request : printer.requests) {
    const QString command = request.command();
    if (command == QStringLiteral("print.pause") ||
        (command == QStringLiteral("print.ams_change_filament") && request.json["print"]["target"] == 255)) {
      order << command;
    }
  }
  EXPECT_EQ(order, (QStringList{"print.pause", "print.ams_change_filament", "print.pause"}));

  runTask(run.adapter->jogPrinter(Json::parse(R"({"command": "home"})")), 10s);
  ASSERT_TRUE(waitUntil([&] { return !printer.requestsOf(QStringLiteral("print.gcode_line")).isEmpty(); }));
}

TEST_F(BambuAdapterTest, FinishedJobKey) {
  BambuPrinterSimulator printer(simulatorOptions());
  printer.start();
  AdapterRun run;
  EXPECT_EQ(run.adapter->finishedJobKey(), std::nullopt);
  runTask(run.adapter->connect(), 20s);
  ASSERT_TRUE(waitUntil([&] { return run.adapter->mqtt().lastSnapshot().has_value(); }));

  struct Case {
    const char* delta;
    std::optional<QString> key;
  };
  const QList<Case> cases = {
      {R"({"gcode_state": "RUNNING", "task_id": "77", "subtask_name": "Cube"})", std::nullopt},
      {R"({"gcode_state": "finish"})", QStringLiteral("FINISH|77|Cube")},
      {R"({"gcode_state": "FAILED", "subtask_name": ""})", QStringLiteral("FAILED|77|")},
      {R"({"gcode_state": "FINISH", "task_id": "", "subtask_name": ""})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    const Json delta = Json::parse(c.delta);
    const QString state = QString::fromStdString(delta["gcode_state"].get<std::string>());
    printer.sendDelta(delta);
    // A report the printer sent by itself (its answer to the first full-report request)
    // may arrive in between: wait for the one carrying this state.
    ASSERT_TRUE(waitUntil([&] {
      const auto& snapshot = run.adapter->mqtt().lastSnapshot();
      return snapshot && snapshot->gcodeState == state;
    }));
    EXPECT_EQ(run.adapter->finishedJobKey(), c.key);
  }
}

TEST_F(BambuAdapterTest, FreedWhileAPrintIsBeingSent) {
  BambuPrinterSimulator printer(simulatorOptions());
  printer.start();
  QTemporaryDir work;
  JobFileServer files(slicedProject(work), /*stall=*/true);
  BambuAdapterTimings timings;
  timings.download.stall = 1s;
  auto run = std::make_unique<AdapterRun>(printerConfig(), timings);
  runTask(run->adapter->connect(), 20s);
  auto sending = run->adapter->startCloudPrint(printPayload(files.url(QStringLiteral("/jobs/slow.3mf"))),
                                               run->jobs.path());
  ASSERT_TRUE(waitUntil([&] { return files.requests == 1; }));
  run.reset();
  EXPECT_ANY_THROW(runTask(std::move(sending), 20s));
}

TEST_F(BambuAdapterTest, CreatedForBambuPrinters) {
  const auto adapter = createAdapter(printerConfig(), {});
  EXPECT_NE(dynamic_cast<BambuPrinterAdapter*>(adapter.get()), nullptr);
  EXPECT_TRUE(adapter->servesLanCameraFeed() && adapter->reprobesCamera() && adapter->enablesTimelapseForCloudPrint());
  EXPECT_TRUE(adapter->masksClearedPlateUpdateCode(CloudStatus::clearPlate) && adapter->masksClearedPlateUpdateCode(CloudStatus::error));
  EXPECT_FALSE(adapter->cloudStatusWaitsForLan() || adapter->masksClearedPlateUpdateCode(CloudStatus::idle));
  // A saved make name stays: the one the printer reports, and one the user chose over it.
  EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("Bambu X1C"), QStringLiteral("BL-P001")), ReportedModelRule::keepSaved);
  EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("Bambu X1C"), QStringLiteral("C12")), ReportedModelRule::keepSaved);
  EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("N1"), QStringLiteral("N1")), ReportedModelRule::adopt);
  EXPECT_TRUE(adapter->cameraAvailable());
  EXPECT_EQ(BambuPrinterAdapter::_extruderLabel(0), QStringLiteral("0/main-right"));
  EXPECT_EQ(BambuPrinterAdapter::_extruderLabel(1), QStringLiteral("1/deputy-left"));
  EXPECT_EQ(BambuPrinterAdapter::_extruderLabel(std::nullopt), QStringLiteral("(none)"));
  EXPECT_EQ(BambuPrinterAdapter::_extruderLabel(4), QStringLiteral("4"));

  const BambuAdapterTimings defaults;
  EXPECT_EQ(defaults.warmUpPoll, 250ms);
  EXPECT_EQ(defaults.warmUpLimit, 10s);
}

// The printer's broker goes away and comes back: the adapter reports the link down at
// once (the last report alone would still read as on the LAN) and up again after the
// reconnect, while the cloud maps keep the printer's last state.
TEST(BambuAdapterLink, ReportsTheLinkGoingDownAndComingBack) {
  MosquittoBroker broker({scriptedAddress, 8883, true, QStringLiteral("bblp"), accessCode});
  broker.start();
  BambuPrinterSimulator::Options simulated = simulatorOptions();
  simulated.brokerHost = scriptedAddress;
  auto printer = std::make_unique<BambuPrinterSimulator>(simulated);
  printer->start();
  BambuAdapterTimings timings;
  timings.mqtt.reconnectInitial = 200ms;
  timings.mqtt.reconnectMax = 400ms;
  AdapterRun run(printerConfig(QStringLiteral("X1C"), scriptedAddress), timings);
  runTask(run.adapter->connect(), 20s);
  ASSERT_TRUE(waitUntil([&] { return !run.states.isEmpty() && run.states.last().lanConnected; }));
  EXPECT_TRUE(run.adapter->runtimeState().lanConnected);
  const Json before = HalcyStatusMaps::status(QStringLiteral("CLOUD1"), run.adapter->cloudStatusFigures(std::nullopt));

  printer.reset();
  broker.stop();
  ASSERT_TRUE(waitUntil([&] { return !run.states.last().lanConnected; }));
  EXPECT_EQ(run.states.last().connection, BridgeConnectionState::offline);
  EXPECT_FALSE(run.states.last().accessCodeRejected);
  EXPECT_FALSE(run.adapter->runtimeState().lanConnected);
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("CLOUD1"), run.adapter->cloudStatusFigures(std::nullopt)), before);

  // Back without the printer's reports: the link alone makes it reachable again.
  broker.start();
  ASSERT_TRUE(waitUntil([&] { return run.states.last().lanConnected; }, 10s));
  EXPECT_TRUE(run.adapter->runtimeState().lanConnected);
}
