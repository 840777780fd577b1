#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "support/test_support.h"

namespace {

// The object under a frame's "Status" key, with `print` merged into its "PrintInfo".
ElegooPrinterSnapshot snapshotOf(const char* status, const char* print = nullptr) {
  Json s = Json::parse(status);
  if (print) s["PrintInfo"] = Json::parse(print);
  return ElegooPrinterSnapshot::fromStatus(s);
}

// 2025-06-15T15:06:40.000Z
const ManualClock clock0;

}  // namespace

TEST(ElegooSdcpReaders, ReadNumbersWhicheverWayThePrinterWritesThem) {
  const auto i = [](const char* text) { const Json j = Json::parse(text); return sdcp::intOf(&j); };
  const auto r = [](const char* text) { const Json j = Json::parse(text); return sdcp::realOf(&j); };
  const auto t = [](const char* text) { const Json j = Json::parse(text); return sdcp::textOf(&j); };
  EXPECT_EQ(i("12"), 12);
  EXPECT_EQ(i("12.9"), 12);
  EXPECT_EQ(i("-12.9"), -12);
  EXPECT_EQ(i("\" 42 \""), 42);
  EXPECT_EQ(i("\"4.2\""), std::nullopt);
  EXPECT_EQ(i("null"), std::nullopt);
  EXPECT_EQ(i("true"), std::nullopt);
  EXPECT_EQ(i("1e30"), std::nullopt);
  EXPECT_EQ(i("18446744073709551615"), std::nullopt);
  EXPECT_EQ(sdcp::intOf(nullptr), std::nullopt);
  EXPECT_EQ(r("210"), 210.0);
  EXPECT_EQ(r("\"21.5\""), 21.5);
  EXPECT_EQ(r("\"nan\""), std::nullopt);
  EXPECT_EQ(r("\"hot\""), std::nullopt);
  EXPECT_EQ(t("\"  Benchy.gcode \""), QStringLiteral("Benchy.gcode"));
  EXPECT_EQ(t("\"   \""), std::nullopt);
  EXPECT_EQ(t("5"), QStringLiteral("5"));
}

TEST(ElegooPrinterSnapshot, ReadsTheStatusObject) {
  const ElegooPrinterSnapshot s = snapshotOf(
      R"({"CurrentStatus": [1, "x", 2.7, null], "TempOfNozzle": 215, "TempTargetNozzle": "220.5",
          "TempOfHotbed": 60.2, "TempTargetHotbed": 60, "TempOfBox": 30, "TempTargetBox": 0})",
      R"({"Status": 13, "ErrorNumber": 0, "CurrentLayer": 5, "TotalLayer": 200, "CurrentTicks": 600.5,
          "TotalTicks": 2400, "Progress": 25, "Filename": "Benchy.gcode", "TaskId": " t-1 ", "PrintSpeedPct": 100})");
  EXPECT_EQ(s.machineStates, (QList<int>{1, 2}));
  EXPECT_EQ(s.machineState(), 1);
  EXPECT_EQ(s.printStatus, 13);
  EXPECT_EQ(s.nozzleTemp, 215.0);
  EXPECT_EQ(s.nozzleTarget, 220.5);
  EXPECT_EQ(s.chamberTarget, 0.0);
  EXPECT_EQ(s.currentTicks, 600.5);
  EXPECT_EQ(s.totalTicks, 2400);
  EXPECT_EQ(s.taskId, QStringLiteral("t-1"));
  EXPECT_EQ(s.printSpeed, 100);
  // No list, no print information: no states, nothing known.
  EXPECT_EQ(snapshotOf(R"({"CurrentStatus": 1, "PrintInfo": "busy"})"), ElegooPrinterSnapshot());
  EXPECT_EQ(ElegooPrinterSnapshot().machineState(), 0);
}

// Values nested far deeper than the intake lets through (a status built without it)
// read as missing, without one call per level.
TEST(ElegooPrinterSnapshot, DeeplyNestedValuesReadAsMissing) {
  for (const int depth : {11000, 200000}) {
    const QByteArray deep = QByteArray(depth, '[') + "1" + QByteArray(depth, ']');
    // Read without the depth limit (nlohmann's own parser copies deep values whole).
    const json::Limits unbounded{.maxDepth = 1000000};
    const Json status = *json::read(R"({"CurrentStatus": )" + deep + R"(, "TempOfNozzle": )" + deep +
                                        R"(, "PrintInfo": {"Status": )" + deep + R"(, "TaskId": )" + deep + "}}",
                                    unbounded)
                             .value;
    const ElegooPrinterSnapshot s = ElegooPrinterSnapshot::fromStatus(status);
    EXPECT_FALSE(s.printStatus) << depth;
    EXPECT_FALSE(s.nozzleTemp) << depth;
    EXPECT_TRUE(s.machineStates.isEmpty()) << depth;
  }
}

