#include <gtest/gtest.h>

#include "core/clock.h"
#include "halcy/halcy_status_maps.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "support/test_support.h"

namespace {

ElegooCc2Snapshot snap(const char* tree) { return ElegooCc2Snapshot::fromStatus(Json::parse(tree)); }

struct CodeCase {
  const char* tree;
  int code;
  const char* label;
};

}  // namespace

TEST(ElegooCc2StatusMapper, StatusCodeRulesInOrder) {
  const CodeCase cases[] = {
      {R"({})", 0, "Idle"},
      // 1: error comes before everything, a finished sub-status included
      {R"({"machine_status": {"status": 14, "sub_status": 2077}})", 12, "Error"},
      // 2: filament changes, each range at both ends, before a printing state
      {R"({"machine_status": {"sub_status": 1061}, "print_status": {"state": "printing"}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1062}, "print_status": {"state": "printing"}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1065}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1134}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1145}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1150}})", 10, "Changing filament"},
      {R"({"machine_status": {"sub_status": 1166}})", 10, "Changing filament"},
      {R"({"sub_status": 1163})", 10, "Changing filament"},  // the top-level sub_status
      // 3-6: sub-states of a finished, canceled or paused job
      {R"({"machine_status": {"status": 2, "sub_status": 2077}})", 15, "Clear build plate"},
      {R"({"machine_status": {"status": 2, "sub_status": 2503}})", 6, "Canceling"},
      {R"({"machine_status": {"status": 2, "sub_status": 2504}})", 0, "Idle"},
      {R"({"machine_status": {"status": 2, "sub_status": 2501}})", 4, "Paused"},
      {R"({"machine_status": {"status": 2, "sub_status": 2502}})", 4, "Paused"},
      {R"({"machine_status": {"status": 2, "sub_status": 2505}})", 4, "Paused"},
      // 7: printing, preparing until the first layer
      {R"({"machine_status": {"status": 2, "sub_status": 1066}, "print_status": {"state": "printing", "current_layer": 0}})", 2, "Preparing"},
      {R"({"machine_status": {"status": 2, "sub_status": 1066}, "print_status": {"state": "printing", "current_layer": 5}})", 3, "Job Printing"},
      {R"({"machine_status": {"status": 2, "sub_status": 1045}, "print_status": {"state": "printing"}})", 2, "Preparing"},
      {R"({"machine_status": {"status": 2, "sub_status": 2075}, "print_status": {"state": "printing"}})", 3, "Job Printing"},
      {R"({"print_status": {"state": "printing", "current_layer": 3}})", 3, "Job Printing"},
      // "printing" with status 1 falls through to rule 13
      {R"({"machine_status": {"status": 1}, "print_status": {"state": "printing"}})", 0, "Idle"},
      // 8-12: states, read in lower case
      {R"({"print_status": {"state": "PAUSED"}})", 4, "Paused"},
      {R"({"print_status": {"state": "pausing"}})", 4, "Paused"},
      {R"({"print_status": {"state": "stopping"}})", 6, "Canceling"},
      {R"({"print_status": {"state": "complete"}})", 15, "Clear build plate"},
      {R"({"print_status": {"state": " Finished "}})", 15, "Clear build plate"},
      {R"({"print_status": {"state": "error"}})", 12, "Error"},
      {R"({"machine_status": {"status": 2}, "print_status": {"state": "cancelled"}})", 0, "Idle"},
      // 13-16: the machine status alone
      {R"({"machine_status": {"status": 1}})", 0, "Idle"},
      {R"({"machine_status": {"status": 2, "sub_status": 0}, "print_status": {"current_layer": 0}})", 2, "Preparing"},
      {R"({"machine_status": {"status": 2, "sub_status": 0}, "print_status": {"current_layer": 12}})", 3, "Job Printing"},
      {R"({"machine_status": {"status": "2", "sub_status": 2801}, "print_status": {"current_layer": 0}})", 2, "Preparing"},
      {R"({"machine_status": {"status": 3}})", 10, "Changing filament"},
      {R"({"machine_status": {"status": 4}})", 10, "Changing filament"},
      {R"({"machine_status": {"status": 13}})", 10, "Changing filament"},
      {R"({"machine_status": {"status": 7}})", 2, "Preparing"},
      // a top-level value that is no object counts as empty
      {R"({"machine_status": 2, "print_status": "printing"})", 0, "Idle"},
  };
  for (const CodeCase& c : cases) {
    const ElegooCc2Snapshot s = snap(c.tree);
    EXPECT_EQ(wireCode(ElegooCc2StatusMapper::statusCode(s)), c.code) << c.tree;
    EXPECT_EQ(ElegooCc2StatusMapper::statusLabel(s), QString::fromUtf8(c.label)) << c.tree;
  }
}

