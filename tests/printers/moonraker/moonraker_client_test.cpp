#include <gtest/gtest.h>

#include "core/logger.h"
#include "printers/moonraker/moonraker_client.h"
#include "support/camera_peers.h"
#include "support/fake_moonraker.h"
#include "support/hostile_http.h"
#include "support/test_support.h"

namespace {

const QString kHost = QStringLiteral("127.0.6.1");

MoonrakerClient::Timings fast() {
  MoonrakerClient::Timings t;
  t.poll = 30ms;
  t.request = 400ms;
  t.filamentList = 400ms;
  t.gcode = 600ms;
  t.printCommand = 600ms;
  t.upload = 3s;
  t.frame = 600ms;
  return t;
}

// A client on the fake printer, recording what it reports.
struct Rig {
  FakeMoonraker printer{kHost};
  ManualClock clock;
  QList<MoonrakerSnapshot> snapshots;
  QList<bool> reachability;
  QStringList firmware;
  std::unique_ptr<MoonrakerClient> client;

  Rig() { EXPECT_TRUE(printer.listening()) << printer.errorString().toStdString(); }
  ~Rig() {
    if (client) client->disconnect();
    client.reset();
    spin(20ms);  // let aborted requests and detached work end
  }

  MoonrakerClient& make(const QString& key = {}, MoonrakerClient::Timings timings = fast()) {
    MoonrakerClient::Callbacks callbacks;
    callbacks.label = [] { return QStringLiteral("SN-TEST"); };
    callbacks.onSnapshot = [this](const MoonrakerSnapshot& s) { snapshots << s; };
    callbacks.onReachableChanged = [this](bool up) { reachability << up; };
    callbacks.onFirmware = [this](const QString& v) { firmware << v; };
    client = std::make_unique<MoonrakerClient>(kHost, key, callbacks, timings, clock);
    return *client;
  }
  bool connect() { return runTask(client->connect()); }
  // Waits until the client has polled `n` more times.
  bool polls(int n) {
    const int target = printer.countOf("/printer/objects/query") + n;
    return waitUntil([&] { return printer.countOf("/printer/objects/query") >= target; }, 5s);
  }
  QString effectiveState() const {
    const auto s = client->effectiveSnapshot();
    return s ? s->printState : QStringLiteral("none");
  }
};

}  // namespace

