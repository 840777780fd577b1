#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include <QTemporaryDir>

#include "printers/prusa/prusa_printer_adapter.h"
#include "support/fake_prusalink.h"
#include "support/job_files.h"
#include "support/test_support.h"

using fake_prusalink::Auth;
using fake_prusalink::FakePrusaLink;
using fake_prusalink::Options;
using fake_prusalink::Reply;
using fake_prusalink::Request;

namespace {

const QString printerAddress = QStringLiteral("127.0.7.30");

PrusaAdapterTimings adapterTimings() {
  PrusaAdapterTimings t;
  t.client.pollInterval = std::chrono::hours(1);
  t.client.requestTimeout = 1s;
  t.client.jobActionSettle = 10ms;
  t.client.scriptSettle = 10ms;
  return t;
}

struct AdapterRig {
  FakePrusaLink printer;
  PrinterConfigPtr config = std::make_shared<PrinterConfig>();
  QStringList events;
  QList<PrinterRuntimeState> states;
  std::unique_ptr<PrusaPrinterAdapter> adapter;

  explicit AdapterRig(Auth auth = Auth::apiKey, std::optional<PrusaAuthMode> mode = std::nullopt) : printer(options(auth)) {
    config->type = PrinterType::prusa;
    config->lanSerial = QStringLiteral("LAN-SN");
    config->ipAddress = printerAddress;
    config->accessCredential = QString::fromUtf8(auth == Auth::digest ? printer.options().password : printer.options().apiKey);
    config->prusaAuthMode = mode;
    adapter = std::make_unique<PrusaPrinterAdapter>(
        config,
        [this](PrusaAuthMode m) -> QCoro::Task<> {
          events << QStringLiteral("config:") + valueName(m);
          co_return;
        },
        [this](const QString& firmware) { events << QStringLiteral("firmware:") + firmware; },
        [this](const QString& model) { events << QStringLiteral("model:") + model; },
        [this](const PrinterRuntimeState& s) {
          states << s;
          events << QStringLiteral("state:%1:%2").arg(s.lanConnected ? "lan" : "offline").arg(*s.gcodeState);
        },
        adapterTimings());
  }
  ~AdapterRig() {
    if (adapter) runTask(adapter->disconnect());
  }

  static Options options(Auth auth) {
    Options o;
    o.address = QHostAddress(printerAddress);
    o.auth = auth;
    return o;
  }
  void poll() { runTask(adapter->client().pollOnce()); }
};

}  // namespace