TEST(ElegooCc2StatusMapper, PrintingAndCompleteFlags) {
  struct Case {
    const char* tree;
    bool printing;
    bool complete;
  } cases[] = {
      {R"({})", false, false},
      {R"({"machine_status": {"status": 2}})", true, false},
      {R"({"machine_status": {"status": 2, "sub_status": 2077}})", false, true},
      {R"({"machine_status": {"status": 2, "sub_status": 2503}})", false, false},
      {R"({"machine_status": {"status": 2, "sub_status": 2504}})", false, false},
      {R"({"machine_status": {"status": 1}, "print_status": {"state": "printing"}})", false, false},
      {R"({"machine_status": {"status": 2}, "print_status": {"state": "paused"}})", true, false},
      {R"({"machine_status": {"status": 2}, "print_status": {"state": "pausing"}})", false, false},
      {R"({"machine_status": {"status": 2}, "print_status": {"state": "completed"}})", false, true},
  };
  for (const Case& c : cases) {
    const ElegooCc2Snapshot s = snap(c.tree);
    EXPECT_EQ(s.isPrinting(), c.printing) << c.tree;
    EXPECT_EQ(s.isComplete(), c.complete) << c.tree;
  }
}

TEST(ElegooCc2StatusMapper, ReadsLooselyTypedValues) {
  const ElegooCc2Snapshot s = snap(R"({
    "machine_status": {"status": 2.9, "sub_status": " 1066 ", "progress": "37.5"},
    "print_status": {"state": 7, "current_layer": "x", "print_duration": "12.5", "remaining_time_sec": "125.6"},
    "extruder": {"temperature": 215.3, "target": "220"},
    "heater_bed": {"temperature": null, "target": true},
    "ztemperature_sensor": {"temperature": 31}})");
  EXPECT_EQ(s.status, 2);  // truncated
  EXPECT_EQ(s.subStatus, 1066);
  EXPECT_EQ(s.progress, 37.5);
  EXPECT_EQ(s.state, QStringLiteral("7"));
  EXPECT_EQ(s.currentLayer, std::nullopt);
  EXPECT_EQ(s.printDuration, 12.5);
  EXPECT_EQ(s.remainingSeconds, 125.6);
  EXPECT_EQ(s.nozzleTemp, 215.3);
  EXPECT_EQ(s.nozzleTarget, 220.0);
  EXPECT_EQ(s.bedTemp, std::nullopt);
  EXPECT_EQ(s.bedTarget, std::nullopt);
  EXPECT_EQ(s.chamberTemp, 31.0);
}