TEST(MoonrakerClient, ChamberAndExtruderObjects) {
  const struct {
    QStringList names;
    std::optional<QString> chamber;
  } cases[] = {
      {{QStringLiteral("heater_generic chamber_heater"), QStringLiteral("temperature_sensor chamber_temp")},
       QStringLiteral("temperature_sensor chamber_temp")},  // the exact list wins
      {{QStringLiteral("temperature_sensor Chamber")}, QStringLiteral("temperature_sensor Chamber")},
      {{QStringLiteral("temperature_sensor chamber_x"), QStringLiteral("heater_generic hot_chamber")},
       QStringLiteral("heater_generic hot_chamber")},  // heaters are scanned first
      {{QStringLiteral("chamber"), QStringLiteral("temperature_sensor mcu")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MoonrakerClient::chamberObjectFrom(c.names), c.chamber) << c.names.join(',').toStdString();

  Rig rig;
  rig.printer.objects << QStringLiteral("extruder10") << QStringLiteral("extruder1") << QStringLiteral("extruder0")
                      << QStringLiteral("extruder_stepper belt") << QStringLiteral("temperature_sensor Chamber");
  rig.make();
  EXPECT_TRUE(rig.connect());
  EXPECT_EQ(rig.client->extraExtruders(), (QStringList{QStringLiteral("extruder1"), QStringLiteral("extruder10")}));
  EXPECT_EQ(rig.printer.lastQuery(),
            "webhooks&print_stats&virtual_sdcard=progress,file_size,is_active&display_status=progress&"
            "extruder=temperature,target&toolhead=extruder&extruder1=temperature,target&extruder10=temperature,target&"
            "heater_bed=temperature,target&temperature_sensor%20Chamber=temperature,target");
}

TEST(MoonrakerClient, QidiBoxPrinterPollsItsBoxAndFilamentList) {
  Rig rig;
  rig.printer.makeQidiWithBox(1, {0, 2});
  rig.printer.setBoxSlot(2, 2, 2, true);
  rig.make();
  LogCapture log;
  EXPECT_TRUE(rig.connect());
  EXPECT_EQ(rig.printer.lastQuery(),
            "webhooks&print_stats&virtual_sdcard=progress,file_size,is_active&display_status=progress&"
            "extruder=temperature,target&toolhead=extruder&heater_bed=temperature,target&"
            "heater_generic%20chamber=temperature,target&save_variables&box_stepper%20slot0=runout_button&"
            "box_stepper%20slot1=runout_button&box_stepper%20slot2=runout_button&box_stepper%20slot3=runout_button");
  ASSERT_TRUE(rig.polls(2));
  ASSERT_TRUE(waitUntil([&] { return rig.client->qidiBox() && rig.client->qidiBox()->filamentSlots[0].trayType(); }));
  const QidiBox box = *rig.client->qidiBox();
  EXPECT_TRUE(box.enabled);
  EXPECT_EQ(box.filamentSlots,
            (QList<FilamentSlot>{FilamentSlot(0, true, QStringLiteral("PLA"), QStringLiteral("#FF0000")),
                                 FilamentSlot(1, false, QStringLiteral("PLA"), QStringLiteral("#FF0000")),
                                 FilamentSlot(2, true, QStringLiteral("PETG"), QStringLiteral("#00FF00")),
                                 FilamentSlot(3, false, QStringLiteral("PLA"), QStringLiteral("#FF0000"))}));
  EXPECT_EQ(rig.printer.countOf("/server/files/config/officiall_filas_list.cfg"), 1);
  EXPECT_EQ(rig.printer.countOf("/printer/objects/list"), 1);
  EXPECT_EQ(rig.snapshots.last().chamberTemp, 35.0);
  ASSERT_TRUE(waitUntil([&] { return !rig.firmware.isEmpty(); }));
  EXPECT_EQ(rig.firmware, QStringList{QStringLiteral("v0.12.0-1")});
  EXPECT_TRUE(log.contains(QStringLiteral("Moonraker SN-TEST QIDI Box with 4 slots")));
  EXPECT_TRUE(log.contains(QStringLiteral("Moonraker SN-TEST chamber via \"heater_generic chamber\"")));
}

TEST(MoonrakerClient, FilamentListMissingIsNotAskedAgain) {
  Rig rig;
  rig.printer.makeQidiWithBox(1, {0});
  rig.printer.filamentList.reset();
  rig.make();
  rig.connect();
  ASSERT_TRUE(rig.polls(4));
  EXPECT_EQ(rig.printer.countOf("/server/files/config/officiall_filas_list.cfg"), 1);
  ASSERT_TRUE(rig.client->qidiBox());
  EXPECT_EQ(rig.client->qidiBox()->filamentSlots[0].trayType(), std::nullopt);
}

TEST(MoonrakerClient, SnapmakerU1ToolsAreQueried) {
  Rig rig;
  rig.printer.makeSnapmakerU1({true, true, false, false}, {"PLA", "PETG", "NONE", ""},
                              {"FF0000FF", "00FF00FF", "", ""});
  rig.make();
  rig.connect();
  EXPECT_TRUE(rig.client->isU1());
  EXPECT_TRUE(rig.printer.lastQuery().endsWith(
      "heater_bed=temperature,target&print_task_config=filament_type,filament_color_rgba,filament_exist"));
  ASSERT_TRUE(rig.client->u1Tools());
  EXPECT_EQ(rig.client->u1Tools()->size(), 4);
  EXPECT_EQ(rig.client->u1Tools()->at(1), FilamentSlot(1, true, QStringLiteral("PETG"), QStringLiteral("#00FF00")));
}

TEST(MoonrakerClient, WatchedJobStaysCompleteUntilAcknowledged) {
  Rig rig;
  rig.printer.metadata[QStringLiteral("part.gcode")] = {{"estimated_time", 3600.4}};
  rig.make();
  rig.connect();
  rig.printer.startPrint(QStringLiteral("part.gcode"));
  rig.printer.advance(10, 0.1, 60);
  ASSERT_TRUE(rig.polls(2));
  EXPECT_EQ(rig.effectiveState(), QStringLiteral("printing"));
  EXPECT_EQ(rig.snapshots.last().estimatedSeconds, 3600);
  rig.printer.finish();
  ASSERT_TRUE(rig.polls(2));
  EXPECT_EQ(rig.effectiveState(), QStringLiteral("complete"));
  EXPECT_EQ(rig.printer.countOf("/server/history/list"), 0);  // watched: no history needed
  rig.client->markCompletionAcknowledged();
  EXPECT_EQ(rig.effectiveState(), QStringLiteral("standby"));
  EXPECT_EQ(rig.client->lastSnapshot()->printState, QStringLiteral("complete"));
  EXPECT_EQ(rig.printer.countOf("/server/files/metadata"), 1);  // cached per file
}

TEST(MoonrakerClient, UnwitnessedFinishAsksTheHistory) {
  const double now = 1750000000;  // the rig clock's start
  const struct {
    const char* what;
    Json jobs;
    const char* shown;
    const char* verdict;
  } cases[] = {
      {"ended 13 hours ago", Json::array({{{"end_time", now - 13 * 3600}}}), "standby", "stale"},
      {"ended 2 hours ago", Json::array({{{"end_time", now - 2 * 3600}}}), "complete", "awaiting operator"},
      {"no jobs", Json::array(), "standby", "stale"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.printer.startPrint(QStringLiteral("old.gcode"));
    rig.printer.finish();
    rig.printer.historyJobs = c.jobs;
    rig.make();
    LogCapture log;
    rig.connect();
    ASSERT_TRUE(waitUntil([&] { return rig.client->awaitingOperator().has_value(); })) << c.what;
    EXPECT_EQ(rig.effectiveState(), QString::fromLatin1(c.shown)) << c.what;
    EXPECT_EQ(rig.printer.requestsTo("/server/history/list").value(0).query, "limit=1&order=desc");
    EXPECT_EQ(log.messages(QStringLiteral("INFO")).filter(QStringLiteral("unwitnessed complete treated as ")).size(), 1)
        << c.what;
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.verdict))) << c.what;
  }

  // While the probe runs the job shows as standby; its end reports the snapshot again.
  Rig rig;
  rig.printer.startPrint(QStringLiteral("old.gcode"));
  rig.printer.finish();
  rig.printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/server/history/list") return FakeMoonraker::Reply{0, {}, {}, true};
    return std::nullopt;
  };
  auto timings = fast();
  timings.poll = 10s;  // one poll only
  rig.make({}, timings);
  rig.connect();
  EXPECT_EQ(rig.effectiveState(), QStringLiteral("standby"));
  EXPECT_EQ(rig.snapshots.size(), 1);
  ASSERT_TRUE(waitUntil([&] { return rig.snapshots.size() == 2; }));
  EXPECT_EQ(rig.snapshots[1], rig.snapshots[0]);
  EXPECT_EQ(rig.client->awaitingOperator(), false);  // a failed probe counts as stale
  EXPECT_EQ(rig.effectiveState(), QStringLiteral("standby"));

  const auto at = Clock::TimePoint(std::chrono::seconds(1750000000));
  EXPECT_FALSE(MoonrakerClient::isEndRecent(std::nullopt, at));
  EXPECT_FALSE(MoonrakerClient::isEndRecent(0, at));
  EXPECT_TRUE(MoonrakerClient::isEndRecent(now + 60, at));
  EXPECT_TRUE(MoonrakerClient::isEndRecent(now - 12 * 3600, at));  // inclusive
  EXPECT_FALSE(MoonrakerClient::isEndRecent(now - 12 * 3600 - 0.001, at));
}

