#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>

#include "core/temp_folder.h"
#include "halcy/halcy_status_maps.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/camera_peers.h"
#include "support/fake_moonraker.h"
#include "support/test_support.h"

namespace {

const QString adapterHost = QStringLiteral("127.0.6.1");
const QByteArray kTwoToolJob = "T0\nG1 X1\nT1\nG1 X2\n; filament_colour = #FF0000;#00FF00\n; filament_type = PLA;PETG\n";

MoonrakerPrinterAdapter::Timings adapterTimings() {
  MoonrakerPrinterAdapter::Timings t;
  t.client.poll = 30ms;
  t.client.request = 400ms;
  t.client.filamentList = 400ms;
  t.client.gcode = 600ms;
  t.client.printCommand = 600ms;
  t.client.upload = 3s;
  t.client.frame = 600ms;
  t.jobShowLimit = 1500ms;
  t.jobShowStep = 50ms;
  t.download.stall = 300ms;
  return t;
}

struct AdapterRig {
  explicit AdapterRig(const QString& host = adapterHost) : printer(host) {
    EXPECT_TRUE(printer.listening()) << printer.errorString().toStdString();
    config->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config->type = PrinterType::qidi;
    config->ipAddress = host;
    config->cloudSerial = QStringLiteral("CLOUD-1");
  }
  FakeMoonraker printer;
  PrinterConfigPtr config = std::make_shared<PrinterConfig>();
  QList<PrinterRuntimeState> states;
  QStringList firmware;
  std::unique_ptr<MoonrakerPrinterAdapter> adapter;
  QTemporaryDir jobs;

  ~AdapterRig() {
    if (adapter) runTask(adapter->disconnect());
    adapter.reset();
    spin(20ms);
  }
  MoonrakerPrinterAdapter& make(MoonrakerPrinterAdapter::Timings timings = adapterTimings()) {
    adapter = std::make_unique<MoonrakerPrinterAdapter>(
        config, [this](const QString& v) { firmware << v; }, [this](const PrinterRuntimeState& s) { states << s; },
        timings);
    return *adapter;
  }
  void connect() { runTask(adapter->connect()); }
  // A cloud print job whose file the printer's own web server serves.
  Json job(const QByteArray& gcode, const Json& extra = Json::object()) {
    printer.webFiles["/jobs/part.gcode"] = FakeMoonraker::Reply{200, gcode, "text/plain"};
    Json payload = {{"jobId", "7311"}, {"jobName", "Part"}, {"gcodeFile", json::str(printer.webUrl("/jobs/part.gcode"))}};
    for (const auto& [k, v] : extra.items()) payload[k] = v;
    return payload;
  }
  QString print(const Json& payload) { return failureOf(adapter->startCloudPrint(payload, jobs.path()), 20s); }
  int code() const { return wireCode(adapter->runtimeState().halcyStatusCode); }
};

}  // namespace

TEST(MoonrakerPrinterAdapter, CreatedForTheKlipperFamilies) {
  const struct {
    PrinterType type;
    std::optional<ElegooProtocol> protocol;
  } cases[] = {{PrinterType::qidi, std::nullopt},
               {PrinterType::snapmaker, std::nullopt},
               {PrinterType::elegoo, ElegooProtocol::moonraker}};
  for (const auto& c : cases) {
    auto config = std::make_shared<PrinterConfig>();
    config->type = c.type;
    config->elegooProtocol = c.protocol;
    config->ipAddress = adapterHost;
    const std::shared_ptr<PrinterAdapter> adapter = createAdapter(config, {});
    EXPECT_TRUE(std::dynamic_pointer_cast<MoonrakerPrinterAdapter>(adapter));
    // The family's answers: cloud status waits for the LAN link; no LAN camera feed,
    // no plate masking, no timelapse, reported models adopted.
    EXPECT_TRUE(adapter->cloudStatusWaitsForLan());
    EXPECT_FALSE(adapter->servesLanCameraFeed() || adapter->reprobesCamera() ||
                 adapter->enablesTimelapseForCloudPrint() || adapter->finishedJobKey());
    for (int code : {0, 12, 15}) EXPECT_FALSE(adapter->masksClearedPlateUpdateCode(cloudStatusOf(code)));
    EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("Q1 Pro"), QStringLiteral("Plus4")), ReportedModelRule::adopt);
  }
}

