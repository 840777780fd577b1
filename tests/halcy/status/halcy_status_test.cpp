#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "core/fnv.h"
#include "support/cloud_client_fixture.h"

namespace {

class StatusTest : public CloudClientFixture {
 protected:
  // Only changes send: the timers are far away.
  void onlyChangesSend() {
    timings.statusActiveInterval = 1h;
    timings.statusIdleInterval = 1h;
    timings.statusLogInterval = 1h;
  }

  QStringList names(size_t from = 0) {
    QStringList out;
    for (const auto& e : sentSince(from)) out << e.name;
    return out;
  }

  // Whether the action made the client send a status pair (waits a little when not).
  bool sends(const std::function<void()>& action) {
    const size_t from = mark();
    action();
    return waitForSent(from, QStringLiteral("statusUpdate"), 1, 300ms);
  }
};

std::vector<qint64> gaps(const std::vector<CloudDouble::SentEvent>& events) {
  std::vector<qint64> out;
  for (size_t i = 1; i < events.size(); ++i) out.push_back(events[i].at - events[i - 1].at);
  return out;
}

}  // namespace

TEST(HalcySocketClientStatusTimings, DefaultsAreTheProductDurations) {
  const HalcySocketClient::Timings t;
  EXPECT_EQ(t.statusActiveInterval, 10s);
  EXPECT_EQ(t.statusIdleInterval, 30s);
  EXPECT_EQ(t.statusLogInterval, 30s);
  EXPECT_EQ(t.statusLogRepeatAfter, 25s);
  EXPECT_EQ(t.printingModeExpiry, 300s);
  EXPECT_EQ(t.announceJitterSpan, 8000ms);
  EXPECT_EQ(t.capabilitiesDelay, 750ms);
  EXPECT_EQ(t.customCommandListDelay, 1500ms);
  EXPECT_EQ(t.setVersionDelay, 2000ms);
  EXPECT_EQ(t.uploaderStartDelay, 2500ms);
}

TEST(HalcySocketClientStatic, PrintDecisions) {
  const std::optional<QString> none;
  const std::optional<QString> job1 = QStringLiteral("job-1");
  const std::optional<QString> job2 = QStringLiteral("job-2");
  const std::optional<QString> empty = QString();
  struct Case {
    const char* name;
    std::optional<QString> current;
    bool sending;
    std::optional<QString> incoming;
    bool busy;
    bool printing;
    PrintDecision want;
  };
  const std::vector<Case> cases = {
      {"idle printer, no job", none, false, job1, false, false, PrintDecision::accept},
      {"repeat while being sent", job1, true, job1, false, true, PrintDecision::ignoreRepeat},
      {"repeat while printing", job1, false, job1, true, true, PrintDecision::ignoreRepeat},
      {"repeat after the job ended", job1, false, job1, false, false, PrintDecision::accept},
      {"another job while one is sent", job1, true, job2, false, true, PrintDecision::refuseBusy},
      {"any job while the printer is busy", none, false, job2, true, false, PrintDecision::refuseBusy},
      {"an empty id is never a repeat", empty, true, empty, false, true, PrintDecision::refuseBusy},
      {"no id while idle", none, false, none, false, false, PrintDecision::accept},
      {"accepted job not yet shown by the printer", job1, false, job2, false, true, PrintDecision::accept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalcySocketClient::printDecision(c.current, c.sending, c.incoming, c.busy, c.printing), c.want) << c.name;
  }
}

// Gaps between sends as the double receives them: on average at the interval. Single
// gaps are not judged: on a loaded machine one send may be late and the next on time.
void expectCadence(const std::vector<qint64>& gaps, qint64 interval) {
  ASSERT_FALSE(gaps.empty());
  qint64 total = 0;
  for (qint64 gap : gaps) total += gap;
  const qint64 mean = total / static_cast<qint64>(gaps.size());
  EXPECT_GE(mean, interval * 8 / 10);
  EXPECT_LE(mean, interval * 3 / 2);
}