TEST(ElegooCc2StatusMapper, RuntimeStateOfAJobAndOfAnIdlePrinter) {
  ManualClock clock;
  const ElegooCc2StatusMapper mapper(clock);
  const GcodeInfo gcode(1000, 4096);

  const PrinterRuntimeState printing = mapper.toRuntime(
      snap(R"({"machine_status": {"status": 2, "sub_status": 1066, "progress": 40},
               "print_status": {"state": "printing", "current_layer": 4, "print_duration": 90.5, "remaining_time_sec": "125.6"},
               "extruder": {"temperature": 215, "target": 220}, "heater_bed": {"temperature": 60, "target": 60},
               "ztemperature_sensor": {"temperature": 31}})"),
      true, gcode, true);
  EXPECT_EQ(printing.halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(printing.gcodeState, QStringLiteral("JOB PRINTING"));
  EXPECT_EQ(printing.progressDetail, QStringLiteral("Job Printing"));
  EXPECT_EQ(printing.connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(printing.lastReportAt, clock.nowDateTime());
  EXPECT_EQ(printing.printSeconds, 91);  // halves away from zero
  EXPECT_EQ(printing.estimatedTime, 126);
  EXPECT_EQ(printing.filamentUsed, 400);
  EXPECT_EQ(printing.nozzleTemp, 215.0);
  EXPECT_EQ(printing.bedTarget, 60.0);
  EXPECT_EQ(printing.chamberTemp, 31.0);
  EXPECT_EQ(printing.chamberTarget, std::nullopt);
  EXPECT_TRUE(printing.accessCodeRejected);
  EXPECT_TRUE(printing.lanConnected);
  EXPECT_FALSE(printing.cloudConnected);

  const PrinterRuntimeState idle = mapper.toRuntime(ElegooCc2Snapshot{}, false, gcode, false);
  EXPECT_EQ(idle.halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(idle.gcodeState, QStringLiteral("IDLE"));
  EXPECT_EQ(idle.connection, BridgeConnectionState::offline);
  EXPECT_EQ(idle.lastReportAt, std::nullopt);
  EXPECT_EQ(idle.printSeconds, std::nullopt);
  EXPECT_EQ(idle.filamentUsed, std::nullopt);
  EXPECT_EQ(idle.estimatedTime, std::nullopt);

  // A finished job keeps its time and reports the file's whole filament.
  const PrinterRuntimeState finished = mapper.toRuntime(
      snap(R"({"machine_status": {"status": 1, "sub_status": 2077, "progress": 100},
               "print_status": {"print_duration": 600, "remaining_time_sec": -3}})"),
      false, gcode, true);
  EXPECT_EQ(finished.halcyStatusCode, CloudStatus::clearPlate);
  EXPECT_EQ(finished.printSeconds, 600);
  EXPECT_EQ(finished.filamentUsed, 1000);
  EXPECT_EQ(finished.estimatedTime, std::nullopt);

  const PrinterRuntimeState canceling = mapper.toRuntime(
      snap(R"({"machine_status": {"status": 2, "sub_status": 2503}, "print_status": {"remaining_time_sec": -3}})"), false,
      gcode, true);
  EXPECT_EQ(canceling.estimatedTime, 0);
}

TEST(ElegooCc2StatusMapper, AJobStoppedAtThePrinterReadsCanceledNotIdle) {
  // The session tells a canceled job from a completed one by this word.
  const ElegooCc2StatusMapper mapper;
  for (const char* tree : {R"({"machine_status": {"status": 1, "sub_status": 2504}})",
                           R"({"machine_status": {"status": 2}, "print_status": {"state": "stopped"}})",
                           R"({"print_status": {"state": "Canceled"}})"}) {
    const PrinterRuntimeState state = mapper.toRuntime(snap(tree), false, {}, true);
    EXPECT_EQ(state.halcyStatusCode, CloudStatus::idle) << tree;
    EXPECT_EQ(state.gcodeState, QStringLiteral("CANCELED")) << tree;
  }
}

TEST(ElegooCc2StatusMapper, StatusUpdateMap) {
  ManualClock clock(Clock::TimePoint(std::chrono::milliseconds(1750000000250)));
  const ElegooCc2StatusMapper mapper(clock);
  const ElegooCc2Snapshot printing = snap(R"({"machine_status": {"status": 2, "sub_status": 1066, "progress": 37.5},
      "print_status": {"state": "printing", "current_layer": 4, "print_duration": 60, "remaining_time_sec": 30},
      "extruder": {"temperature": 215, "target": 220}, "heater_bed": {"temperature": 60.5, "target": 60}})");
  // What only the Centauri Carbon 2 sends (the layout all families share is tested in
  // halcy_status_maps_test): a start time in whole milliseconds, whatever the clock holds.
  clock.advance(std::chrono::microseconds(999));
  const Json m = HalcyStatusMaps::statusUpdate(QStringLiteral("CLOUD1"), mapper.figures(printing, QStringLiteral("job-7"), GcodeInfo(1000, 4096)));
  EXPECT_EQ(m["startTime"], "2025-06-15T15:05:40.250Z");
  EXPECT_EQ(m["progressDetail"], "printer:38%");  // 37.5 rounds up
  EXPECT_EQ(m["filamentUsed"], 375);
  clock.set(Clock::TimePoint(std::chrono::milliseconds(1750000000250)));

  struct Case {
    const char* tree;
    std::optional<QString> jobId;
    const char* detail;
    const char* file;
    const char* job;
  } cases[] = {
      {R"({"machine_status": {"status": 2, "progress": 0.4}, "print_status": {"current_layer": 1}})", std::nullopt,
       "job printing", "", ""},
      {R"({"machine_status": {"status": 2, "sub_status": 2077}})", QStringLiteral("abc"), "clear build plate", "abc", ""},
      {R"({"machine_status": {"status": 1}})", QStringLiteral("abc"), "idle", "", ""},
      {R"({"machine_status": {"status": 14}})", QStringLiteral("abc"), "error", "abc", ""},
      {R"({"machine_status": {"status": 2, "sub_status": 2501}})", QStringLiteral("0"), "paused", "0", ""},
  };
  for (const Case& c : cases) {
    const Json u = HalcyStatusMaps::statusUpdate(QStringLiteral("S"), mapper.figures(snap(c.tree), c.jobId, {}));
    EXPECT_EQ(u["progressDetail"], c.detail) << c.tree;
    EXPECT_EQ(u["file"], c.file) << c.tree;
    EXPECT_EQ(u["jobId"], c.job) << c.tree;
    EXPECT_EQ(u["jobID"], c.job) << c.tree;
  }
  // An idle printer reports no job figures and "now" as its start.
  const Json idle = HalcyStatusMaps::statusUpdate(QStringLiteral("S"), mapper.figures(snap(R"({"print_status": {"print_duration": 60}})"),
                                          std::nullopt, GcodeInfo(1000, 4096)));
  EXPECT_EQ(idle["printSeconds"], 0);
  EXPECT_EQ(idle["filamentUsed"], 0);
  EXPECT_EQ(idle["startTime"], "2025-06-15T15:06:40.250Z");
  EXPECT_EQ(idle["temperature"].dump(), "0.0");
}