TEST(MoonrakerClient, RefusedKeyWarnsOnceAndStaysReachable) {
  Rig rig;
  rig.printer.apiKey = "old";
  rig.make(QStringLiteral("old"));
  EXPECT_TRUE(rig.connect());
  EXPECT_EQ(rig.reachability, QList<bool>{true});
  rig.printer.apiKey = "new";
  LogCapture log;
  const int before = static_cast<int>(rig.snapshots.size());
  ASSERT_TRUE(rig.polls(3));
  EXPECT_TRUE(rig.client->unauthorized());
  EXPECT_TRUE(rig.client->isLanConnected());
  EXPECT_EQ(log.count(QStringLiteral("Moonraker SN-TEST refused the request — API key missing or wrong")), 1);
  EXPECT_GE(rig.snapshots.size(), before + 2);  // the last snapshot, sent again
  rig.printer.apiKey = "old";
  ASSERT_TRUE(waitUntil([&] { return !rig.client->unauthorized(); }));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")).size(), 1);
  EXPECT_EQ(rig.reachability, QList<bool>{true});
}

TEST(MoonrakerClient, HttpErrorMidPrintKeepsTheJob) {
  Rig rig;
  rig.make();
  rig.connect();
  rig.printer.startPrint(QStringLiteral("part.gcode"));
  rig.printer.advance(50, 0.5, 100);
  ASSERT_TRUE(rig.polls(2));
  const MoonrakerSnapshot printing = *rig.client->lastSnapshot();
  ASSERT_EQ(MoonrakerStatusMapper::statusCode(printing), CloudStatus::printing);

  rig.printer.queryFailureStatus = 500;
  ASSERT_TRUE(rig.polls(2));
  ASSERT_TRUE(waitUntil([&] { return rig.printer.countOf("/server/info") >= 1; }));
  EXPECT_EQ(*rig.client->lastSnapshot(), printing);  // Klipper still ready: same job, same code
  EXPECT_TRUE(rig.client->isLanConnected());

  rig.printer.serverInfo["klippy_state"] = "shutdown";
  ASSERT_TRUE(waitUntil([&] { return rig.client->lastSnapshot()->klippyState == QLatin1String("shutdown"); }));
  EXPECT_EQ(rig.client->lastSnapshot()->printState, QStringLiteral("printing"));
  EXPECT_EQ(MoonrakerStatusMapper::statusCode(*rig.client->lastSnapshot()), CloudStatus::error);
  rig.printer.serverInfo["klippy_connected"] = false;
  ASSERT_TRUE(waitUntil([&] { return rig.client->lastSnapshot()->klippyState == QLatin1String("disconnected"); }));
}