TEST_F(StatusTest, CadenceFollowsTheActivePrintAndEveryStatusIsFollowedByItsUpdate) {
  connect();
  ASSERT_TRUE(waitForSent(0, QStringLiteral("status"), 3, 2s));
  expectCadence(gaps(sentSince(0, QStringLiteral("status"))), 300);
  EXPECT_EQ(client->statusInterval(), 300ms);

  size_t from = mark();
  report(3);
  EXPECT_EQ(client->statusInterval(), 100ms);
  ASSERT_TRUE(waitForSent(from, QStringLiteral("status"), 6, 2s));
  const auto active = sentSince(from, QStringLiteral("status"));
  expectCadence(gaps(active), 100);
  EXPECT_EQ(active.front().payload["status"], 3);

  from = mark();
  report(0);
  ASSERT_TRUE(waitForSent(from, QStringLiteral("status"), 3, 2s));
  const auto idle = sentSince(from, QStringLiteral("status"));
  expectCadence(gaps(idle), 300);

  // "status" always goes out with its "statusUpdate" right behind it.
  const QStringList all = names();
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (all[i] == u"status") {
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1], QStringLiteral("statusUpdate")) << "after event " << i;
    }
    if (all[i] == u"statusUpdate") {
      EXPECT_EQ(all[i - 1], QStringLiteral("status"));
    }
  }
}

