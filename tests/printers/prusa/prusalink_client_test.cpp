#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "printers/prusa/prusalink_client.h"
#include "support/fake_prusalink.h"
#include "support/test_support.h"

using fake_prusalink::Auth;
using fake_prusalink::FakePrusaLink;
using fake_prusalink::Options;
using fake_prusalink::Reply;
using fake_prusalink::Request;

namespace {

const QString tag = QStringLiteral("SN-LABEL");

PrusaLinkClientTimings clientTimings() {
  PrusaLinkClientTimings t;
  t.pollInterval = std::chrono::hours(1);  // tests poll by hand unless they say otherwise
  t.requestTimeout = 1s;
  t.jobActionSettle = 10ms;
  t.scriptSettle = 10ms;
  return t;
}

Options onAddress(const char* address, Options o = {}) {
  o.address = QHostAddress(QString::fromLatin1(address));
  return o;
}

// A client against a fake printer, recording what it reports.
struct Rig {
  FakePrusaLink printer;
  QStringList reports;  // "connected:<bool>" and "snapshot:<state>", in order
  int modeReports = 0;
  std::unique_ptr<PrusaLinkClient> client;

  explicit Rig(Options o = onAddress("127.0.7.10"), std::optional<PrusaAuthMode> mode = PrusaAuthMode::apiKey,
               PrusaLinkClientTimings timings = clientTimings())
      : printer(o) {
    const QByteArray secret = o.auth == Auth::digest ? o.password : o.apiKey;
    PrusaLinkClientCallbacks callbacks;
    callbacks.logLabel = [] { return std::optional<QString>(tag); };
    callbacks.onAuthModeResolved = [this](PrusaAuthMode) -> QCoro::Task<> {
      ++modeReports;
      co_return;
    };
    callbacks.onConnectionChanged = [this](bool up) { reports << (up ? QStringLiteral("connected:true") : QStringLiteral("connected:false")); };
    callbacks.onSnapshot = [this](const PrusaPrinterSnapshot& s) { reports << QStringLiteral("snapshot:") + s.printerState; };
    client = std::make_unique<PrusaLinkClient>(
        PrusaLinkCredentials{QString::fromUtf8(secret), QString::fromUtf8(o.user), mode}, printer.host(), callbacks,
        timings);
  }
  ~Rig() {
    client->disconnect();
    client.reset();
  }

  void poll() { runTask(client->pollOnce()); }
  PrusaPrinterSnapshot snapshot() const { return client->lastSnapshot().value(); }
};

}  // namespace

TEST(PrusaLinkClient, FetchInfoReadsIdentityAndNamesEachRefusal) {
  {
    Rig rig(onAddress("127.0.7.10"), std::nullopt);
    rig.printer.info = Json{{"serial", "SN1"}, {"hostname", "mk4"}, {"printer_type", "1.4.0"}, {"firmware", "6.0.0"}};
    rig.printer.version = Json{{"firmware", "6.1.3"}};
    const PrusaLinkInfo info = runTask(rig.client->fetchInfo());
    EXPECT_EQ(info, (PrusaLinkInfo{QStringLiteral("SN1"), QStringLiteral("mk4"), QStringLiteral("1.4.0"),
                                   QStringLiteral("6.1.3")}));
    // The mode was resolved once and reported once.
    EXPECT_EQ(rig.client->credentials().mode, PrusaAuthMode::apiKey);
    EXPECT_EQ(rig.modeReports, 1);
    runTask(rig.client->fetchInfo());
    EXPECT_EQ(rig.modeReports, 1);

    // The firmware falls back to info when the version document is missing.
    rig.printer.version = Json();
    rig.printer.info = Json{{"serial", "SN1"}, {"printer_type", "odd model"}, {"firmware", "6.0.0"}};
    EXPECT_EQ(runTask(rig.client->fetchInfo()),
              (PrusaLinkInfo{QStringLiteral("SN1"), std::nullopt, QStringLiteral("odd model"), QStringLiteral("6.0.0")}));
  }
  const struct {
    const char* name;
    Reply info;
    const char* failure;
  } refusals[] = {
      {"401", Reply{401, {}, {}, false}, "PrusaLink rejected the credential (HTTP 401)"},
      {"403", Reply{403, {}, {}, false}, "PrusaLink rejected the credential (HTTP 403)"},
      {"500", Reply{500, {}, {}, false}, "PrusaLink info failed (HTTP 500)"},
      {"no serial", Reply::json(Json{{"printer_type", "1.4.0"}}), "PrusaLink info did not include a serial number"},
      {"not an object", Reply::json(Json::array()), "PrusaLink answer is not a JSON object"},
  };
  Rig rig;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const Reply info = c.info;
    rig.printer.intercept = [info](const Request& r) -> std::optional<Reply> {
      if (r.path == "/api/v1/info") return info;
      return std::nullopt;
    };
    EXPECT_EQ(failureOf(rig.client->fetchInfo()), QString::fromUtf8(c.failure));
  }
  // The info without a serial is kept all the same.
  ASSERT_TRUE(rig.client->info());
  EXPECT_EQ(rig.client->info()->printerType, QStringLiteral("1.4.0"));
}

