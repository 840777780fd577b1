#include <QUuid>
#include <gtest/gtest.h>

#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/camera_peers.h"
#include "support/e2e_bridge.h"
#include "support/fake_moonraker.h"

// Klipper printers through the whole bridge: the real manager, session, Moonraker
// adapter and cloud client, against the cloud double and a fake Moonraker.

namespace {

const QString kQidiHost = QStringLiteral("127.0.6.10");
const QString kU1Host = QStringLiteral("127.0.6.11");
const QByteArray kTwoToolJob = "T0\nG1 X1\nT1\nG1 X2\n; filament_colour = #FF0000;#00FF00\n; filament_type = PLA;PETG\n";

MoonrakerPrinterAdapter::Timings fastAdapter() {
  MoonrakerPrinterAdapter::Timings t;
  t.client.poll = 100ms;
  t.client.request = 1s;
  t.client.filamentList = 1s;
  t.client.gcode = 2s;
  t.client.printCommand = 2s;
  t.client.upload = 5s;
  t.client.frame = 1s;
  t.jobShowLimit = 3s;
  t.jobShowStep = 100ms;
  return t;
}

PrinterConfig klipperPrinter(PrinterType type, const QString& host, const QString& serial, const QString& model) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = type;
  config.lanSerial = serial;
  config.ipAddress = host;
  config.model = model;
  return config;
}

// The bridge with the Moonraker adapters' timers shrunk.
struct KlipperBridge : EndToEndBridge {
  KlipperBridge() {
    seams.session.timings.lanRetryInitial = 300ms;
    seams.session.timings.lanRetryMax = 600ms;
    seams.session.timings.cancelDismissDelay = 200ms;
    uploaderTimings.idlePeriod = 500ms;
    uploaderTimings.printingPeriod = 300ms;
    seams.session.adapterFactory = [](PrinterConfigPtr config, AdapterCallbacks callbacks) -> std::shared_ptr<PrinterAdapter> {
      if (config->type == PrinterType::qidi || config->type == PrinterType::snapmaker) {
        return std::make_shared<MoonrakerPrinterAdapter>(config, callbacks.onFirmware, callbacks.onRuntimeState,
                                                         fastAdapter());
      }
      return createAdapter(config, callbacks);
    };
    // One upload address per snapshot slot; the uploader takes the one of its type.
    Json answers = Json::array();
    for (const char* type : {"idle", "printing"}) {
      answers.push_back({{"status", "SUCCESS"},
                         {"type", type},
                         {"url", json::str(storage.url(QStringLiteral("/snapshots")))},
                         {"fields", {{"key", "snap.jpg"}}},
                         {"expires", 600}});
    }
    cloud.configure({{"getUrl", {{"mode", "answer"}, {"responses", answers}}}});
  }

  // The session holds the job once the adapter's start returned; the printer's own
  // progress is played only from then on.
  bool jobTaken(const QString& jobId) {
    return waitUntil([&] { return log.contains(QStringLiteral("cloud print started jobId=") + jobId); }, 20s);
  }

  // The cloud link has gone back to idle after a "bedclean" (it forgets the job id then,
  // so the next job is sent only after it).
  bool plateCleared() {
    return waitUntil([&] { return log.contains(QStringLiteral("bedclean: reporting idle to Halcy Cloud")); }, 20s);
  }

  std::vector<Json> jobEvents(const char* state) {
    std::vector<Json> out;
    for (const Json& j : cloud.eventsFromBridge(QStringLiteral("job"))) {
      if (j.value("state", "") == state) out.push_back(j);
    }
    return out;
  }
  QList<int> statusCodes() {
    QList<int> codes;
    for (const Json& s : cloud.eventsFromBridge(QStringLiteral("status"))) codes << s.value("status", -1);
    return codes;
  }
  Json lastStatus() {
    const auto all = cloud.eventsFromBridge(QStringLiteral("status"));
    return all.empty() ? Json() : all.back();
  }
  LogCapture log;
  int snapshotUploads() {
    int n = 0;
    for (const FakeUpload& u : storage.uploads) n += u.target == "/snapshots";
    return n;
  }
};

Json printJob(FakeMoonraker& printer, const QString& jobId, const Json& ams = nullptr) {
  printer.webFiles["/jobs/part.gcode"] = FakeMoonraker::Reply{200, kTwoToolJob, "text/plain"};
  Json job = {{"jobId", json::str(jobId)}, {"jobName", "Part"},
              {"gcodeFile", json::str(printer.webUrl(QStringLiteral("/jobs/part.gcode")))}};
  if (!ams.is_null()) job["ams"] = ams;
  return job;
}

}  // namespace