TEST_F(StatusTest, ChangesThatMatterSendAtOnce) {
  onlyChangesSend();
  connect();
  struct Step {
    const char* name;
    std::function<void()> action;
    bool sends;
  };
  const std::vector<Step> steps = {
      {"first temperatures", [&] { report(0, 200.4, 60.0, QStringLiteral("IDLE")); }, true},
      {"nozzle 200 -> 202", [&] { report(0, 202.4, 60.0, QStringLiteral("IDLE")); }, false},
      {"nozzle 200 -> 203", [&] { report(0, 202.6, 60.0, QStringLiteral("IDLE")); }, true},
      {"bed 60 -> 62", [&] { report(0, 202.6, 62.4, QStringLiteral("IDLE")); }, false},
      {"bed 60 -> 63", [&] { report(0, 202.6, 62.6, QStringLiteral("IDLE")); }, true},
      {"status code", [&] { report(3, 202.6, 62.6, QStringLiteral("IDLE")); }, true},
      {"G-code state", [&] { report(3, 202.6, 62.6, QStringLiteral("RUNNING")); }, true},
      {"nothing new", [&] { report(3, 202.6, 62.6, QStringLiteral("RUNNING")); }, false},
      {"nozzle reading lost", [&] { report(3, std::nullopt, 62.6, QStringLiteral("RUNNING")); }, true},
      // Whole degrees round halves away from zero: 200.5 is 201, so 203.4 (203) has
      // not moved 3 degrees while 198.4 (198) has.
      {"nozzle at a half", [&] { report(0, 200.5, 62.6, QStringLiteral("RUNNING")); }, true},
      {"nozzle 201 -> 203", [&] { report(0, 203.4, 62.6, QStringLiteral("RUNNING")); }, false},
      {"nozzle 201 -> 198", [&] { report(0, 198.4, 62.6, QStringLiteral("RUNNING")); }, true},
      {"bed at a negative half", [&] { report(0, 198.4, -0.5, QStringLiteral("RUNNING")); }, true},
      {"bed -1 -> 1", [&] { report(0, 198.4, 1.4, QStringLiteral("RUNNING")); }, false},
      {"bed -1 -> 2", [&] { report(0, 198.4, 1.6, QStringLiteral("RUNNING")); }, true},
      // After the idle report the finished state reads as idle and its G-code state
      // changes send nothing, until the printer reads IDLE again.
      {"idle report", [&] { client->reportIdleToHalcy(QStringLiteral("cancel")); }, true},
      {"FINISH while acknowledged", [&] { report(15, 198.4, 1.4, QStringLiteral("FINISH")); }, false},
      {"FAILED while acknowledged", [&] { report(12, 198.4, 1.4, QStringLiteral("FAILED")); }, false},
      {"IDLE ends the acknowledgement", [&] { report(0, 198.4, 1.4, QStringLiteral("IDLE")); }, true},
      {"FINISH without acknowledgement", [&] { report(15, 198.4, 1.4, QStringLiteral("FINISH")); }, true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(sends(step.action), step.sends) << step.name;
  }
  EXPECT_FALSE(client->plateClearedAcknowledged());
}

TEST_F(StatusTest, StatusRulesAdjustTheFamilysMaps) {
  onlyChangesSend();
  enum class Action { idleReport, plainSend, sendingJob, acceptedJob };
  struct Row {
    const char* name;
    PrinterType family;
    Action action;
    Json status, update;
    Json wantStatus, wantUpdate;
  };
  const Json finished = {{"status", 15}, {"progress", "FINISH"}, {"progressDetail", "Finished"}, {"jobId", "job-1"}};
  const Json finishedUpdate = {{"status", 15}, {"progressDetail", "Finished"}, {"jobId", "job-1"}, {"jobID", "job-1"}};
  const Json maskedStatus = {{"status", 0}, {"progress", "idle"}, {"progressDetail", "idle"}, {"jobId", "0"}};
  const Json maskedUpdate = {{"status", 0}, {"progressDetail", "idle"}, {"jobId", ""}, {"jobID", ""}};
  const Json failed = {{"status", 12}, {"progress", "FAILED"}, {"progressDetail", "Error"}, {"jobId", "job-1"}};
  const Json failedUpdate = {{"status", 12}, {"progressDetail", "Error"}, {"jobId", "job-1"}, {"jobID", "job-1"}};
  const Json idle = {{"status", 0}, {"progress", "idle"}, {"progressDetail", "idle"}, {"jobId", ""}};
  const Json idleUpdate = {{"status", 0}, {"progressDetail", "idle"}, {"jobId", ""}};
  const Json printing = {{"status", 3}, {"progress", "42"}, {"progressDetail", "Printing"}, {"jobId", "job-9"}};
  const Json printingUpdate = {{"status", 3}, {"progressDetail", "Printing"}, {"jobId", "job-9"}};

  const std::vector<Row> rows = {
      {"acknowledged finish, Bambu", PrinterType::bambu, Action::idleReport, finished, finishedUpdate, maskedStatus,
       maskedUpdate},
      {"acknowledged error, Bambu", PrinterType::bambu, Action::idleReport, failed, failedUpdate, maskedStatus,
       maskedUpdate},
      {"acknowledged error, Prusa: its update keeps the error", PrinterType::prusa, Action::idleReport, failed,
       failedUpdate, maskedStatus, failedUpdate},
      {"acknowledged finish, Prusa", PrinterType::prusa, Action::idleReport, finished, finishedUpdate, maskedStatus,
       maskedUpdate},
      {"acknowledged finish, Elegoo: its update is never masked", PrinterType::elegoo, Action::idleReport, finished,
       finishedUpdate, maskedStatus, finishedUpdate},
      {"finish without acknowledgement", PrinterType::bambu, Action::plainSend, finished, finishedUpdate, finished,
       finishedUpdate},
      {"job being sent, printer idle", PrinterType::prusa, Action::sendingJob, idle, idleUpdate,
       {{"status", 2}, {"progress", "Preparing"}, {"progressDetail", "Sending file to printer"}, {"jobId", "job-7"}},
       {{"status", 2}, {"progressDetail", "idle"}, {"jobId", "job-7"}, {"jobID", "job-7"}}},
      {"job handed over, printer not yet printing", PrinterType::prusa, Action::acceptedJob, idle, idleUpdate,
       {{"status", 2}, {"progress", "Preparing"}, {"progressDetail", "Preparing"}, {"jobId", "job-7"}},
       {{"status", 2}, {"progressDetail", "idle"}, {"jobId", "job-7"}, {"jobID", "job-7"}}},
      {"job being sent, printer already printing", PrinterType::prusa, Action::sendingJob, printing, printingUpdate,
       printing, printingUpdate},
      {"temperatures: reals to two decimals, integers, texts and huge values untouched", PrinterType::prusa,
       Action::plainSend,
       {{"status", 0}, {"tool0", 215.456}, {"targetTool0", 215}, {"bed", "60.555"}, {"targetBed", 59.996},
        {"temperature", 1e22}},
       {{"status", 0}, {"temperature", 215.456}, {"temperature_bed", 0.004}, {"targetTemperature", -20.333},
        {"targetTemperature_bed", 60}, {"other", 1.23456}},
       {{"status", 0}, {"tool0", 215.46}, {"targetTool0", 215}, {"bed", "60.555"}, {"targetBed", 60.0},
        {"temperature", 1e22}},
       {{"status", 0}, {"temperature", 215.46}, {"temperature_bed", 0.0}, {"targetTemperature", -20.33},
        {"targetTemperature_bed", 60}, {"other", 1.23456}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config->type = row.family;
    statusMap = [&] { return row.status; };
    updateMap = [&] { return row.update; };
    commands.clear();
    auto gate = std::make_shared<Gate>();
    commandHandler = [gate](QString event, Json) -> QCoro::Task<> {
      if (event == u"print") co_await gate->pass();
    };
    build();
    connect();
    const size_t from = mark();
    switch (row.action) {
      case Action::idleReport:
        client->reportIdleToHalcy(QStringLiteral("cancel"));
        break;
      case Action::plainSend:
        report(0, std::nullopt, std::nullopt, QStringLiteral("RUNNING"));
        break;
      case Action::sendingJob:
        cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-7"}, {"jobName", "cube"}});
        ASSERT_TRUE(waitUntil([&] { return client->isSending(); }));
        break;
      case Action::acceptedJob:
        gate->open();
        cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-7"}, {"jobName", "cube"}});
        ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("print")) && !client->isSending(); }));
        break;
    }
    ASSERT_TRUE(waitForSent(from, QStringLiteral("statusUpdate")));
    const auto [status, update] = lastStatusPair();
    EXPECT_EQ(status, row.wantStatus) << status.dump();
    EXPECT_EQ(update, row.wantUpdate) << update.dump();
    gate->open();
  }
}

