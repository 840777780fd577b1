#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/cloud_client_fixture.h"

namespace {

class JobsTest : public CloudClientFixture {
 protected:
  JobsTest() {
    timings.statusActiveInterval = 1h;
    timings.statusIdleInterval = 1h;
    timings.statusLogInterval = 1h;
  }

  std::vector<Json> jobEvents(size_t from = 0) {
    std::vector<Json> out;
    for (const auto& e : sentSince(from, QStringLiteral("job"))) out.push_back(e.payload);
    return out;
  }
  Json job(const QString& id, const char* state) {
    return Json{{"serialNumber", json::str(*client->serialNumber())}, {"jobId", json::str(id)}, {"state", state}};
  }
  void print(const Json& payload) { cloud->emitEvent(QStringLiteral("print"), payload); }
};

}  // namespace

TEST_F(JobsTest, ABambuJobIsTakenOnceAndNoOtherIsTakenWhileItIsHandedOver) {
  auto timelapse = std::make_shared<Gate>();
  auto handOver = std::make_shared<Gate>();
  commandHandler = [=](QString event, Json) -> QCoro::Task<> {
    if (event == u"enableTimelapse") co_await timelapse->pass();
    if (event == u"print") co_await handOver->pass();
  };
  connect();
  const QString serial = *client->serialNumber();
  LogCapture log;
  const Json job1 = {{"jobId", "job-1"}, {"jobName", "cube"}, {"gcodeFile", "https://files/cube.gcode"}};
  print(job1);
  ASSERT_TRUE(waitUntil([&] { return commands == QStringList{QStringLiteral("enableTimelapse")}; }));
  EXPECT_EQ(commandPayloads[0], (Json{{"enable", true}}));
  EXPECT_TRUE(log.contains(serial + QStringLiteral(": print command from cloud jobId=job-1 name=cube")));
  EXPECT_TRUE(client->isSending());
  EXPECT_EQ(client->jobId(), QStringLiteral("job-1"));

  // While the timelapse is being switched on, another job is refused and reported
  // canceled, and a repeat of this one is ignored.
  print({{"jobId", "job-2"}, {"job_id", "second"}});
  ASSERT_TRUE(waitForSent(0, QStringLiteral("job")));
  EXPECT_EQ(jobEvents(), std::vector<Json>{job(QStringLiteral("job-2"), "canceled")});
  EXPECT_TRUE(log.contains(serial + QStringLiteral(": print command from cloud jobId=job-2 name=second")));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] ") + serial +
                           QStringLiteral(": refusing print jobId=job-2 — still sending jobId=job-1 to the printer")));
  print(job1);
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("ignoring repeated print")); }));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] ") + serial +
                           QStringLiteral(": ignoring repeated print for jobId=job-1 — it is already being sent to the "
                                          "printer")));

  timelapse->open();
  ASSERT_TRUE(waitUntil([&] { return commands.size() == 2; }));
  EXPECT_EQ(commands, (QStringList{"enableTimelapse", "print"}));
  EXPECT_EQ(commandPayloads[1], job1);
  const auto [sendingStatus, sendingUpdate] = lastStatusPair();
  EXPECT_EQ(sendingStatus["progressDetail"], "Sending file to printer");
  EXPECT_EQ(sendingUpdate["jobID"], "job-1");

  // Once handed over the job is on the printer; a repeat is still ignored.
  const size_t from = mark();
  handOver->open();
  ASSERT_TRUE(waitUntil([&] { return !client->isSending(); }));
  ASSERT_TRUE(waitForSent(from, QStringLiteral("statusUpdate")));
  EXPECT_EQ(lastStatusPair().first["progressDetail"], "Preparing");
  print(job1);
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("it is already on the printer")); }));
  EXPECT_EQ(client->jobId(), QStringLiteral("job-1"));
  EXPECT_EQ(jobEvents().size(), 1u);
  EXPECT_EQ(commands.size(), 2);
  EXPECT_TRUE(uploaderCalls.contains(QStringLiteral("setPrinting true job-1")));
}

TEST_F(JobsTest, OtherFamiliesAreHandedThePrintAlone) {
  config->type = PrinterType::snapmaker;
  connect();
  print({{"jobId", "job-1"}});
  ASSERT_TRUE(waitUntil([&] { return !commands.isEmpty() && !client->isSending(); }));
  EXPECT_EQ(commands, QStringList{QStringLiteral("print")});
}