TEST(MoonrakerClient, ReachabilityFollowsAnswers) {
  Rig rig;
  rig.make();
  EXPECT_TRUE(rig.connect());
  EXPECT_EQ(rig.reachability, QList<bool>{true});
  rig.printer.silent = true;
  LogCapture log;
  rig.clock.advance(std::chrono::seconds(44));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("poll failed")); }));
  EXPECT_EQ(rig.reachability, QList<bool>{true});
  rig.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitUntil([&] { return rig.reachability.size() == 2; }));
  spin(500ms);
  EXPECT_EQ(rig.reachability, (QList<bool>{true, false}));
  EXPECT_EQ(log.count(QStringLiteral("Moonraker SN-TEST offline — no answer for 45s")), 1);
  EXPECT_FALSE(rig.client->isLanConnected());

  rig.printer.silent = false;
  ASSERT_TRUE(waitUntil([&] { return rig.reachability.size() == 3; }));
  EXPECT_EQ(rig.reachability, (QList<bool>{true, false, true}));
  // The first failed poll and the loss are told, nothing more.
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("Moonraker SN-TEST poll failed: Moonraker GET /printer/objects/query timed out "
                                        "after 400ms"),
                         QStringLiteral("Moonraker SN-TEST offline — no answer for 45s")}));
}

TEST(MoonrakerClient, MetadataIsAskedOncePerFile) {
  Rig rig;
  rig.make();
  rig.connect();
  const auto asked = [&](const char* file) {
    int n = 0;
    for (const auto& r : rig.printer.requestsTo("/server/files/metadata")) n += r.param("filename") == QLatin1String(file);
    return n;
  };
  rig.printer.startPrint(QStringLiteral("a b+c.gcode"));  // no metadata: 404
  ASSERT_TRUE(rig.polls(3));
  EXPECT_EQ(asked("a b+c.gcode"), 1);
  EXPECT_EQ(rig.printer.requestsTo("/server/files/metadata").value(0).query, "filename=a+b%2Bc.gcode");
  rig.printer.startPrint(QStringLiteral("b.gcode"));
  ASSERT_TRUE(rig.polls(2));
  rig.printer.startPrint(QStringLiteral("a b+c.gcode"));
  ASSERT_TRUE(rig.polls(2));
  EXPECT_EQ(asked("a b+c.gcode"), 2);
  EXPECT_EQ(asked("b.gcode"), 1);
}