TEST(ElegooStatusMapper, StatusCodeFollowsTheRuleOrder) {
  struct Case {
    const char* states;
    const char* print;
    int code;
    const char* label;
  };
  const Case cases[] = {
      {"[]", "{}", 0, "Idle"},
      {"[1]", R"({"Status": 13, "ErrorNumber": 5})", 12, "Error"},
      {"[1]", R"({"Status": 13, "ErrorNumber": 0})", 3, "Job Printing"},
      {"[10, 1]", R"({"Status": 13})", 10, "Changing filament"},
      {"[10]", R"({"Status": 9})", 10, "Changing filament"},
      {"[0]", R"({"Status": 5})", 4, "Paused"},
      {"[0]", R"({"Status": 6})", 4, "Paused"},
      {"[1]", R"({"Status": 7})", 6, "Canceling"},
      {"[0]", R"({"Status": 9})", 15, "Clear build plate"},
      {"[0]", R"({"Status": 1})", 2, "Preparing"},
      {"[0]", R"({"Status": 10})", 2, "Preparing"},
      {"[0]", R"({"Status": 16})", 2, "Preparing"},
      {"[0]", R"({"Status": 18})", 2, "Preparing"},
      {"[0]", R"({"Status": 20})", 2, "Preparing"},
      {"[0]", R"({"Status": 21})", 2, "Preparing"},
      // Print status 0, 8, none and unknown values fall to the machine state.
      {"[0]", R"({"Status": 8})", 0, "Idle"},
      {"[3]", R"({"Status": 8})", 2, "Preparing"},
      {"[1]", R"({"Status": 0})", 3, "Job Printing"},
      {"[1]", "{}", 3, "Job Printing"},
      {"[0]", R"({"Status": 99})", 0, "Idle"},
      {"[]", R"({"Status": "13"})", 3, "Job Printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.states) + " " + c.print);
    const ElegooPrinterSnapshot s =
        snapshotOf((std::string(R"({"CurrentStatus": )") + c.states + "}").c_str(), c.print);
    EXPECT_EQ(wireCode(ElegooStatusMapper::statusCode(s)), c.code);
    EXPECT_EQ(ElegooStatusMapper::statusLabel(s), QString::fromUtf8(c.label));
  }
  // Labels of the codes the mapping never produces.
  EXPECT_EQ(ElegooStatusMapper::labelOf(CloudStatus::complete), QStringLiteral("Complete"));
  EXPECT_EQ(ElegooStatusMapper::labelOf(CloudStatus::doorOpen), QStringLiteral("Door open"));
}

TEST(ElegooStatusMapper, JobFiguresFromTheTicks) {
  struct Case {
    const char* print;
    std::optional<double> percent;
    std::optional<qint64> remaining;
  };
  const Case cases[] = {
      {R"({"Status": 13, "CurrentTicks": 600, "TotalTicks": 2400, "Progress": 3})", 25.0, 1800},
      // No total: the printer's own figure.
      {R"({"Status": 13, "CurrentTicks": 600, "TotalTicks": 0, "Progress": 40})", 40.0, 0},
      {R"({"Status": 13, "CurrentTicks": 3000, "TotalTicks": 2400})", 100.0, 0},
      // Halves round away from zero.
      {R"({"Status": 13, "CurrentTicks": 600.5, "TotalTicks": 2400})", 600.5 / 24.0, 1800},
      {R"({"Status": 13, "TotalTicks": 2400})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    const ElegooPrinterSnapshot s = snapshotOf(R"({"CurrentStatus": [1]})", c.print);
    EXPECT_EQ(ElegooStatusMapper::_percent(s), c.percent);
    EXPECT_EQ(ElegooStatusMapper::_remainingSeconds(s), c.remaining);
  }
}

// What only the Centauri Carbon sends (the layout all families share is tested in
// halcy_status_maps_test): the task id names a job the cloud did not send, and ticks
// round to whole seconds halves away from zero.
TEST(ElegooStatusMapper, CloudMapsWhilePrinting) {
  const ElegooStatusMapper mapper(clock0);
  const GcodeInfo gcode(1000, 5000);
  const ElegooPrinterSnapshot s = snapshotOf(
      R"({"CurrentStatus": [1], "TempOfNozzle": 215, "TempTargetNozzle": 220, "TempOfHotbed": 60.25,
          "TempTargetHotbed": 60})",
      R"({"Status": 13, "CurrentTicks": 600.5, "TotalTicks": 2400, "TaskId": "t-7"})");
  const Json status = HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(s, std::nullopt, gcode));
  EXPECT_EQ(status["progressDetail"], "Printing Job: t-7 Percent Complete: 25.0%");
  EXPECT_EQ(status["jobId"], "0");
  EXPECT_EQ(status["printSeconds"], 601);
  const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(s, QStringLiteral("job-9"), gcode));
  EXPECT_EQ(update["startTime"], "2025-06-15T14:56:39.000Z");
  EXPECT_EQ(update["printSeconds"], 601);
  // The job id names the job; with neither job nor task id it is "local".
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(s, QStringLiteral("job-9"), gcode))["progressDetail"],
            "Printing Job: job-9 Percent Complete: 25.0%");
  const ElegooPrinterSnapshot untitled =
      snapshotOf(R"({"CurrentStatus": [1]})", R"({"Status": 13, "CurrentTicks": 600, "TotalTicks": 2400})");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(untitled, std::nullopt, gcode))["progressDetail"],
            "Printing Job: local Percent Complete: 25.0%");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(untitled, QStringLiteral("job-9"), gcode))["jobId"], "job-9");
  // A job id without text is no job.
  const CloudStatusFigures blank = mapper.figures(untitled, QString(), gcode);
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), blank)["jobId"], "0");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), blank)["progressDetail"],
            "Printing Job: local Percent Complete: 25.0%");
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), blank)["file"], "");
}