TEST_F(JobsTest, APrintWhileThePrinterIsBusyIsRefused) {
  config->type = PrinterType::prusa;
  connect();
  const QString serial = *client->serialNumber();
  LogCapture log;
  report(3);  // a print started at the printer
  print({{"jobId", "job-3"}});
  ASSERT_TRUE(waitForSent(0, QStringLiteral("job")));
  EXPECT_EQ(jobEvents(), std::vector<Json>{job(QStringLiteral("job-3"), "canceled")});
  EXPECT_TRUE(log.contains(serial + QStringLiteral(": refusing print jobId=job-3 — printer is busy (jobId=started "
                                                   "locally)")));
  // Without an id nothing can be reported.
  print(Json::object());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral(": refusing print jobId=? — printer is busy")); }));
  spin(100ms);
  EXPECT_EQ(jobEvents().size(), 1u);
  EXPECT_TRUE(commands.isEmpty());
}

TEST_F(JobsTest, AJobWithoutIdIsTakenButItsEndCannotBeReported) {
  config->type = PrinterType::prusa;
  connect();
  LogCapture log;
  print({{"jobName", "cube"}});
  ASSERT_TRUE(waitUntil([&] { return commands == QStringList{QStringLiteral("print")} && !client->isSending(); }));
  EXPECT_TRUE(client->isPrinting());
  runTask(client->emitJob(QStringLiteral("completed"), std::nullopt, 600, 1200));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] ") + *client->serialNumber() +
                           QStringLiteral(": job completed NOT sent — no jobId")));
  spin(100ms);
  EXPECT_TRUE(jobEvents().empty());
}

TEST_F(JobsTest, CancelEndsTheCurrentJobAndIsPassedOn) {
  config->type = PrinterType::prusa;
  connect();
  cloud->emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("cancel")); }));
  EXPECT_TRUE(jobEvents().empty());

  print({{"jobId", "job-6"}});
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("print")) && !client->isSending(); }));
  uploaderCalls.clear();
  commands.clear();
  cloud->emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("cancel")); }));
  EXPECT_EQ(jobEvents(), std::vector<Json>{job(QStringLiteral("job-6"), "canceled")});
  EXPECT_FALSE(client->isPrinting());
  EXPECT_FALSE(client->jobId());
  EXPECT_TRUE(uploaderCalls.contains(QStringLiteral("setPrinting false none")));
}

// The idle report that ends a bedclean ends the job the bedclean found; a job the cloud
// sent while the plate was still being cleared stays, so its cancel is still reported.
TEST_F(JobsTest, ABedcleanEndsOnlyTheJobItFoundAndNotOneTakenWhileItRan) {
  config->type = PrinterType::prusa;
  auto gate = std::make_shared<std::shared_ptr<Gate>>();
  auto acknowledged = std::make_shared<int>(0);
  commandHandler = [this, gate, acknowledged](QString event, Json) -> QCoro::Task<> {
    if (event != u"bedclean") co_return;
    if (const std::shared_ptr<Gate> held = *gate) co_await held->pass();
    if (client) client->acknowledgePlateCleared();
    ++*acknowledged;
  };
  connect();
  const auto handedOver = [&](const char* id) {
    return waitUntil([&] {
      return !commandPayloads.empty() && commandPayloads.back() == Json{{"jobId", id}} && !client->isSending();
    });
  };

  print({{"jobId", "job-10"}});
  ASSERT_TRUE(handedOver("job-10"));
  cloud->emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return *acknowledged == 1; }));
  EXPECT_FALSE(client->jobId());
  EXPECT_FALSE(client->isPrinting());

  print({{"jobId", "job-11"}});
  ASSERT_TRUE(handedOver("job-11"));
  *gate = std::make_shared<Gate>();
  cloud->emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return commands.count(QStringLiteral("bedclean")) == 2; }));
  print({{"jobId", "job-12"}});
  ASSERT_TRUE(handedOver("job-12"));
  (*gate)->open();
  ASSERT_TRUE(waitUntil([&] { return *acknowledged == 2; }));
  EXPECT_EQ(client->jobId(), QStringLiteral("job-12"));
  EXPECT_TRUE(client->isPrinting());

  cloud->emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("cancel")); }));
  EXPECT_EQ(jobEvents(), std::vector<Json>{job(QStringLiteral("job-12"), "canceled")});
}

TEST_F(JobsTest, DeleteIsHandledByTheClientAlone) {
  connect();
  cloud->emitEvent(QStringLiteral("delete"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return calls.contains(QStringLiteral("deleted")) && !client->isAuthenticated(); }));
  EXPECT_TRUE(waitUntil([&] { return cloud->connectionCount() == 0; }));
  EXPECT_TRUE(commands.isEmpty());
}