TEST_F(StatusTest, AJobSeenPrintingIsNoLongerShownAsPreparing) {
  onlyChangesSend();
  config->type = PrinterType::prusa;
  connect();
  cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-3"}});
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("print")) && !client->isSending(); }));
  EXPECT_EQ(lastStatusPair().first["status"], 2);
  ASSERT_TRUE(sends([&] { report(3); }));
  EXPECT_EQ(lastStatusPair().first["status"], 3);
  ASSERT_TRUE(sends([&] { report(0); }));
  EXPECT_EQ(lastStatusPair().first["status"], 0);
  EXPECT_EQ(lastStatusPair().second["status"], 0);
}

TEST_F(StatusTest, PrintingModeEndsLongAfterThePrinterLeftItsPrint) {
  onlyChangesSend();
  ManualClock manual;
  clock = &manual;
  timings.printingModeExpiry = 300s;
  config->type = PrinterType::prusa;
  struct Step {
    enum Kind { print, state, advance, idleReport, completed } kind;
    int value = 0;  // status code or seconds
    bool wantPrinting = false;
    std::optional<QString> wantJob;
  };
  const std::optional<QString> none;
  const std::optional<QString> job = QStringLiteral("job-5");
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    QStringList wantUploader;  // what the uploader was told, after its start
  };
  const std::vector<Scenario> scenarios = {
      {"an accepted job waits for the printer as long as it takes",
       {{Step::print, 0, true, job}, {Step::state, 0, true, job}, {Step::advance, 400, true, job},
        {Step::state, 0, true, job}},
       {QStringLiteral("setPrinting true job-5")}},
      {"printing mode ends 300 s after the print left the active states",
       {{Step::print, 0, true, job}, {Step::state, 3, true, job}, {Step::state, 0, true, job},
        {Step::advance, 299, true, job}, {Step::state, 0, true, job}, {Step::advance, 1, true, job},
        {Step::state, 0, false, none}},
       {QStringLiteral("setPrinting true job-5"), QStringLiteral("setPrinting false none")}},
      {"a return to printing restarts the wait",
       {{Step::print, 0, true, job}, {Step::state, 2, true, job}, {Step::state, 0, true, job},
        {Step::advance, 200, true, job}, {Step::state, 4, true, job}, {Step::state, 0, true, job},
        {Step::advance, 200, true, job}, {Step::state, 0, true, job}, {Step::advance, 100, true, job},
        {Step::state, 0, false, none}},
       {QStringLiteral("setPrinting true job-5"), QStringLiteral("setPrinting false none")}},
      {"a print started at the printer enters printing mode without a job",
       {{Step::state, 3, true, none}, {Step::state, 0, true, none}, {Step::advance, 300, true, none},
        {Step::state, 0, false, none}},
       {QStringLiteral("setPrinting true none"), QStringLiteral("setPrinting false none")}},
      {"an idle report ends it at once",
       {{Step::print, 0, true, job}, {Step::state, 3, true, job}, {Step::idleReport, 0, false, none}},
       {QStringLiteral("setPrinting true job-5"), QStringLiteral("setPrinting false none")}},
      {"the job's completion ends it at once",
       {{Step::print, 0, true, job}, {Step::state, 3, true, job}, {Step::completed, 0, false, none}},
       {QStringLiteral("setPrinting true job-5"), QStringLiteral("setPrinting false none")}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    build();
    connect();
    uploaderCalls.clear();
    int index = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(index++);
      switch (step.kind) {
        case Step::print:
          cloud->emitEvent(QStringLiteral("print"), {{"jobId", "job-5"}});
          ASSERT_TRUE(waitUntil([&] { return client->isPrinting() && !client->isSending(); }));
          break;
        case Step::state:
          report(step.value);
          break;
        case Step::advance:
          manual.advance(std::chrono::seconds(step.value));
          break;
        case Step::idleReport:
          client->reportIdleToHalcy(QStringLiteral("bedclean"));
          break;
        case Step::completed:
          runTask(client->emitJob(QStringLiteral("completed")));
          break;
      }
      EXPECT_EQ(client->isPrinting(), step.wantPrinting);
      EXPECT_EQ(client->jobId(), step.wantJob);
    }
    QStringList printingSlot;
    for (const QString& call : uploaderCalls) {
      if (call.startsWith(QLatin1String("setPrinting"))) printingSlot << call;
    }
    EXPECT_EQ(printingSlot, scenario.wantUploader);
  }
}