TEST(ElegooStatusMapper, CloudMapsOfFinishedAndFailedPrinters) {
  const ElegooStatusMapper mapper(clock0);
  const GcodeInfo gcode(1000, 5000);
  // Finished: the whole filament, the time printed, no remaining time, no job but the file.
  const ElegooPrinterSnapshot done =
      snapshotOf(R"({"CurrentStatus": [0]})", R"({"Status": 9, "CurrentTicks": 2400, "TotalTicks": 2400})");
  const Json status = HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(done, QStringLiteral("job-9"), gcode));
  EXPECT_EQ(status["status"], 15);
  EXPECT_EQ(status["progressDetail"], "Clear build plate");
  EXPECT_EQ(status["filamentUsed"], 1000);
  EXPECT_EQ(status["printSeconds"], 2400);
  EXPECT_EQ(status["estimatedTime"], 0);
  EXPECT_EQ(status["jobId"], "0");
  const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(done, QStringLiteral("job-9"), gcode));
  EXPECT_EQ(update["progressDetail"], "clear build plate");
  EXPECT_EQ(update["startTime"], "2025-06-15T15:06:40.000Z");
  EXPECT_EQ(update["file"], "job-9");
  EXPECT_EQ(update["jobId"], "");
  EXPECT_EQ(update["jobID"], "");

  // An error keeps the file but reports no job; "printer:" only for a started print.
  const ElegooPrinterSnapshot failed = snapshotOf(R"({"CurrentStatus": [1]})", R"({"Status": 13, "ErrorNumber": 3})");
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(failed, QStringLiteral("job-9"), gcode))["file"], "job-9");
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(failed, QStringLiteral("job-9"), gcode))["jobId"], "");
  const ElegooPrinterSnapshot starting = snapshotOf(R"({"CurrentStatus": [1]})", R"({"Status": 13, "Progress": 0})");
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(starting, std::nullopt, gcode))["progressDetail"],
            "job printing");
}