TEST(PrusaPrinterAdapter, ConnectSavesTheResolvedModeBeforeReportingModelAndFirmware) {
  AdapterRig rig(Auth::digest);
  const PrinterRuntimeState before = rig.adapter->runtimeState();
  EXPECT_EQ(before.connection, BridgeConnectionState::offline);
  EXPECT_EQ(before.halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(before.gcodeState, QStringLiteral("IDLE"));

  rig.printer.cameras = Json::array({{{"id", "cam"}}});
  rig.printer.startJob();
  runTask(rig.adapter->connect());
  EXPECT_EQ(rig.config->prusaAuthMode, PrusaAuthMode::digest);
  EXPECT_EQ(rig.events, (QStringList{QStringLiteral("config:digest"), QStringLiteral("model:1.4.0"),
                                     QStringLiteral("firmware:6.1.3+7898"), QStringLiteral("state:lan:PRINTING"),
                                     QStringLiteral("state:lan:PRINTING")}));
  EXPECT_TRUE(rig.adapter->cameraAvailable());
  EXPECT_EQ(rig.adapter->firmwareVersion(), QStringLiteral("6.1.3+7898"));
  EXPECT_EQ(runTask(rig.adapter->captureCameraFrame()), std::nullopt);
  EXPECT_EQ(rig.adapter->runtimeState().halcyStatusCode, CloudStatus::printing);

  // Reconnecting reuses the resolved mode: nothing is saved again.
  runTask(rig.adapter->disconnect());
  rig.events.clear();
  runTask(rig.adapter->connect());
  EXPECT_FALSE(rig.events.contains(QStringLiteral("config:digest")));
}

TEST(PrusaPrinterAdapter, ReachabilityReportsTheStateAsPolledThenAsTheCloudSeesIt) {
  AdapterRig rig(Auth::apiKey, PrusaAuthMode::apiKey);
  rig.printer.state = QStringLiteral("FINISHED");
  runTask(rig.adapter->connect());
  rig.adapter->client().markBedCleanAcknowledged();
  rig.events.clear();
  rig.printer.silent = true;
  for (int i = 0; i < 3; ++i) rig.poll();
  EXPECT_EQ(rig.events, (QStringList{QStringLiteral("state:offline:FINISHED"), QStringLiteral("state:offline:IDLE")}));

}

TEST(PrusaPrinterAdapter, GcodeIsHeldBackOnlyWhilePrintingPausedOrBusy) {
  AdapterRig rig(Auth::apiKey, PrusaAuthMode::apiKey);
  const struct {
    const char* state;
    bool sent;
  } cases[] = {{"PRINTING", false}, {"PAUSED", false}, {"BUSY", false}, {"ATTENTION", true}, {"IDLE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    rig.printer.state = QString::fromLatin1(c.state);
    rig.poll();
    rig.printer.files.clear();
    LogCapture log;
    runTask(rig.adapter->sendGcode(QStringLiteral("G28\n")));
    EXPECT_EQ(rig.printer.files.contains("halcy_cmd.gcode"), c.sent);
    if (c.sent) {
      EXPECT_EQ(rig.printer.files["halcy_cmd.gcode"].request.header("Print-After-Upload"), QByteArray("?1"));
    } else {
      EXPECT_EQ(log.messages(QStringLiteral("WARN")),
                QStringList{QStringLiteral("Prusa gcode command skipped during active job (%1)").arg(c.state)});
    }
  }
  // A jog obeys the same guard.
  rig.printer.state = QStringLiteral("PRINTING");
  rig.poll();
  rig.printer.files.clear();
  LogCapture log;
  runTask(rig.adapter->jogPrinter(Json{{"command", "home"}}));
  EXPECT_TRUE(rig.printer.files.isEmpty());
  EXPECT_EQ(log.count(QStringLiteral("Prusa gcode command skipped during active job (PRINTING)")), 1);
}

TEST(PrusaPrinterAdapter, PauseResumeAndStop) {
  AdapterRig rig(Auth::apiKey, PrusaAuthMode::apiKey);
  rig.printer.startJob();
  runTask(rig.adapter->connect());

  runTask(rig.adapter->pause(QStringLiteral("filament")));
  EXPECT_EQ(rig.printer.state, QStringLiteral("PAUSED"));
  ASSERT_TRUE(rig.printer.files.contains("halcy_cmd.gcode"));
  EXPECT_EQ(rig.printer.files["halcy_cmd.gcode"].body, QByteArray("M600\n"));
  EXPECT_EQ(rig.printer.files["halcy_cmd.gcode"].request.header("Print-After-Upload"), QByteArray("?0"));
  runTask(rig.adapter->resume());
  EXPECT_EQ(rig.printer.state, QStringLiteral("PRINTING"));
  rig.printer.files.clear();
  runTask(rig.adapter->pause(std::nullopt));
  EXPECT_TRUE(rig.printer.files.isEmpty());
  runTask(rig.adapter->cancel());
  EXPECT_EQ(rig.printer.state, QStringLiteral("STOPPED"));

  // No job: a warning naming the printer, nothing sent.
  rig.poll();
  LogCapture log;
  runTask(rig.adapter->pause(std::nullopt));
  runTask(rig.adapter->resume());
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("Prusa pause ignored — no active job on CZPX4720X004XK12345"),
                         QStringLiteral("Prusa resume ignored — no active job on CZPX4720X004XK12345")}));

  // A printer that cannot be asked: the command fails instead of passing for done.
  rig.printer.silent = true;
  EXPECT_FALSE(failureOf(rig.adapter->pause(std::nullopt)).isEmpty());
  EXPECT_FALSE(failureOf(rig.adapter->cancel()).isEmpty());
}

TEST(PrusaPrinterAdapter, BedCleanMakesTheCloudSeeIdle) {
  AdapterRig rig(Auth::apiKey, PrusaAuthMode::apiKey);
  rig.printer.startJob();
  runTask(rig.adapter->connect());
  rig.printer.finishJob();
  rig.poll();
  EXPECT_EQ(rig.adapter->runtimeState().halcyStatusCode, CloudStatus::clearPlate);

  rig.printer.clearsFinished.clear();  // the LCD needs a person
  LogCapture log;
  runTask(rig.adapter->handleCustomCommand(QStringLiteral("BED_CLEAN")));
  EXPECT_EQ(rig.adapter->runtimeState().halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("C"), rig.adapter->cloudStatusFigures(QStringLiteral("job")))["status"], 0);
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Prusa bedclean: cloud will report idle; LCD may still show FINISHED "
                                          "until OK / Set Ready is pressed on the printer")));

  const int before = static_cast<int>(rig.printer.requests.size());
  runTask(rig.adapter->handleCustomCommand(QStringLiteral("SOMETHING_ELSE")));
  EXPECT_EQ(rig.printer.requests.size(), before);
}