TEST(PrusaLinkClient, PollBuildsTheSnapshotFromStatusAndTheLegacyPrinter) {
  Rig rig;
  rig.printer.startJob();
  rig.printer.job["progress"] = "42.5";   // numbers may come as text
  rig.printer.job["time_printing"] = 12.5;  // not an integer
  rig.printer.job["time_remaining"] = 600;
  rig.printer.targetNozzle = 215.0;
  rig.poll();
  PrusaPrinterSnapshot s = rig.snapshot();
  EXPECT_EQ(s.printerState, QStringLiteral("PRINTING"));
  EXPECT_EQ(s.nozzleTemp, 24.5);
  EXPECT_EQ(s.nozzleTarget, 215.0);
  EXPECT_EQ(s.progress, 42.5);
  EXPECT_EQ(s.printSeconds, std::nullopt);
  EXPECT_EQ(s.timeRemaining, 600);
  EXPECT_EQ(s.jobId, 100);
  EXPECT_EQ(s.jobState, QStringLiteral("PRINTING"));
  EXPECT_EQ(rig.client->currentJobId(), 100);
  EXPECT_EQ(rig.printer.count("GET", "/api/printer"), 0);  // the v1 object had temperatures

  // Without temperatures the legacy document is read on every poll, and its link state
  // overrides the v1 state.
  rig.printer.legacyTemperatures = true;
  rig.printer.tempNozzle = 200.0;
  rig.printer.intercept = [&rig](const Request& r) -> std::optional<Reply> {
    if (r.path != "/api/v1/status") return std::nullopt;
    Json doc = rig.printer.statusDocument();
    doc["printer"]["state"] = "BUSY";
    doc["printer"]["status_printer"] = {{"message", "Heating"}};
    return Reply::json(doc);
  };
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.printer.count("GET", "/api/printer"), 2);
  s = rig.snapshot();
  EXPECT_EQ(s.printerState, QStringLiteral("PRINTING"));
  EXPECT_EQ(s.nozzleTemp, 200.0);
  EXPECT_EQ(s.statusMessage, QStringLiteral("Heating"));

  // No state at all reads as IDLE; a blank camera id is no camera.
  rig.printer.intercept = [](const Request& r) -> std::optional<Reply> {
    if (r.path == "/api/v1/status") {
      return Reply::json(Json{{"printer", {{"state", ""}, {"temp_nozzle", 20}}}, {"camera", {{"id", "  "}}}});
    }
    return std::nullopt;
  };
  rig.poll();
  EXPECT_EQ(rig.snapshot().printerState, QStringLiteral("IDLE"));
  EXPECT_EQ(rig.snapshot().nozzleTemp, 20.0);
  EXPECT_FALSE(rig.client->cameraReported());
  EXPECT_TRUE(PrusaLinkClient::statusJsonHasCamera(Json{{"camera", {{"id", "cam-1"}}}}));
}