TEST(MoonrakerPrinterAdapter, ConnectNeedsAnAnswer) {
  AdapterRig rig;
  rig.printer.powerOff();
  rig.make();
  const QString failure = failureOf(rig.adapter->connect());
  EXPECT_TRUE(failure.startsWith(QStringLiteral("No answer from Moonraker on port 7125: "))) << failure.toStdString();
  EXPECT_FALSE(rig.adapter->runtimeState().lanConnected);
  EXPECT_FALSE(rig.adapter->client().isRunning());  // the retry starts afresh

  ASSERT_TRUE(rig.printer.powerOn());
  rig.connect();
  const PrinterRuntimeState up = rig.adapter->runtimeState();
  EXPECT_TRUE(up.lanConnected);
  EXPECT_EQ(up.connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(up.halcyStatusCode, CloudStatus::idle);
  ASSERT_TRUE(waitUntil([&] { return !rig.firmware.isEmpty(); }));
  EXPECT_EQ(rig.adapter->firmwareVersion(), QStringLiteral("v0.12.0-1"));
  EXPECT_FALSE(rig.states.isEmpty());

  // A refused key is an answer: linked, with the refusal flagged.
  AdapterRig keyed(QStringLiteral("127.0.6.2"));
  keyed.printer.apiKey = "right";
  keyed.config->accessCredential = QStringLiteral("wrong");
  keyed.make();
  keyed.connect();
  EXPECT_TRUE(keyed.adapter->runtimeState().accessCodeRejected);
  EXPECT_TRUE(keyed.adapter->runtimeState().lanConnected);
}

TEST(MoonrakerPrinterAdapter, QidiBoxPrintMapsSlotsThenUploads) {
  AdapterRig rig;
  rig.printer.makeQidiWithBox(1, {0, 2});
  rig.printer.setBoxSlot(2, 2, 2, true);
  rig.make();
  rig.connect();
  ASSERT_TRUE(waitUntil([&] { return rig.adapter->client().filamentList().has_value(); }));
  ASSERT_TRUE(waitUntil([&] {
    const auto& box = rig.adapter->client().qidiBox();
    return box && box->filamentSlots[2].trayType() == QLatin1String("PETG");
  }));
  // The Box's slots go to the cloud with the status.
  const Json status = HalcyStatusMaps::status(QStringLiteral("CLOUD-1"), rig.adapter->cloudStatusFigures(std::nullopt));
  ASSERT_TRUE(status.contains("ams"));
  EXPECT_EQ(status.items().begin().key(), "serialNumber");
  EXPECT_EQ((--status.end()).key(), "ams");
  EXPECT_EQ(status["ams"][0]["tray"][2]["tray_type"], "PETG");
  EXPECT_TRUE(HalcyStatusMaps::statusUpdate(QStringLiteral("CLOUD-1"), rig.adapter->cloudStatusFigures(std::nullopt)).contains("ams"));

  LogCapture log;
  EXPECT_EQ(rig.print(rig.job(kTwoToolJob)), QString());
  ASSERT_EQ(rig.printer.scripts.size(), 1);
  EXPECT_EQ(rig.printer.scripts[0], QStringLiteral("SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot0'\"\n"
                                                   "SAVE_VARIABLE VARIABLE=value_t1 VALUE=\"'slot2'\""));
  ASSERT_EQ(rig.printer.uploads.size(), 1);
  EXPECT_EQ(rig.printer.uploads[0].field("print"), "true");
  EXPECT_EQ(rig.printer.uploads[0].fileNameOf("file"), "part.gcode");
  EXPECT_EQ(rig.printer.uploads[0].field("file"), kTwoToolJob);
  // The mapping is saved before the file goes up.
  const auto firstTo = [&](const QByteArray& path) {
    for (qsizetype i = 0; i < rig.printer.requests.size(); ++i) {
      if (rig.printer.requests[i].path == path) return i;
    }
    return qsizetype(-1);
  };
  EXPECT_LT(firstTo("/printer/gcode/script"), firstTo("/server/files/upload"));
  const QStringList print = log.messages(QStringLiteral("PRINT"));
  EXPECT_TRUE(print.contains(QStringLiteral("downloading part.gcode from gcodeFile")));
  EXPECT_TRUE(print.contains(QStringLiteral("QIDI Box mapping T0→1A, T1→1C")));
  EXPECT_TRUE(print.contains(QStringLiteral("Klipper print started jobId=7311 via gcodeFile")));
  EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] Print file received jobId=7311 name=Part candidates=gcodeFile")));
  EXPECT_FALSE(rig.adapter->sendingJob());
  EXPECT_EQ(rig.code(), 2);  // printing, no filament yet
}