TEST(MoonrakerEndToEnd, QidiWithBoxPrintsToCompletionAndTakesCommands) {
  FakeMoonraker printer(kQidiHost);
  ASSERT_TRUE(printer.listening()) << printer.errorString().toStdString();
  printer.makeQidiWithBox(1, {0, 2});
  printer.setBoxSlot(2, 2, 2, true);
  printer.snapshot = camera_peers::makeJpeg();
  KlipperBridge bridge;
  const PrinterConfig config = klipperPrinter(PrinterType::qidi, kQidiHost, QStringLiteral("QD1234ABC"),
                                              QStringLiteral("Qidi Q1 Pro"));
  bridge.start({config});
  const QString serial = bridge.waitUntilOnline(config.id);
  ASSERT_FALSE(serial.isEmpty());

  // Status with the Box's slots, and a camera snapshot uploaded.
  ASSERT_TRUE(waitUntil([&] { return bridge.lastStatus().contains("ams"); }, 20s));
  EXPECT_EQ(bridge.lastStatus()["status"], 0);
  ASSERT_TRUE(waitUntil([&] { return bridge.snapshotUploads() > 0; }, 15s));

  // A cloud print with the slots mapped, printed to the end: "completed" once.
  bridge.cloud.emitEvent(QStringLiteral("print"), printJob(printer, QStringLiteral("job-1")));
  ASSERT_TRUE(bridge.jobTaken(QStringLiteral("job-1")));
  EXPECT_EQ(printer.scripts.value(0), QStringLiteral("SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot0'\"\n"
                                                     "SAVE_VARIABLE VARIABLE=value_t1 VALUE=\"'slot2'\""));
  EXPECT_EQ(printer.uploads[0].field("print"), "true");
  printer.advance(120, 0.3, 60);
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));

  // Pause and resume from the cloud.
  bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::paused; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("resume"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));

  printer.advance(900, 1.0, 600);
  printer.finish();
  ASSERT_TRUE(waitUntil([&] { return !bridge.jobEvents("completed").empty(); }, 20s));
  spin(1s);
  ASSERT_EQ(bridge.jobEvents("completed").size(), 1u);
  EXPECT_EQ(bridge.jobEvents("completed").front()["jobId"], "job-1");
  EXPECT_TRUE(bridge.statusCodes().contains(15));

  // The operator clears the plate; a second job is cancelled from the cloud.
  bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(bridge.plateCleared());
  ASSERT_TRUE(waitUntil([&] { return printer.scripts.contains(QStringLiteral("SDCARD_RESET_FILE")); }, 20s));
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::idle; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("print"), printJob(printer, QStringLiteral("job-2")));
  ASSERT_TRUE(bridge.jobTaken(QStringLiteral("job-2")));
  printer.advance(10, 0.05, 10);
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return printer.countOf("/printer/print/cancel") == 1; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return !bridge.jobEvents("canceled").empty(); }, 20s));
  spin(500ms);
  EXPECT_EQ(bridge.jobEvents("completed").size(), 1u);
}

TEST(MoonrakerEndToEnd, SnapmakerU1PrintsWithItsToolMapAndACancelAtThePrinterIsCanceled) {
  FakeMoonraker printer(kU1Host);
  ASSERT_TRUE(printer.listening()) << printer.errorString().toStdString();
  printer.makeSnapmakerU1({true, true, false, false}, {"PETG", "PLA", "NONE", "NONE"}, {"00FF00FF", "FF0000FF", "", ""});
  printer.metadata[QStringLiteral("part.gcode")] = {{"layer_height", 0.2}};
  // The camera Moonraker lists, at a path of the printer's web server.
  printer.webcams = Json::array({{{"name", "cam"}, {"enabled", true}, {"snapshot_url", "/cam/snap.jpg"}}});
  printer.webFiles["/cam/snap.jpg"] = FakeMoonraker::Reply{200, camera_peers::makeJpeg(), "image/jpeg"};
  KlipperBridge bridge;
  const PrinterConfig config = klipperPrinter(PrinterType::snapmaker, kU1Host, QStringLiteral("00000000a1b2c3d4"),
                                              QStringLiteral("Snapmaker U1"));
  bridge.start({config});
  ASSERT_FALSE(bridge.waitUntilOnline(config.id).isEmpty());
  ASSERT_TRUE(waitUntil([&] { return bridge.lastStatus().contains("ams"); }, 20s));
  ASSERT_TRUE(waitUntil([&] { return bridge.snapshotUploads() > 0; }, 15s));
  EXPECT_FALSE(printer.requestsTo("/cam/snap.jpg").isEmpty());

  // The job's red PLA goes to tool head 2, its green PETG to tool head 1, whatever the
  // job says about the filament system.
  bridge.cloud.emitEvent(QStringLiteral("print"), printJob(printer, QStringLiteral("u1-job"), Json::array()));
  ASSERT_TRUE(bridge.jobTaken(QStringLiteral("u1-job")));
  EXPECT_EQ(printer.scripts[0], QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"part.gcode\" "
                                               "MAP_TABLE=\"[[0,1],[1,0]]\" LAYER_HEIGHT=\"0.2\""));
  EXPECT_EQ(printer.uploads.value(0).field("print"), "false");
  printer.advance(50, 0.2, 30);
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::paused; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("resume"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));
  printer.advance(400, 1.0, 300);
  printer.finish();
  ASSERT_TRUE(waitUntil([&] { return !bridge.jobEvents("completed").empty(); }, 20s));
  spin(1s);
  ASSERT_EQ(bridge.jobEvents("completed").size(), 1u);
  EXPECT_EQ(bridge.jobEvents("completed").front()["jobId"], "u1-job");

  // After the plate is cleared, a second job is cancelled on the printer's own screen:
  // reported "canceled", never "completed".
  bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(bridge.plateCleared());
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::idle; }, 20s));
  bridge.cloud.emitEvent(QStringLiteral("print"), printJob(printer, QStringLiteral("u1-job-2"), Json::array()));
  ASSERT_TRUE(bridge.jobTaken(QStringLiteral("u1-job-2")));
  printer.advance(10, 0.05, 10);
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));
  printer.finish(QStringLiteral("cancelled"));
  ASSERT_TRUE(waitUntil([&] { return !bridge.jobEvents("canceled").empty(); }, 20s));
  spin(1s);
  EXPECT_EQ(bridge.jobEvents("canceled").size(), 1u);
  EXPECT_EQ(bridge.jobEvents("canceled").front()["jobId"], "u1-job-2");
  EXPECT_EQ(bridge.jobEvents("completed").size(), 1u);
}