TEST(PrusaPrinterAdapter, CloudPrintTriesTheCandidatesInOrder) {
  AdapterRig rig(Auth::digest, PrusaAuthMode::digest);
  runTask(rig.adapter->connect());
  const QByteArray gcode = "; filament used [mm] = 1234.5\nG28\nG1 X10\n";
  JobFiles files(QStringLiteral("127.0.7.31"));
  files.files["/files/cube.gcode"] = gcode;
  files.files["/files/other.bgcode"] = gcode;
  QTemporaryDir jobs;

  LogCapture log;
  runTask(rig.adapter->startCloudPrint(Json{{"jobId", 77},
                                            {"jobName", "cube"},
                                            {"gcodeFile", json::str(files.url("/missing/a.gcode"))},
                                            {"gcode_file", json::str(files.url("/files/cube.gcode"))}},
                                       jobs.path()));
  EXPECT_EQ(rig.printer.state, QStringLiteral("PRINTING"));
  ASSERT_TRUE(rig.printer.files.contains("cube.gcode"));
  EXPECT_EQ(rig.printer.files["cube.gcode"].body, gcode);
  EXPECT_EQ(rig.adapter->gcodeInfo().fileSize(), gcode.size());
  const QStringList print = log.messages(QStringLiteral("PRINT"));
  EXPECT_TRUE(print.contains(QStringLiteral("PrusaLink print started jobId=77 via gcode_file")));
  EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] Print file received jobId=77 name=cube candidates=gcodeFile, gcode_file")));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            QStringList{QStringLiteral("Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile")});
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("127.0.7.31"))) << line.toStdString();

  EXPECT_EQ(failureOf(rig.adapter->startCloudPrint(Json{{"stlFile", "http://127.0.7.31/model.stl"}}, jobs.path())),
            QStringLiteral("Print message missing gcodeFile/gcode_file or stlFile/stl_file URL"));
  // The printer refuses while it prints: each candidate fails, the last reason is given.
  EXPECT_TRUE(failureOf(rig.adapter->startCloudPrint(
                            Json{{"gcodeFile", json::str(files.url("/files/cube.gcode"))},
                                 {"stlFile", json::str(files.url("/files/other.bgcode"))}},
                            jobs.path()))
                  .startsWith(QStringLiteral("All print file URLs failed (2 tried): PrusaLink upload failed (HTTP 409) "
                                             "— ")));
}

// The adapter can go while a poll is on the wire; the poll ends quietly.
TEST(PrusaPrinterAdapter, FreedWhileAPollIsInFlight) {
  auto rig = std::make_unique<AdapterRig>(Auth::apiKey, PrusaAuthMode::apiKey);
  runTask(rig->adapter->connect());
  rig->printer.intercept = [](const Request& r) -> std::optional<Reply> {
    if (r.path != "/api/v1/status") return std::nullopt;
    Reply slow = Reply::json(Json{{"printer", {{"state", "IDLE"}, {"temp_nozzle", 20.0}}}});
    slow.delayMs = 200;
    return slow;
  };
  runDetached(rig->adapter->client().pollOnce());
  spin(50ms);
  rig->adapter.reset();
  spin(300ms);
  rig->printer.intercept = nullptr;
  rig->adapter = nullptr;
  rig.reset();
}

TEST(PrusaPrinterAdapter, CreatedForPrusaPrintersWithTheFamilyAnswers) {
  auto config = std::make_shared<PrinterConfig>();
  config->type = PrinterType::prusa;
  config->ipAddress = printerAddress;
  const auto adapter = createAdapter(config, {});
  ASSERT_NE(dynamic_cast<PrusaPrinterAdapter*>(adapter.get()), nullptr);
  EXPECT_FALSE(adapter->servesLanCameraFeed() || adapter->reprobesCamera() || adapter->enablesTimelapseForCloudPrint());
  EXPECT_TRUE(adapter->cloudStatusWaitsForLan());
  EXPECT_TRUE(adapter->masksClearedPlateUpdateCode(CloudStatus::clearPlate));
  EXPECT_FALSE(adapter->masksClearedPlateUpdateCode(CloudStatus::error) || adapter->masksClearedPlateUpdateCode(CloudStatus::idle));
  EXPECT_EQ(adapter->finishedJobKey(), std::nullopt);
  // A make name the user chose stays; a saved model code follows the printer.
  EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("Prusa XL"), QStringLiteral("1.4.0")), ReportedModelRule::ignore);
  EXPECT_EQ(adapter->reportedModelRule(QStringLiteral("1.3.5"), QStringLiteral("1.4.0")), ReportedModelRule::adopt);
  // No camera frame is fetched until the printer reports a camera.
  EXPECT_FALSE(adapter->cameraAvailable());
}