TEST(MoonrakerPrinterAdapter, BoxAndExternalSpool) {
  // Box on, job for the external spool: warned, nothing saved.
  {
    AdapterRig rig;
    rig.printer.makeQidiWithBox(1, {0});
    rig.make();
    rig.connect();
    LogCapture log;
    EXPECT_EQ(rig.print(rig.job("G1 X1\n", {{"ams", Json::array()}})), QString());
    EXPECT_TRUE(rig.printer.scripts.isEmpty());
    EXPECT_EQ(log.count(QStringLiteral(
                  "Klipper print sent for the external spool, but the QIDI Box is enabled — it will feed the print. "
                  "Turn the Box off on the printer to print from the external spool.")),
              1);
  }
  // Box off: left alone, and no "ams" in the status.
  {
    AdapterRig rig;
    rig.printer.makeQidiWithBox(1, {0}, false);
    rig.make();
    rig.connect();
    ASSERT_TRUE(rig.adapter->client().qidiBox());
    EXPECT_FALSE(HalcyStatusMaps::status(QStringLiteral("C"), rig.adapter->cloudStatusFigures(std::nullopt)).contains("ams"));
    LogCapture log;
    EXPECT_EQ(rig.print(rig.job(kTwoToolJob)), QString());
    EXPECT_TRUE(rig.printer.scripts.isEmpty());
    EXPECT_TRUE(log.messages(QStringLiteral("WARN")).isEmpty());
  }
  // Box on, a tool that no loaded slot fits: the mapping's message, nothing uploaded.
  {
    AdapterRig rig;
    rig.printer.makeQidiWithBox(1, {0});
    rig.make();
    rig.connect();
    ASSERT_TRUE(waitUntil([&] { return rig.adapter->client().filamentList().has_value(); }));
    const QString failure = rig.print(rig.job("T0\nT1\n; filament_type = PLA;TPU\n"));
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_FALSE(failure.startsWith(QStringLiteral("All print file URLs failed"))) << failure.toStdString();
    EXPECT_TRUE(rig.printer.uploads.isEmpty());
  }
}

TEST(MoonrakerPrinterAdapter, SnapmakerU1MapsToolHeads) {
  AdapterRig rig;
  rig.config->type = PrinterType::snapmaker;
  rig.printer.makeSnapmakerU1({true, true, false, false}, {"PETG", "PLA", "NONE", "NONE"},
                              {"00FF00FF", "FF0000FF", "", ""});
  rig.make();
  rig.connect();
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("C"), rig.adapter->cloudStatusFigures(std::nullopt))["ams"][0]["tray"].size(), 4u);
  LogCapture log;
  // No "ams" in the job: the U1 is mapped all the same.
  EXPECT_EQ(rig.print(rig.job(kTwoToolJob, {{"ams", Json::array()}})), QString());
  EXPECT_TRUE(log.messages(QStringLiteral("PRINT")).contains(QStringLiteral("Snapmaker U1 mapping T0→toolhead 2, T1→toolhead 1")));
  ASSERT_EQ(rig.printer.scripts.size(), 1);
  EXPECT_TRUE(rig.printer.scripts[0].startsWith(
      QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"part.gcode\" MAP_TABLE=\"[[0,1],[1,0]]\"")));
  EXPECT_EQ(rig.printer.uploads[0].field("print"), "false");

  // Tools that cannot all be mapped to loaded heads: the mapping's message, no upload.
  AdapterRig other(QStringLiteral("127.0.6.2"));
  other.config->type = PrinterType::snapmaker;
  other.printer.makeSnapmakerU1({true, false, false, false}, {"PLA", "PETG", "NONE", "NONE"}, Json::array());
  other.make();
  other.connect();
  const QString failure = other.print(other.job(kTwoToolJob));
  EXPECT_FALSE(failure.isEmpty());
  EXPECT_FALSE(failure.startsWith(QStringLiteral("All print file URLs failed"))) << failure.toStdString();
  EXPECT_TRUE(other.printer.uploads.isEmpty());
}