TEST_F(StatusTest, StatusUpdatesAreLoggedOnChangeAndRepeatedAboutEveryThirtySeconds) {
  timings.statusActiveInterval = 40ms;
  timings.statusIdleInterval = 1h;
  timings.statusLogInterval = 300ms;
  timings.statusLogRepeatAfter = 250ms;
  config->type = PrinterType::prusa;
  updateMap = [] {
    return Json{{"status", 3},           {"progressDetail", "Printing"}, {"temperature", 215.456},
                {"temperature_bed", 60}, {"targetTemperature", 215.0},   {"targetTemperature_bed", 60.0},
                {"estimatedTime", 1200}, {"printSeconds", 300},          {"jobId", "job-4"},
                {"file", "cube.gcode"}};
  };
  connect();
  const QString serial = *client->serialNumber();
  LogCapture log;
  const size_t from = mark();
  report(3);
  spin(1100ms);
  const auto updates = sentSince(from, QStringLiteral("statusUpdate"));
  EXPECT_GE(updates.size(), 5u);  // every 100 ms, fewer on a loaded machine

  const QString line = serial + QStringLiteral(" statusUpdate status=3 detail=Printing nozzle=215.46° bed=60° "
                                               "targetN=215.0° targetB=60.0° remain=1200s elapsed=300s "
                                               "jobId=job-4 file=cube.gcode");
  const QString repeat = serial + QStringLiteral(" statusUpdate (30s) status=3 detail=Printing");
  // The map did not change since the hello, so even the first line is a repeat when
  // it comes 250 ms or more after the last one.
  const int first = log.count(QStringLiteral("[EVENT] ") + line);
  const int repeats = log.count(QStringLiteral("[EVENT] ") + repeat);
  EXPECT_LE(first, 1);
  EXPECT_GE(first + repeats, 2);
  EXPECT_LE(first + repeats, 5);
  // A change is logged at once, unmarked.
  updateMap = [] { return Json{{"status", 0}, {"progress", "idle"}, {"jobID", "j-2"}}; };
  report(0);
  EXPECT_TRUE(log.contains(serial + QStringLiteral(" statusUpdate status=0 detail=idle nozzle=?° bed=?° targetN=?° "
                                                   "targetB=?° remain=?s elapsed=?s jobId=j-2 file=")));
  // The DEBUG line of each send names the code, the G-code state and the nozzle.
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] ") + serial + QStringLiteral(": code=0 gcode_state=? nozzle=?°")));
}