TEST(ElegooStatusMapper, StartTimeKeepsMicrosecondsOnlyWhenThereAreAny) {
  ManualClock clock(Clock::TimePoint(std::chrono::microseconds(1750000000123456LL)));
  const ElegooStatusMapper mapper(clock);
  const auto startTime = [&](const ElegooPrinterSnapshot& s) {
    return HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(s, std::nullopt, {}))["startTime"];
  };
  EXPECT_EQ(startTime({}), "2025-06-15T15:06:40.123456Z");
  clock.set(Clock::TimePoint(std::chrono::milliseconds(1750000000120LL)));
  EXPECT_EQ(startTime({}), "2025-06-15T15:06:40.120Z");
  // Ticks count back only while a job runs.
  const ElegooPrinterSnapshot paused = snapshotOf(R"({"CurrentStatus": [0]})", R"({"Status": 6, "CurrentTicks": 60})");
  EXPECT_EQ(startTime(paused), "2025-06-15T15:05:40.120Z");
  const ElegooPrinterSnapshot finished = snapshotOf(R"({"CurrentStatus": [0]})", R"({"Status": 9, "CurrentTicks": 60})");
  EXPECT_EQ(startTime(finished), "2025-06-15T15:06:40.120Z");
}

TEST(ElegooStatusMapper, RuntimeState) {
  const ElegooStatusMapper mapper(clock0);
  const QDateTime lastFrame = QDateTime::fromSecsSinceEpoch(1749999990);

  const PrinterRuntimeState idle = mapper.toRuntime({}, {}, true, std::nullopt);
  EXPECT_EQ(idle.connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(idle.lastReportAt, clock0.nowDateTime());
  EXPECT_EQ(idle.halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(idle.progressDetail, QStringLiteral("Idle"));
  EXPECT_EQ(idle.gcodeState, QStringLiteral("IDLE"));
  EXPECT_EQ(idle.printSeconds, std::nullopt);
  EXPECT_EQ(idle.filamentUsed, std::nullopt);
  EXPECT_TRUE(idle.lanConnected);
  EXPECT_FALSE(idle.cloudConnected);
  EXPECT_EQ(idle.jobId, std::nullopt);

  const ElegooPrinterSnapshot printing = snapshotOf(
      R"({"CurrentStatus": [1], "TempOfNozzle": 215, "TempOfBox": 31, "TempTargetBox": 0})",
      R"({"Status": 13, "CurrentTicks": 600, "TotalTicks": 2400})");
  const PrinterRuntimeState running = mapper.toRuntime(printing, GcodeInfo(1000, 5000), false, lastFrame);
  EXPECT_EQ(running.connection, BridgeConnectionState::offline);
  EXPECT_FALSE(running.lanConnected);
  EXPECT_EQ(running.lastReportAt, lastFrame);
  EXPECT_EQ(running.halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(running.gcodeState, QStringLiteral("JOB PRINTING"));
  EXPECT_EQ(running.printSeconds, 600);
  EXPECT_EQ(running.estimatedTime, 1800);
  EXPECT_EQ(running.filamentUsed, 250);
  EXPECT_EQ(running.nozzleTemp, 215.0);
  EXPECT_EQ(running.chamberTemp, 31.0);
  EXPECT_EQ(running.chamberTarget, 0.0);
  EXPECT_EQ(mapper.toRuntime({}, {}, false, std::nullopt).lastReportAt, std::nullopt);

  // A print that stopped short of completion reads as canceled once the printer idles.
  EXPECT_EQ(mapper.toRuntime({}, {}, true, std::nullopt, true).gcodeState, QStringLiteral("CANCELED"));
  EXPECT_EQ(mapper.toRuntime(printing, {}, true, std::nullopt, true).gcodeState, QStringLiteral("JOB PRINTING"));

  // Readings no printer can have are unknown in the window as in the cloud.
  const PrinterRuntimeState hostile = mapper.toRuntime(
      snapshotOf(R"({"CurrentStatus": [1], "TempOfNozzle": 1e308, "TempOfBox": -273})",
                 R"({"Status": 13, "CurrentTicks": 1e10, "TotalTicks": 2400, "Progress": 420})"),
      GcodeInfo(1000, 5000), true, std::nullopt);
  EXPECT_EQ(hostile.halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(hostile.nozzleTemp, std::nullopt);
  EXPECT_EQ(hostile.chamberTemp, std::nullopt);
  EXPECT_EQ(hostile.printSeconds, std::nullopt);
  EXPECT_EQ(hostile.estimatedTime, 0);  // the ticks passed the total
  EXPECT_EQ(hostile.filamentUsed, 1000);  // and so the job is done
}