TEST(MoonrakerPrinterAdapter, CandidatesAndRefusals) {
  AdapterRig rig;
  rig.make();
  rig.connect();

  EXPECT_EQ(rig.print(Json{{"jobId", "1"}, {"gcodeFile", "http://x/a.stl"}}),
            QStringLiteral("Print message has no .gcode URL"));

  // First candidate 404: one WARN, the second is used.
  rig.printer.webFiles["/jobs/b.gcode"] = FakeMoonraker::Reply{200, "G28\n", "text/plain"};
  Json two = {{"jobId", "2"},
              {"gcodeFile", json::str(rig.printer.webUrl("/jobs/missing.gcode"))},
              {"gcode_file", json::str(rig.printer.webUrl("/jobs/b.gcode"))}};
  {
    LogCapture log;
    EXPECT_EQ(rig.print(two), QString());
    EXPECT_EQ(log.messages(QStringLiteral("WARN")),
              QStringList{QStringLiteral("Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile")});
    EXPECT_TRUE(log.messages(QStringLiteral("PRINT")).contains(QStringLiteral("Klipper print started jobId=2 via gcode_file")));
  }

  // Busy: printing, and a finished job awaiting the operator.
  EXPECT_EQ(rig.print(two), QStringLiteral("The printer is busy (Preparing). Wait for the current job to finish or "
                                           "cancel it, then retry."));
  rig.printer.advance(5, 0.5, 60);
  ASSERT_TRUE(waitUntil([&] { return rig.code() == 3; }));
  rig.printer.finish();
  ASSERT_TRUE(waitUntil([&] { return rig.code() == 15; }));
  EXPECT_EQ(rig.print(two), QStringLiteral("The printer is busy (Clear build plate). Wait for the current job to finish "
                                           "or cancel it, then retry."));
  const int pushes = static_cast<int>(rig.states.size());
  runTask(rig.adapter->handleCustomCommand(QStringLiteral("BED_CLEAN")));
  EXPECT_TRUE(rig.printer.scripts.contains(QStringLiteral("SDCARD_RESET_FILE")));
  ASSERT_GT(rig.states.size(), pushes);
  EXPECT_EQ(rig.states.last().halcyStatusCode, CloudStatus::idle);

  // Every candidate failing: the count and the last error.
  rig.printer.webFiles.clear();
  Json none = {{"jobId", "3"},
               {"gcodeFile", json::str(rig.printer.webUrl("/jobs/x.gcode"))},
               {"gcode_file", json::str(rig.printer.webUrl("/jobs/y.gcode"))}};
  EXPECT_EQ(rig.print(none), QStringLiteral("All print file URLs failed (2 tried): HTTP 404 from gcode_file"));
  // The printer refusing to start: a candidate failure too.
  rig.printer.webFiles["/jobs/x.gcode"] = FakeMoonraker::Reply{200, "G28\n", "text/plain"};
  rig.printer.printStartedAnswer = false;
  EXPECT_EQ(rig.print(none), QStringLiteral("All print file URLs failed (2 tried): HTTP 404 from gcode_file"));
  EXPECT_FALSE(rig.adapter->sendingJob());
}