TEST(MoonrakerEndToEnd, HttpErrorMidPrintDoesNotEndTheJob) {
  FakeMoonraker printer(kQidiHost);
  KlipperBridge bridge;
  const PrinterConfig config = klipperPrinter(PrinterType::qidi, kQidiHost, QStringLiteral("QD1"), QStringLiteral("Qidi Q2"));
  bridge.start({config});
  ASSERT_FALSE(bridge.waitUntilOnline(config.id).isEmpty());
  bridge.cloud.emitEvent(QStringLiteral("print"), printJob(printer, QStringLiteral("job-500"), Json::array()));
  ASSERT_TRUE(bridge.jobTaken(QStringLiteral("job-500")));
  printer.advance(50, 0.4, 100);
  ASSERT_TRUE(waitUntil([&] { return bridge.manager->runtimeFor(config.id).halcyStatusCode == CloudStatus::printing; }, 20s));

  printer.queryFailureStatus = 500;
  ASSERT_TRUE(waitUntil([&] { return printer.countOf("/server/info") >= 3; }, 20s));
  EXPECT_EQ(bridge.manager->runtimeFor(config.id).halcyStatusCode, CloudStatus::printing);
  EXPECT_TRUE(bridge.manager->runtimeFor(config.id).lanConnected);
  printer.queryFailureStatus = 0;
  printer.finish();
  ASSERT_TRUE(waitUntil([&] { return !bridge.jobEvents("completed").empty(); }, 20s));
  EXPECT_TRUE(bridge.jobEvents("canceled").empty());
  EXPECT_EQ(bridge.jobEvents("completed").size(), 1u);
}

TEST(MoonrakerEndToEnd, SilentPrinterIsNotReachableAndIsRetried) {
  FakeMoonraker printer(kQidiHost);
  printer.silent = true;  // takes every request and never answers
  KlipperBridge bridge;
  const PrinterConfig config = klipperPrinter(PrinterType::qidi, kQidiHost, QStringLiteral("QD2"), QStringLiteral("Qidi Q2"));
  LogCapture log;
  bridge.start({config});
  ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("LAN connect failed for")) >= 2; }, 15s));
  EXPECT_FALSE(bridge.manager->runtimeFor(config.id).lanConnected);
  EXPECT_NE(bridge.manager->runtimeFor(config.id).connection, BridgeConnectionState::lanOnly);
  EXPECT_TRUE(log.contains(QStringLiteral("No answer from Moonraker on port 7125")));

  printer.silent = false;
  EXPECT_FALSE(bridge.waitUntilOnline(config.id).isEmpty());
}

TEST(MoonrakerEndToEnd, TheRealFactoryConnects) {
  FakeMoonraker printer(kQidiHost);
  EndToEndBridge bridge;  // createAdapter with the real timings
  PrinterConfig config = klipperPrinter(PrinterType::elegoo, kQidiHost, QStringLiteral("N4-1"), QStringLiteral("Neptune 4"));
  config.elegooProtocol = ElegooProtocol::moonraker;
  bridge.start({config});
  ASSERT_FALSE(bridge.waitUntilOnline(config.id).isEmpty());
  EXPECT_EQ(bridge.manager->runtimeFor(config.id).halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(bridge.manager->runtimeFor(config.id).connection, BridgeConnectionState::online);
}