TEST(PrusaLinkClient, FinishedJobValuesAreKeptUntilThePrinterLeavesFinished) {
  Rig rig;
  rig.printer.startJob();
  rig.printer.setProgress(100.0, 3600);
  rig.poll();
  rig.printer.finishJob();
  rig.poll();
  PrusaPrinterSnapshot s = rig.snapshot();
  EXPECT_EQ(s.printerState, QStringLiteral("FINISHED"));
  EXPECT_EQ(s.progress, 100.0);
  EXPECT_EQ(s.printSeconds, 3600);
  EXPECT_EQ(s.jobId, 100);

  // The operator cleared the bed: the cloud sees idle while the screen still says FINISHED.
  LogCapture log;
  rig.client->markBedCleanAcknowledged();
  rig.poll();
  EXPECT_EQ(rig.snapshot().printerState, QStringLiteral("FINISHED"));
  EXPECT_EQ(rig.client->effectiveSnapshot()->printerState, QStringLiteral("IDLE"));
  EXPECT_EQ(rig.client->cloudStatusFigures({}, std::nullopt).status, CloudStatus::idle);
  EXPECT_EQ(rig.snapshot().jobId, std::nullopt);  // forgotten with the acknowledgement
  ASSERT_EQ(log.messages(QStringLiteral("EVENT")).size(), 1);
  EXPECT_TRUE(log.messages(QStringLiteral("EVENT")).first().endsWith(QStringLiteral(" [cloud idle after bedclean]")));

  rig.printer.state = QStringLiteral("IDLE");
  rig.poll();
  rig.printer.state = QStringLiteral("FINISHED");
  rig.poll();  // the acknowledgement ended with the first poll that was not finished
  EXPECT_EQ(rig.client->effectiveSnapshot()->printerState, QStringLiteral("FINISHED"));
}

TEST(PrusaLinkClient, ThreeFailedPollsInARowLoseTheLanOnce) {
  Rig rig;
  rig.poll();
  EXPECT_EQ(rig.reports, (QStringList{QStringLiteral("connected:true"), QStringLiteral("snapshot:IDLE")}));
  rig.reports.clear();

  LogCapture log;
  bool fail = true;
  rig.printer.intercept = [&fail](const Request& r) -> std::optional<Reply> {
    if (fail && r.path == "/api/v1/status") return Reply{500, {}, {}, false};
    return std::nullopt;
  };
  rig.poll();
  rig.poll();
  fail = false;
  rig.poll();  // two failures and a success: never lost
  EXPECT_EQ(rig.reports, QStringList{QStringLiteral("snapshot:IDLE")});
  rig.reports.clear();
  fail = true;
  for (int i = 0; i < 5; ++i) rig.poll();
  EXPECT_EQ(rig.reports, (QStringList{QStringLiteral("connected:false"), QStringLiteral("snapshot:IDLE")}));
  // Told once per run of failures, every failure in the debug log; the loss once.
  EXPECT_EQ(log.count(QStringLiteral("[WARN] PrusaLink status HTTP 500 for SN-LABEL")), 2);
  EXPECT_EQ(log.count(QStringLiteral("[DEBUG] PrusaLink status HTTP 500 for SN-LABEL")), 5);
  EXPECT_EQ(log.count(QStringLiteral("[WARN] PrusaLink SN-LABEL offline — 3 polls in a row failed")), 1);
  EXPECT_EQ(log.count(QStringLiteral("[INFO] PrusaLink SN-LABEL answers again after 2 failed polls")), 1);

  fail = false;
  rig.poll();
  rig.printer.silent = true;
  LogCapture silence;
  rig.poll();
  EXPECT_EQ(silence.messages(QStringLiteral("WARN")),
            QStringList{QStringLiteral("Prusa poll error for SN-LABEL: PrusaLink request to 127.0.7.10/api/v1/status "
                                       "timed out")});
  rig.printer.silent = false;
  rig.reports.clear();
  rig.poll();
  EXPECT_EQ(rig.reports, QStringList{QStringLiteral("snapshot:IDLE")});
}