TEST(MoonrakerPrinterAdapter, WhileSendingTheJobShowsAsPreparing) {
  AdapterRig rig;
  rig.printer.status["extruder"]["temperature"] = 31.5;
  rig.make();
  rig.connect();
  // The job file takes its time.
  rig.printer.webFiles["/jobs/slow.gcode"] = FakeMoonraker::Reply{0, {}, {}, true};
  Json payload = {{"jobId", "9"}, {"gcodeFile", json::str(rig.printer.webUrl("/jobs/slow.gcode"))}};
  auto sending = rig.adapter->startCloudPrint(payload, rig.jobs.path());
  ASSERT_TRUE(waitUntil([&] { return rig.adapter->sendingJob(); }));
  const PrinterRuntimeState preparing = rig.adapter->runtimeState();
  EXPECT_EQ(preparing.halcyStatusCode, CloudStatus::preparing);
  EXPECT_EQ(preparing.nozzleTemp, 31.5);
  EXPECT_EQ(failureOf(rig.adapter->startCloudPrint(payload, rig.jobs.path())),
            QStringLiteral("A print is already being sent to this printer."));
  LogCapture log;
  runTask(rig.adapter->jogPrinter(Json{{"command", "home"}}));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")), QStringList{QStringLiteral("Klipper jog ignored — a job is running")});
  EXPECT_TRUE(rig.printer.scripts.isEmpty());
  // Freed while sending: the print ends without touching the adapter.
  rig.adapter.reset();
  EXPECT_THROW(runTask(std::move(sending), 5s), std::exception);
}

TEST(MoonrakerPrinterAdapter, CommandsCameraAndCustomCommands) {
  AdapterRig rig;
  rig.printer.snapshot = camera_peers::makeJpeg();
  rig.make();
  rig.connect();
  EXPECT_EQ(rig.adapter->customCommandList().dump(),
            R"([{"label":"Bed clean reminder","command":"BED_CLEAN","helpText":"Prompt to clear build plate"}])");

  EXPECT_TRUE(rig.adapter->cameraAvailable());  // known once connected, for the cloud link's announcement
  const auto frame = runTask(rig.adapter->captureCameraFrame());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(QFileInfo(*frame).fileName().startsWith(QStringLiteral("halcy_cam_") + rig.config->id + QLatin1Char('_')));
  EXPECT_TRUE(frame->startsWith(privateTempFolder()));
  QFile file(*frame);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), rig.printer.snapshot);
  file.close();
  QFile::remove(*frame);

  runTask(rig.adapter->jogPrinter(Json{{"command", "home"}}));
  EXPECT_EQ(rig.printer.scripts.size(), 1);

  rig.printer.startPrint(QStringLiteral("a.gcode"));
  LogCapture log;
  runTask(rig.adapter->pause(QStringLiteral("filament")));
  EXPECT_TRUE(log.contains(QStringLiteral("Klipper filament pause requested — issuing a normal pause")));
  EXPECT_EQ(rig.printer.printState(), QStringLiteral("paused"));
  runTask(rig.adapter->resume());
  runTask(rig.adapter->cancel());
  EXPECT_EQ(rig.printer.printState(), QStringLiteral("cancelled"));

  // A printer that does not answer fails the commands.
  rig.printer.silent = true;
  EXPECT_THROW(runTask(rig.adapter->pause(std::nullopt)), TimeoutError);
  EXPECT_THROW(runTask(rig.adapter->sendGcode(QStringLiteral("G28"))), TimeoutError);
  rig.printer.powerOff();
  EXPECT_THROW(runTask(rig.adapter->cancel()), MoonrakerTransportError);
}

TEST(MoonrakerPrinterAdapter, DefaultTimings) {
  const MoonrakerPrinterAdapter::Timings t;
  EXPECT_EQ(t.jobShowLimit, 15000ms);
  EXPECT_EQ(t.jobShowStep, 500ms);
  EXPECT_EQ(t.cameraLookupWait, 2000ms);
  EXPECT_EQ(t.download.stall, 60000ms);
  EXPECT_EQ(t.download.total, std::chrono::milliseconds(std::chrono::minutes(30)));
}