TEST_F(StatusTest, AClosedLanGateHoldsEverySendBack) {
  gated = true;
  gateOpen = false;
  connect();
  spin(700ms);
  EXPECT_TRUE(sentSince(0, QStringLiteral("status")).empty());
  report(3);
  spin(150ms);
  EXPECT_TRUE(sentSince(0, QStringLiteral("status")).empty());
  gateOpen = true;
  // The next tick sends (the active rate, after the state above).
  EXPECT_TRUE(waitForSent(0, QStringLiteral("status"), 1, 300ms));
}

TEST_F(StatusTest, AnnouncementsFollowTheAuthenticationAfterThePerSerialDelay) {
  onlyChangesSend();
  firmware = QStringLiteral("01.08.00.00");
  connect();
  const QString serial = *client->serialNumber();
  const qint64 jitter = fnv1a32(serial) % 800;
  EXPECT_EQ(client->announceJitter(serial).count(), jitter);
  ASSERT_TRUE(waitForSent(0, QStringLiteral("setVersion"), 1, 2s));
  ASSERT_TRUE(waitUntil([&] { return uploaderCalls.contains(QStringLiteral("start true none false")); }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t from = round == 0 ? 0 : mark();
    if (round == 1) {
      // A new client for the same printer announces after the same delay.
      build();
      connect();
      ASSERT_TRUE(waitForSent(from, QStringLiteral("setVersion"), 1, 2s));
    }
    const auto events = sentSince(from);
    QStringList order;
    for (const auto& e : events) {
      if (e.name != u"hello" && e.name != u"register") order << e.name;
    }
    EXPECT_EQ(order, (QStringList{"status", "statusUpdate", "halcyBoxPrinterType", "capabilities", "customCommandList",
                                  "setVersion"}));
    const auto at = [&](const char* name) {
      for (const auto& e : events) {
        if (e.name == QLatin1String(name)) return e.at;
      }
      return qint64(-1);
    };
    // The delays start when the hello's answer arrives: after the double received the
    // hello and before it received the first status. Receive times carry the double's
    // own delays, so "never early" is judged from the hello and "late" from the status.
    qint64 helloAt = -1;
    for (const auto& e : events) {
      if (e.name == u"status") break;
      if (e.name == u"hello") helloAt = e.at;
    }
    ASSERT_GE(helloAt, 0);
    const qint64 authenticated = at("status");
    // Never early; late only by what a loaded machine adds.
    for (const auto& [name, delay] : {std::pair{"capabilities", 75}, {"customCommandList", 150}, {"setVersion", 200}}) {
      EXPECT_GE(at(name) - helloAt, jitter + delay - 10) << name;
      EXPECT_LE(at(name) - authenticated, jitter + delay + 300) << name;
    }
    for (const auto& e : events) {
      if (e.name == u"halcyBoxPrinterType") {
        EXPECT_EQ(e.payload, (Json{{"serialNumber", json::str(serial)}, {"printerType", "Bambu P1S"}}));
      } else if (e.name == u"capabilities") {
        EXPECT_EQ(e.payload, (Json{{"serialNumber", json::str(serial)}}));
      } else if (e.name == u"customCommandList") {
        EXPECT_EQ(e.payload["serialNumber"], json::str(serial));
        EXPECT_EQ(e.payload["commandList"][0]["command"], "home");
      } else if (e.name == u"setVersion") {
        EXPECT_EQ(e.payload, (Json{{"serialNumber", json::str(serial)},
                                   {"runningVersion", "01.08.00.00"},
                                   {"bridgeVersion", "1.4.2"}}));
      }
    }
  }

  // Without a firmware version the bridge's own version runs, and no bridgeVersion.
  firmware.reset();
  const size_t from = mark();
  client->emitSetVersion();
  client->syncPrinterType();
  ASSERT_TRUE(waitForSent(from, QStringLiteral("halcyBoxPrinterType")));
  EXPECT_EQ(sentSince(from, QStringLiteral("setVersion")).at(0).payload,
            (Json{{"serialNumber", json::str(serial)}, {"runningVersion", "1.4.2"}}));

  // Nothing is announced once the client has disconnected.
  runTask(client->disconnect());
  const size_t after = mark();
  client->emitSetVersion();
  client->syncPrinterType();
  spin(100ms);
  EXPECT_TRUE(sentSince(after).empty());
}

TEST_F(StatusTest, TheCameraIsAnnouncedAgainWhenItComesOrGoesOrMoves) {
  onlyChangesSend();
  connect();
  ASSERT_TRUE(waitUntil([&] { return uploaderCalls.contains(QStringLiteral("start true none false")); }));
  uploaderCalls.clear();

  size_t from = mark();
  client->updateCameraAvailable(false);
  ASSERT_TRUE(waitForSent(from, QStringLiteral("hello")));
  EXPECT_EQ(sentSince(from, QStringLiteral("hello")).at(0).payload["camOff"], true);
  EXPECT_EQ(uploaderCalls, QStringList{QStringLiteral("stop")});
  // A repeated hello answered SUCCESS starts reporting again.
  ASSERT_TRUE(waitForSent(from, QStringLiteral("halcyBoxPrinterType")));
  EXPECT_EQ(sentSince(from, QStringLiteral("status")).size(), 1u);

  from = mark();
  client->updateCameraAvailable(false);
  runTask(client->resyncCamUrl());  // same address: nothing to say
  spin(100ms);
  EXPECT_TRUE(sentSince(from, QStringLiteral("hello")).empty());

  cameraUrl = QStringLiteral("http://192.168.1.6:18765/mjpeg/serial");
  runTask(client->resyncCamUrl());
  auto hellos = sentSince(from, QStringLiteral("hello"));
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].payload.value("camUrl", ""), "http://192.168.1.6:18765/mjpeg/serial") << hellos[0].payload.dump();

  from = mark();
  cameraUrl.reset();
  runTask(client->resyncCamUrl());
  ASSERT_EQ(sentSince(from, QStringLiteral("hello")).size(), 1u);
  EXPECT_FALSE(sentSince(from, QStringLiteral("hello"))[0].payload.contains("camUrl"));
}