// A redirect or a document cut short is no status: a failed poll like silence, the
// first of a run told, the printer lost after three.
TEST(PrusaLinkClient, RedirectsAndBrokenAnswersAreFailedPolls) {
  const struct {
    const char* name;
    Reply status;
    QString told;
  } cases[] = {
      {"redirect to itself", Reply{302, {}, {{"Location", "http://127.0.7.10/api/v1/status"}}, false},
       QStringLiteral("PrusaLink status HTTP 302 for SN-LABEL")},
      {"JSON cut short", Reply{200, R"({"printer": {"state": )", {}, false},
       QStringLiteral("Prusa poll error for SN-LABEL: PrusaLink answer is not valid JSON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.poll();
    rig.reports.clear();
    LogCapture log;
    const Reply status = c.status;
    rig.printer.intercept = [status](const Request& r) -> std::optional<Reply> {
      if (r.path == "/api/v1/status") return status;
      return std::nullopt;
    };
    for (int i = 0; i < 4; ++i) rig.poll();
    EXPECT_EQ(rig.reports, (QStringList{QStringLiteral("connected:false"), QStringLiteral("snapshot:IDLE")}));
    EXPECT_EQ(log.messages(QStringLiteral("WARN")),
              (QStringList{c.told, QStringLiteral("PrusaLink SN-LABEL offline — 3 polls in a row failed")}));
  }
}

// A slow printer never has two polls at once, so an older answer cannot replace a newer
// snapshot; a poll asked for meanwhile runs after the one under way.
TEST(PrusaLinkClient, PollsNeverOverlap) {
  PrusaLinkClientTimings timings = clientTimings();
  timings.pollInterval = 30ms;
  Rig rig(onAddress("127.0.7.10"), PrusaAuthMode::apiKey, timings);
  int answered = 0;
  rig.printer.intercept = [&rig, &answered](const Request& r) -> std::optional<Reply> {
    if (r.path != "/api/v1/status") return std::nullopt;
    Reply reply = Reply::json(rig.printer.statusDocument());
    reply.delayMs = 150;
    ++answered;
    return reply;
  };
  runTask(rig.client->startPolling());
  runTask(rig.client->pollOnce());
  spin(600ms);
  rig.client->disconnect();
  EXPECT_EQ(rig.printer.mostOpenAtOnce(), 1);
  EXPECT_GE(answered, 3);
  EXPECT_LE(answered, 6);  // ticks during a poll were skipped
}

TEST(PrusaLinkClient, StatusLineOnTheFirstPollEverySixthAndOnChange) {
  Rig rig;
  LogCapture log;
  rig.poll();
  rig.printer.startJob();
  rig.printer.setProgress(12.34, 60);
  rig.poll();
  rig.poll();  // unchanged: no line
  for (int i = 0; i < 3; ++i) rig.poll();  // the 6th poll is forced
  EXPECT_EQ(log.messages(QStringLiteral("EVENT")),
            (QStringList{
                QStringLiteral("SN-LABEL Prusa LAN: printer.state=IDLE job.state=— job.id=— progress=— "
                               "status_printer=— → Halcy code=0 (Idle)"),
                QStringLiteral("SN-LABEL Prusa LAN: printer.state=PRINTING job.state=PRINTING job.id=100 "
                               "progress=12.3% status_printer=— → Halcy code=3 (Job Printing)"),
                QStringLiteral("SN-LABEL Prusa LAN (snapshot): printer.state=PRINTING job.state=PRINTING job.id=100 "
                               "progress=12.3% status_printer=— → Halcy code=3 (Job Printing)"),
            }));
  EXPECT_EQ(log.count(QStringLiteral("[DEBUG] SN-LABEL Prusa /api/v1/status: printer={")), 3);
}

TEST(PrusaLinkClient, CameraPresenceFromStatusOrTheCameraList) {
  Rig rig;
  LogCapture log;
  EXPECT_FALSE(runTask(rig.client->probeCameraAvailable()));
  rig.printer.cameras = Json::array({{{"camera_id", "c1"}}});
  EXPECT_TRUE(runTask(rig.client->probeCameraAvailable()));
  rig.printer.cameras = Json::array();
  rig.printer.statusCamera = Json{{"id", "c1"}};
  rig.poll();
  EXPECT_TRUE(runTask(rig.client->probeCameraAvailable()));
  EXPECT_EQ(log.messages(QStringLiteral("INFO")),
            (QStringList{QStringLiteral("SN-LABEL: no PrusaLink camera (Halcy hello camOff=1)"),
                         QStringLiteral("SN-LABEL: PrusaLink camera detected (1) (Halcy hello camOff=0)"),
                         QStringLiteral("SN-LABEL: PrusaLink camera present (Halcy hello camOff=0)")}));
}

// ---------------------------------------------------------------------------------------
// Job and file operations

TEST(PrusaLinkClient, JobIdsAndJobCommands) {
  Rig rig;
  rig.printer.startJob();
  rig.poll();
  rig.printer.requests.clear();
  EXPECT_EQ(runTask(rig.client->resolveJobId()), 100);
  EXPECT_TRUE(rig.printer.requests.isEmpty());  // known: nothing asked

  runTask(rig.client->pauseJob(100));
  EXPECT_EQ(rig.printer.state, QStringLiteral("PAUSED"));
  runTask(rig.client->resumeJob(100));
  EXPECT_EQ(rig.printer.state, QStringLiteral("PRINTING"));
  EXPECT_EQ(failureOf(rig.client->continueJob(100)), QStringLiteral("PrusaLink continue job 100 failed (HTTP 409)"));
  EXPECT_EQ(failureOf(rig.client->pauseJob(7)), QStringLiteral("PrusaLink pause job 7 failed (HTTP 404)"));
  runTask(rig.client->stop());
  EXPECT_EQ(rig.printer.state, QStringLiteral("STOPPED"));
  EXPECT_EQ(rig.printer.paths().mid(rig.printer.paths().size() - 2),
            (QList<QByteArray>{"GET /api/v1/job", "DELETE /api/v1/job/100"}));

  // No job now: a fresh lookup answers 204 and the last poll's id (none) stands.
  rig.poll();
  EXPECT_EQ(runTask(rig.client->resolveJobId(true)), std::nullopt);
  rig.printer.requests.clear();
  runTask(rig.client->stop());
  EXPECT_EQ(rig.printer.paths(), QList<QByteArray>{"GET /api/v1/job"});

  // A printer that cannot be asked: the lookup never raises, but a stop does.
  rig.printer.silent = true;
  LogCapture log;
  EXPECT_EQ(runTask(rig.client->resolveJobId(true)), std::nullopt);
  EXPECT_EQ(log.count(QStringLiteral("[WARN] PrusaLink job lookup failed for SN-LABEL: ")), 1);
  EXPECT_TRUE(failureOf(rig.client->stop()).startsWith(QStringLiteral("PrusaLink job lookup failed: ")));
}

TEST(PrusaLinkClient, GcodeTextUploads) {
  Rig rig;
  runTask(rig.client->uploadGcodeCommands(QStringLiteral("M600\n"), false));
  runTask(rig.client->uploadGcodeCommands(QStringLiteral("G28 ; é\n"), false));  // overwrites
  ASSERT_EQ(rig.printer.countPrefix("PUT", "/api/v1/files/usb/halcy_cmd.gcode"), 2);
  const Request& put = rig.printer.requests.last();
  EXPECT_EQ(put.body, QStringLiteral("G28 ; é\n").toUtf8());
  EXPECT_EQ(put.header("Content-Type"), QByteArray("text/x.gcode"));
  EXPECT_EQ(put.header("Print-After-Upload"), QByteArray("?0"));
  EXPECT_EQ(put.header("Overwrite"), QByteArray("?1"));
  QList<QByteArray> ours;
  for (const QByteArray& name : put.headerNames()) {
    if (name == "content-type" || name == "print-after-upload" || name == "overwrite") ours << name;
  }
  EXPECT_EQ(ours, (QList<QByteArray>{"content-type", "print-after-upload", "overwrite"}));

  rig.printer.uploadStatuses = {507};
  EXPECT_EQ(failureOf(rig.client->uploadGcodeCommands(QStringLiteral("G28\n"), true)),
            QStringLiteral("PrusaLink gcode upload failed (HTTP 507)"));

  // The mode is never resolved here.
  Rig unresolved(onAddress("127.0.7.11"), std::nullopt);
  EXPECT_EQ(failureOf(unresolved.client->uploadGcodeCommands(QStringLiteral("G28\n"), true)),
            QStringLiteral("PrusaLink auth mode not resolved for SN-LABEL"));
  EXPECT_TRUE(unresolved.printer.requests.isEmpty());
}

TEST(PrusaLinkClient, PrintUploadRetriesOnceAfterA500WithPollingPaused) {
  Options o = onAddress("127.0.7.10");
  o.auth = Auth::digest;
  Rig rig(o, PrusaAuthMode::digest);
  QTemporaryDir dir;
  const QByteArray content = QByteArray("G28\n").repeated(5000);
  const QString file = writeFile(dir, QStringLiteral("local.gcode"), content);
  rig.poll();

  LogCapture log;
  rig.printer.uploadStatuses = {500, 201};
  bool polledDuringUpload = false;
  rig.printer.intercept = [&](const Request& r) -> std::optional<Reply> {
    if (r.method == "PUT" && r.path.startsWith("/api/v1/files/")) {
      // A poll asked for while the upload runs returns at once.
      const auto before = rig.printer.requests.size();
      runTask(rig.client->pollOnce());
      polledDuringUpload = polledDuringUpload || rig.printer.requests.size() != before;
    }
    return std::nullopt;
  };
  runTask(rig.client->uploadAndPrint(QStringLiteral("text/x.gcode"), file, QStringLiteral("cube.gcode")));
  EXPECT_FALSE(polledDuringUpload);
  EXPECT_EQ(rig.printer.countPrefix("PUT", "/api/v1/files/usb/cube.gcode"), 2);
  EXPECT_EQ(rig.printer.count("DELETE", "/api/v1/files/usb/cube.gcode"), 1);
  const auto& stored = rig.printer.files["cube.gcode"];
  EXPECT_EQ(stored.size, content.size());
  EXPECT_EQ(stored.request.header("Content-Length"), QByteArray::number(content.size()));
  EXPECT_EQ(stored.request.header("Print-After-Upload"), QByteArray("?1"));
  EXPECT_EQ(rig.printer.state, QStringLiteral("PRINTING"));
  EXPECT_EQ(log.messages(QStringLiteral("PRINT")),
            (QStringList{QStringLiteral("SN-LABEL: PUT /api/v1/files/usb/cube.gcode (20000 bytes)"),
                         QStringLiteral("SN-LABEL: upload rejected (HTTP 500) — deleting any existing cube.gcode and "
                                        "retrying"),
                         QStringLiteral("SN-LABEL: upload accepted by PrusaLink")}));

  // Polling runs again after the upload.
  rig.printer.requests.clear();
  rig.poll();
  EXPECT_EQ(rig.printer.count("GET", "/api/v1/status"), 1);

  // Refused twice: the second answer's body names the reason; no third try.
  rig.printer.state = QStringLiteral("IDLE");
  rig.printer.uploadStatuses = {500, 500};
  rig.printer.requests.clear();
  EXPECT_EQ(failureOf(rig.client->uploadAndPrint(QStringLiteral("text/x.gcode"), file, QStringLiteral("cube.gcode"))),
            QStringLiteral("PrusaLink upload failed (HTTP 500) — {\"title\":\"Upload failed\"}"));
  EXPECT_EQ(rig.printer.countPrefix("PUT", "/api/v1/files/"), 2);
}

TEST(PrusaLinkClient, DismissingTheFinishedScreen) {
  {
    Rig rig;  // not finished: one poll, nothing else
    EXPECT_TRUE(runTask(rig.client->dismissFinishedScreen()));
    EXPECT_EQ(rig.printer.paths(), QList<QByteArray>{"GET /api/v1/status"});
  }
  {
    Rig rig;  // "continue" clears it
    rig.printer.startJob();
    rig.poll();
    rig.printer.finishJob();
    LogCapture log;
    EXPECT_TRUE(runTask(rig.client->dismissFinishedScreen()));
    EXPECT_EQ(rig.printer.state, QStringLiteral("IDLE"));
    EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] SN-LABEL: FINISHED cleared via job continue")));
    EXPECT_EQ(rig.printer.countPrefix("PUT", "/api/v1/files/"), 0);
  }
  {
    Rig rig;  // no job id: straight to the scripts; the first clears it
    rig.printer.state = QStringLiteral("FINISHED");
    rig.printer.clearsFinished = {QStringLiteral("script")};
    LogCapture log;
    EXPECT_TRUE(runTask(rig.client->dismissFinishedScreen()));
    EXPECT_EQ(rig.printer.countPrefix("PUT", "/api/v1/job/"), 0);
    EXPECT_EQ(rig.printer.files["halcy_bedclean.gcode"].body, QByteArray("M1200 ; Halcy bridge set ready\n"));
    EXPECT_TRUE(log.contains(QStringLiteral("[PRINT] SN-LABEL: dismissing FINISHED (job.id=—)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] SN-LABEL: FINISHED cleared via gcode")));
  }
  {
    Rig rig;  // stays finished: two job actions, three scripts, then no
    rig.printer.startJob();
    rig.poll();
    rig.printer.finishJob();
    rig.printer.clearsFinished.clear();
    rig.printer.uploadStatuses = {201, 500, 201};
    LogCapture log;
    EXPECT_FALSE(runTask(rig.client->dismissFinishedScreen()));
    EXPECT_EQ(rig.printer.count("PUT", "/api/v1/job/100/continue"), 1);
    EXPECT_EQ(rig.printer.count("DELETE", "/api/v1/job/100"), 1);
    EXPECT_EQ(rig.printer.count("PUT", "/api/v1/files/usb/halcy_bedclean.gcode"), 3);
    EXPECT_EQ(log.count(QStringLiteral("[WARN] SN-LABEL: bedclean gcode failed: PrusaLink gcode upload failed (HTTP "
                                       "500)")),
              1);
    EXPECT_EQ(log.messages(QStringLiteral("WARN")).last(),
              QStringLiteral("SN-LABEL: printer still FINISHED — press OK / Set Ready on the printer LCD"));
    // Each step that went through was followed by one poll.
    EXPECT_EQ(rig.printer.count("GET", "/api/v1/status"), 2 + 2 + 2);
  }
}