// Answers that are no status: each is a failed poll (told once for the run of them),
// the printer reads offline once the window has passed, and its return is told.
TEST(MoonrakerClient, StatusAnswersThatAreNoStatusAreFailedPolls) {
  const auto raw = [](hostile_http::Kind kind) {
    return [kind](FakeMoonraker& printer) {
      printer.intercept = [kind](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
        if (r.path != "/printer/objects/query") return std::nullopt;
        FakeMoonraker::Reply reply;
        reply.writeRaw = [kind, target = r.target](QTcpSocket* socket) { hostile_http::answer(socket, kind, target); };
        return reply;
      };
    };
  };
  const QString query = QStringLiteral("Moonraker GET /printer/objects/query");
  const struct {
    const char* name;
    std::function<void(FakeMoonraker&)> arm;
    QString told;
    // Time enough for 4 MiB to arrive on a loaded machine, so the limit is what ends it.
    std::chrono::milliseconds request = 400ms;
  } cases[] = {
      {"1 GiB announced", raw(hostile_http::Kind::hugeWithLength),
       query + QStringLiteral(": answer of 1073741824 bytes is over the 4 MiB limit")},
      {"chunked without end", raw(hostile_http::Kind::chunkedForever),
       query + QStringLiteral(": answer is over the 4 MiB limit"), 10s},
      {"redirect to itself", raw(hostile_http::Kind::redirectLoop),
       QStringLiteral("answered with a redirect (HTTP 302), not followed")},
      {"JSON cut short", raw(hostile_http::Kind::invalidJson), QStringLiteral("the status answer is not JSON")},
      {"a web page", [](FakeMoonraker& printer) { printer.nonJsonAnswers = true; },
       QStringLiteral("the status answer is not JSON")},
      {"a byte a second", raw(hostile_http::Kind::oneBytePerSecond), query + QStringLiteral(" timed out after 400ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    MoonrakerClient::Timings timings = fast();
    timings.request = c.request;
    rig.make({}, timings);
    ASSERT_TRUE(rig.connect());
    const qsizetype snapshots = rig.snapshots.size();
    LogCapture log;
    c.arm(rig.printer);
    ASSERT_TRUE(rig.polls(3));
    EXPECT_TRUE(rig.client->isLanConnected());  // still within the window
    rig.clock.advance(46s);
    ASSERT_TRUE(waitUntil([&] { return rig.reachability.size() == 2; }));
    EXPECT_EQ(rig.reachability, (QList<bool>{true, false}));
    EXPECT_EQ(rig.snapshots.size(), snapshots);
    EXPECT_EQ(log.messages(QStringLiteral("WARN")),
              (QStringList{QStringLiteral("Moonraker SN-TEST poll failed: ") + c.told,
                           QStringLiteral("Moonraker SN-TEST offline — no answer for 45s")}));
    EXPECT_GE(log.messages(QStringLiteral("DEBUG")).filter(QStringLiteral("Moonraker SN-TEST poll failed: ")).size(), 1);

    rig.printer.intercept = nullptr;
    rig.printer.nonJsonAnswers = false;
    ASSERT_TRUE(waitUntil([&] { return rig.reachability.size() == 3; }));
    EXPECT_GT(rig.snapshots.size(), snapshots);
    EXPECT_EQ(log.messages(QStringLiteral("INFO")).filter(QStringLiteral("Moonraker SN-TEST answers again after ")).size(), 1);
  }
}

TEST(MoonrakerClient, DisconnectStopsPollingAndConnectStartsAfresh) {
  Rig rig;
  rig.make();
  EXPECT_TRUE(rig.connect());
  ASSERT_TRUE(rig.polls(2));
  rig.client->disconnect();
  spin(50ms);
  const int after = rig.printer.countOf("/printer/objects/query");
  spin(200ms);
  EXPECT_EQ(rig.printer.countOf("/printer/objects/query"), after);
  EXPECT_THROW(runTask(rig.client->runGcode(QStringLiteral("G28"))), MoonrakerTransportError);

  EXPECT_TRUE(rig.connect());
  ASSERT_TRUE(rig.polls(2));
  EXPECT_EQ(rig.printer.countOf("/printer/objects/list"), 1);  // learned once per client
  EXPECT_EQ(rig.printer.countOf("/server/webcams/list"), 1);

  // A printer that does not answer: connect completes, reporting no answer.
  rig.client->disconnect();
  rig.printer.powerOff();
  EXPECT_FALSE(rig.connect());
  EXPECT_FALSE(rig.client->lastPollFailure().isEmpty());
}

TEST(MoonrakerClient, FreedWhilePollingEndsQuietly) {
  Rig rig;
  rig.printer.silent = true;
  rig.make();
  auto connecting = rig.client->connect();
  QTimer::singleShot(50ms, [&rig] { rig.client.reset(); });
  EXPECT_FALSE(runTask(std::move(connecting), 5s));
}

TEST(MoonrakerClient, CommandsAndTheirFailures) {
  Rig rig;
  rig.make();
  rig.connect();
  runTask(rig.client->runGcode(QStringLiteral("  G28 X Y\n")));
  EXPECT_EQ(rig.printer.scripts, QStringList{QStringLiteral("G28 X Y")});
  rig.printer.startPrint(QStringLiteral("a.gcode"));
  const int before = rig.printer.countOf("/printer/objects/query");
  runTask(rig.client->pause());
  runTask(rig.client->resume());
  runTask(rig.client->cancel());
  for (const char* path : {"/printer/print/pause", "/printer/print/resume", "/printer/print/cancel"}) {
    ASSERT_EQ(rig.printer.countOf(path), 1) << path;
    EXPECT_EQ(rig.printer.requestsTo(path)[0].method, "POST");
    EXPECT_EQ(rig.printer.requestsTo(path)[0].query, "");
  }
  EXPECT_TRUE(waitUntil([&] { return rig.printer.countOf("/printer/objects/query") > before; }));  // refreshed

  rig.printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/printer/print/pause") return FakeMoonraker::Reply::error(500, QStringLiteral("Klipper busy"));
    if (r.path == "/printer/print/resume") return FakeMoonraker::Reply{0, {}, {}, true};
    if (r.path == "/printer/gcode/script") return FakeMoonraker::Reply::error(401, QStringLiteral("no"));
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(rig.client->pause()), QStringLiteral("Moonraker HTTP 500: Klipper busy"));
  EXPECT_EQ(failureOf(rig.client->resume()), QStringLiteral("Moonraker POST /printer/print/resume timed out after 600ms"));
  EXPECT_THROW(runTask(rig.client->runGcode(QStringLiteral("M112"))), MoonrakerUnauthorized);
}

TEST(MoonrakerClient, ResetFinishedJobLooksAtTheRawState) {
  const struct {
    const char* state;
    bool sent;
  } cases[] = {{"cancelled", true}, {"complete", true}, {"error", true}, {"standby", false}, {"printing", false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.printer.setPrintState(QString::fromLatin1(c.state));
    auto timings = fast();
    timings.poll = 10s;
    rig.make({}, timings);
    rig.connect();
    EXPECT_EQ(runTask(rig.client->resetFinishedJob()), c.sent) << c.state;
    EXPECT_EQ(rig.printer.scripts.contains(QStringLiteral("SDCARD_RESET_FILE")), c.sent) << c.state;
  }
  Rig rig;
  rig.printer.setPrintState(QStringLiteral("complete"));
  rig.make();
  rig.connect();
  rig.printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/printer/gcode/script") return FakeMoonraker::Reply::error(400, QStringLiteral("Unknown command"));
    return std::nullopt;
  };
  LogCapture log;
  EXPECT_FALSE(runTask(rig.client->resetFinishedJob()));
  EXPECT_TRUE(log.contains(
      QStringLiteral("Moonraker SN-TEST SDCARD_RESET_FILE failed: Moonraker HTTP 400: Unknown command")));
}

TEST(MoonrakerClient, UploadAndPrint) {
  QTemporaryDir dir;
  const QByteArray content = "G28\nG1 X10\n" + QByteArray(300000, ';');
  const QString file = writeFile(dir, QStringLiteral("job.gcode"), content);

  Rig rig;
  rig.make();
  rig.connect();
  LogCapture log;
  runTask(rig.client->uploadAndPrint(file, QStringLiteral("My \"job\".gcode"), {{0, 1}}));
  ASSERT_EQ(rig.printer.uploads.size(), 1);
  const FakeMoonraker::Request& up = rig.printer.uploads[0];
  EXPECT_TRUE(up.wellFormed);
  ASSERT_EQ(up.parts.size(), 3u);
  EXPECT_EQ(up.parts[0].disposition, "form-data; name=\"root\"");
  EXPECT_EQ(up.parts[0].body, "gcodes");
  EXPECT_EQ(up.parts[1].disposition, "form-data; name=\"print\"");
  EXPECT_EQ(up.parts[1].body, "true");
  EXPECT_EQ(up.parts[2].disposition, "form-data; name=\"file\"; filename=\"My \\\"job\\\".gcode\"");
  EXPECT_EQ(up.parts[2].body, content);
  EXPECT_EQ(up.header("content-length").toLongLong(), up.bodyLength);
  EXPECT_TRUE(rig.printer.scripts.isEmpty());  // the tool map is for the U1 only
  EXPECT_TRUE(log.contains(QStringLiteral("Moonraker SN-TEST upload of My \"job\".gcode → HTTP 201 print_started=true")));

  // Accepted but not started; a missing flag is no failure; refusals raise.
  rig.printer.setPrintState(QStringLiteral("standby"));
  rig.printer.printStartedAnswer = false;
  EXPECT_EQ(failureOf(rig.client->uploadAndPrint(file, QStringLiteral("b.gcode"), {})),
            QStringLiteral("The printer accepted b.gcode but did not start it — it may be busy or Klipper is not ready."));
  rig.printer.printStartedAnswer.reset();
  rig.printer.omitPrintStarted = true;
  rig.printer.setPrintState(QStringLiteral("standby"));
  EXPECT_EQ(failureOf(rig.client->uploadAndPrint(file, QStringLiteral("c.gcode"), {})), QString());
  EXPECT_TRUE(log.contains(QStringLiteral("upload of c.gcode → HTTP 201 print_started=null")));
  rig.printer.apiKey = "k";
  EXPECT_THROW(runTask(rig.client->uploadAndPrint(file, QStringLiteral("d.gcode"), {})), MoonrakerUnauthorized);
}

TEST(MoonrakerClient, SnapmakerU1StartsWithItsOwnCommand) {
  QTemporaryDir dir;
  const QString file = writeFile(dir, QStringLiteral("job.gcode"), "G28\n");
  Rig rig;
  rig.printer.makeSnapmakerU1({true, true}, {"PLA", "PETG"}, {"FF0000FF", "00FF00FF"});
  rig.printer.metadata[QStringLiteral("/u1 job.gcode")] = {{"layer_height", 0.2}, {"nozzle_temp", 220.0}};
  rig.make();
  rig.connect();
  LogCapture log;
  runTask(rig.client->uploadAndPrint(file, QStringLiteral("/u1 job.gcode"), {{0, 1}, {1, 0}}));
  ASSERT_EQ(rig.printer.uploads.size(), 1);
  EXPECT_EQ(rig.printer.uploads[0].field("print"), "false");
  const QString command = QStringLiteral(
      "SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"u1 job.gcode\" MAP_TABLE=\"[[0,1],[1,0]]\" "
      "LAYER_HEIGHT=\"0.2\" NOZZLE_TEMP=\"220.0\"");
  EXPECT_EQ(rig.printer.scripts, QStringList{command});
  EXPECT_TRUE(log.contains(QStringLiteral("Moonraker SN-TEST ") + command));
  EXPECT_EQ(rig.printer.printState(), QStringLiteral("printing"));

  // The start command failing is raised, with the file already on the printer.
  rig.printer.resetStatus();
  rig.printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/printer/gcode/script") return FakeMoonraker::Reply::error(500, QStringLiteral("Print failed"));
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(rig.client->uploadAndPrint(file, QStringLiteral("x.gcode"), {})),
            QStringLiteral("Moonraker HTTP 500: Print failed"));
  EXPECT_EQ(rig.printer.uploads.size(), 2);
}