TEST(ElegooCc2StatusMapper, HalcyStatusMap) {
  const ElegooCc2StatusMapper mapper;
  const ElegooCc2Snapshot printing = snap(R"({"machine_status": {"status": 2, "progress": 37.26},
      "print_status": {"current_layer": 9, "print_duration": 12.5, "remaining_time_sec": 99.5},
      "extruder": {"temperature": 215, "target": 220}})");
  const Json m = HalcyStatusMaps::status(QStringLiteral("CLOUD1"), mapper.figures(printing, std::nullopt, GcodeInfo(std::nullopt, 10)));
  EXPECT_EQ(m["progressDetail"], "Printing Job: local Percent Complete: 37.3%");
  // Halves round away from zero; a file of unknown filament still has its size.
  EXPECT_EQ(m["printSeconds"], 13);
  EXPECT_EQ(m["estimatedTime"], 100);
  EXPECT_EQ(m["filamentUsed"], 0);
  EXPECT_EQ(m["fileSize"], 10);
  // A job id without text still names the job.
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(printing, QString(), {}))["jobId"], "");

  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(printing, QStringLiteral("j1"), {}))["progressDetail"],
            "Printing Job: j1 Percent Complete: 37.3%");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(printing, QStringLiteral("j1"), {}))["jobId"], "j1");
  const ElegooCc2Snapshot finished = snap(R"({"machine_status": {"status": 1, "sub_status": 2077}})");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(finished, QStringLiteral("abc"), {}))["jobId"], "0");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(finished, QStringLiteral("abc"), {}))["progressDetail"],
            "Clear build plate");
}