// A printer whose state changes thousands of times a second: what matters still goes
// out, but the burst and then one send per spacing, each carrying the newest state;
// the lines of each send pass at a bounded rate, and the first one of the next minute
// tells how many were held back.
TEST_F(StatusTest, AFloodOfChangesGoesOutAFewTimesASecondWithTheNewestState) {
  const HalcySocketClient::Timings product;
  EXPECT_EQ(product.statusChangeBurst, 10);
  EXPECT_EQ(product.statusChangeSpacing, 250ms);
  onlyChangesSend();
  ManualClock manual;
  clock = &manual;
  timings.statusChangeSpacing = 20ms;
  connect();
  const QString serial = *client->serialNumber();
  // The sends of the authentication count in the same minute.
  const int earlier = static_cast<int>(sentSince(0, QStringLiteral("status")).size());
  LogCapture log;
  const size_t from = mark();
  QElapsedTimer flood;
  flood.start();
  int changes = 0;
  while (flood.elapsed() < 1500) {
    for (int i = 0; i < 50; ++i, ++changes) report(changes % 2 ? 3 : 0, changes % 2 ? 210.0 : 25.0);
    QCoreApplication::processEvents();
  }
  const qint64 floodMs = flood.elapsed();
  report(4, 123.4, 55.5, QStringLiteral("PAUSE"));
  ASSERT_TRUE(waitUntil([&] { return lastStatusPair().first.value("status", -1) == 4; }, 1s));
  spin(100ms);

  const auto statuses = sentSince(from, QStringLiteral("status"));
  EXPECT_GT(changes, 2000);
  EXPECT_LE(static_cast<qint64>(statuses.size()), 10 + floodMs / 20 + 3);
  EXPECT_GE(statuses.size(), 20u);  // changes keep going out during the flood
  EXPECT_EQ(lastStatusPair().first["tool0"], 123.4);
  EXPECT_EQ(lastStatusPair().second["status"], 4);

  EXPECT_EQ(log.count(serial + QStringLiteral(": code=")), 60 - earlier);
  EXPECT_LE(log.count(serial + QStringLiteral(" statusUpdate status=")), 60);
  const int held = static_cast<int>(statuses.size()) - (60 - earlier);
  manual.advance(1min);
  report(0, 20.0, 20.0, QStringLiteral("IDLE"));
  ASSERT_TRUE(waitUntil([&] { return lastStatusPair().first.value("status", -1) == 0; }, 1s));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] ") + serial + QStringLiteral(": ") + QString::number(held) +
                           QStringLiteral(" similar lines not logged")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] ") + serial + QStringLiteral(": code=0 gcode_state=IDLE")));
}