TEST(MoonrakerClient, WebcamAddressAndFrames) {
  const struct {
    QString snapshot;
    QString resolved;
  } urls[] = {
      {QStringLiteral("/webcam/?action=snapshot"), QStringLiteral("http://192.168.1.50/webcam/?action=snapshot")},
      {QStringLiteral("webcam/snap.jpg"), QStringLiteral("http://192.168.1.50/webcam/snap.jpg")},
      {QStringLiteral("http://10.0.0.9:8080/snap?x=1"), QStringLiteral("http://10.0.0.9:8080/snap?x=1")},
  };
  for (const auto& u : urls) {
    EXPECT_EQ(MoonrakerClient::resolveWebcamUrl(QStringLiteral("192.168.1.50"), u.snapshot).toString(), u.resolved);
  }

  const QByteArray jpeg = camera_peers::makeJpeg();
  const struct {
    const char* what;
    Json webcams;
    QByteArray served;  // at /webcam/?action=snapshot on port 80
    std::optional<QString> url;
  } cases[] = {
      {"listed, relative", Json::array({{{"enabled", false}, {"snapshot_url", "/off"}},
                                        {{"snapshot_url", "  "}},
                                        {{"snapshot_url", "/webcam/?action=snapshot"}}}),
       jpeg, QStringLiteral("http://127.0.6.1/webcam/?action=snapshot")},
      {"file: skipped, default serves", Json::array({{{"snapshot_url", "file:///etc/passwd"}}}), jpeg,
       QStringLiteral("http://127.0.6.1/webcam/?action=snapshot")},
      {"nothing listed, default serves HTML", Json::array(), "<html>login</html>", std::nullopt},
      {"nothing listed, default serves two bytes", Json::array(), "\xFF\xD8", std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.printer.webcams = c.webcams;
    rig.printer.snapshot = c.served;
    rig.make();
    LogCapture log;
    rig.connect();
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Moonraker SN-TEST camera: ")); })) << c.what;
    EXPECT_EQ(rig.client->webcamUrl() ? std::optional(rig.client->webcamUrl()->toString()) : std::nullopt, c.url)
        << c.what;
    const auto frame = runTask(rig.client->captureFrame());
    EXPECT_EQ(frame.has_value(), c.url.has_value()) << c.what;
    if (frame) {
      EXPECT_EQ(*frame, jpeg);
    }
    for (const auto& r : rig.printer.requestsTo("/webcam/", 80)) {
      EXPECT_FALSE(r.hasHeader("x-api-key"));
      EXPECT_EQ(r.header("connection").toLower(), "close");
    }
  }

  // A frame asked for before the lookup resolves the camera first; a later failure is none.
  Rig rig;
  rig.printer.snapshot = jpeg;
  rig.make();
  EXPECT_EQ(runTask(rig.client->captureFrame()), jpeg);
  rig.printer.snapshotStatus = 500;
  EXPECT_EQ(runTask(rig.client->captureFrame()), std::nullopt);
  EXPECT_EQ(rig.printer.countOf("/server/webcams/list"), 1);
}

TEST(MoonrakerClient, DefaultTimings) {
  const MoonrakerClient::Timings t;
  EXPECT_EQ(t.poll, 3000ms);
  EXPECT_EQ(t.reachableWindow, 45000ms);
  EXPECT_EQ(t.request, 5000ms);
  EXPECT_EQ(t.filamentList, 10000ms);
  EXPECT_EQ(t.gcode, 300000ms);
  EXPECT_EQ(t.printCommand, 90000ms);
  EXPECT_EQ(t.upload, 600000ms);
  EXPECT_EQ(t.frame, 8000ms);
  EXPECT_EQ(t.recentEnd, std::chrono::milliseconds(std::chrono::hours(12)));
}