TEST_F(JobsTest, CompletedCarriesTheFiguresAndTheTimelapseFollows) {
  config->type = PrinterType::prusa;
  timelapseFile = QStringLiteral("/tmp/job-8.mp4");
  connect();
  const QString serial = *client->serialNumber();
  LogCapture log;
  print({{"jobId", "job-8"}});
  ASSERT_TRUE(waitUntil([&] { return commands.contains(QStringLiteral("print")) && !client->isSending(); }));
  runTask(client->emitJob(QStringLiteral("completed"), std::nullopt, 600, 1234));
  ASSERT_TRUE(waitForSent(0, QStringLiteral("job")));
  const Json sent = jobEvents().at(0);
  EXPECT_EQ(sent, (Json{{"serialNumber", json::str(serial)},
                        {"jobId", "job-8"},
                        {"state", "completed"},
                        {"printSeconds", 600},
                        {"filamentUsed", 1234}}));
  EXPECT_TRUE(log.contains(QStringLiteral("[EVENT] ") + serial +
                           QStringLiteral(": job completed jobId=job-8 printSeconds=600 filamentUsed=1234")));
  EXPECT_TRUE(calls.contains(QStringLiteral("fetchTimelapse")));
  EXPECT_TRUE(uploaderCalls.contains(QStringLiteral("timelapse /tmp/job-8.mp4 job-8")));
  EXPECT_FALSE(client->isPrinting());
  EXPECT_FALSE(client->jobId());

  // The end of an older job is reported but leaves the current one alone.
  print({{"jobId", "job-9"}});
  ASSERT_TRUE(waitUntil([&] { return client->jobId() == QStringLiteral("job-9") && !client->isSending(); }));
  runTask(client->emitJob(QStringLiteral("canceled"), QStringLiteral("job-8")));
  ASSERT_TRUE(waitForSent(0, QStringLiteral("job"), 2));
  EXPECT_EQ(jobEvents().back(), job(QStringLiteral("job-8"), "canceled"));
  EXPECT_EQ(client->jobId(), QStringLiteral("job-9"));
  EXPECT_TRUE(client->isPrinting());
}

TEST_F(JobsTest, AFailedHandOverClearsSendingAndKeepsTheJobRecorded) {
  struct Case {
    const char* name;
    PrinterType family;
    const char* failingStep;
    QStringList wantCommands;
  };
  const std::vector<Case> cases = {
      {"the printer refuses the job", PrinterType::prusa, "print", {"print"}},
      {"the timelapse cannot be switched on", PrinterType::bambu, "enableTimelapse", {"enableTimelapse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->type = c.family;
    commands.clear();
    const QString failing = QString::fromLatin1(c.failingStep);
    commandHandler = [failing](QString event, Json) -> QCoro::Task<> {
      if (event == failing) throw StateError(QStringLiteral("printer said no"));
      co_return;
    };
    build();
    connect();
    LogCapture log;
    const size_t from = mark();
    print({{"jobId", "job-10"}});
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[ERROR] Halcy: print failed: printer said no")); }));
    EXPECT_EQ(commands, c.wantCommands);
    EXPECT_FALSE(client->isSending());
    EXPECT_TRUE(client->isPrinting());
    EXPECT_EQ(client->jobId(), QStringLiteral("job-10"));
    // Sent as being sent, then again without the upload text.
    ASSERT_TRUE(waitForSent(from, QStringLiteral("statusUpdate"), 2));
    const auto statuses = sentSince(from, QStringLiteral("status"));
    EXPECT_EQ(statuses.at(0).payload.value("progressDetail", ""), "Sending file to printer");
    EXPECT_EQ(statuses.back().payload.value("progressDetail", ""), "Preparing");
  }
}

TEST_F(JobsTest, UploadAddressesComeFromTheCloudWhileConnected) {
  connect();
  const auto answer = runTask(client->requestUploadUrl(QStringLiteral("job-1"), QStringLiteral("printing")));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "SUCCESS");
  EXPECT_EQ(sentSince(0, QStringLiteral("getUrl")).back().payload,
            (Json{{"serialNumber", json::str(*client->serialNumber())},
                  {"method", "post"},
                  {"type", "printing"},
                  {"jobId", "job-1"}}));
  runTask(client->disconnect());
  EXPECT_FALSE(runTask(client->requestUploadUrl(std::nullopt, QStringLiteral("idle"))));
}
