#include <gtest/gtest.h>

#include "core/clock.h"
#include "halcy/halcy_status_maps.h"
#include "printers/bambu_ams.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono;

const Clock::TimePoint t0 = Clock::TimePoint(seconds(1750000000));

BambuPrinterSnapshot snap(const char* report) {
  static const ManualClock clock(t0);
  return BambuPrinterSnapshot::defaults().merge(*BambuPrinterSnapshot::fromReport(Json::parse(report), clock));
}

}  // namespace

TEST(BambuStatusMapper, StatusCodesAndLabels) {
  ManualClock clock(t0);
  BambuStatusMapper mapper(clock);
  struct Case {
    const char* report;
    int code;
    const char* label;
  } cases[] = {
      {R"({"print": {"gcode_state": "RUNNING"}})", 3, "Printing"},
      {R"({"print": {"gcode_state": "PAUSE"}})", 4, "Paused"},
      {R"({"print": {"gcode_state": "PREPARE"}})", 2, "Preparing"},
      {R"({"print": {"gcode_state": "slicing"}})", 2, "Preparing"},
      {R"({"print": {"gcode_state": "finish"}})", 15, "Clear build plate"},
      {R"({"print": {"gcode_state": "FAILED", "print_error": 0, "hms": []}})", 0, "Idle"},
      {R"({"print": {"gcode_state": "FAILED", "print_error": 50348044}})", 12, "Error"},
      {R"({"print": {"gcode_state": "ERROR", "hms": [{}, {}]}})", 12, "Error"},
      {R"({"print": {"gcode_state": "IDLE"}})", 0, "Idle"},
      {R"({"print": {"gcode_state": "INIT"}})", 0, "Idle"},
  };
  for (const auto& c : cases) {
    const auto s = snap(c.report);
    EXPECT_EQ(wireCode(mapper.statusCodeFor(s)), c.code) << c.report;
    EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(s, QStringLiteral("1234"), std::nullopt))["progress"],
              c.label)
        << c.report;
  }
  EXPECT_EQ(BambuStatusMapper::_label(CloudStatus::complete), QStringLiteral("Complete"));
}

TEST(BambuStatusMapper, ElapsedSecondsFallBacks) {
  ManualClock clock(t0);
  struct Case {
    const char* report;
    std::optional<Clock::TimePoint> start;
    std::optional<qint64> elapsed;
  } cases[] = {
      {R"({"print": {"mc_print_time": 600}})", std::nullopt, 600},
      {R"({"print": {"gcode_start_time": 1749999100}})", std::nullopt, 900},
      {R"({"print": {"mc_percent": 50, "mc_remaining_time": 30}})", std::nullopt, 1800},
      {R"({"print": {"mc_percent": 99.6, "mc_remaining_time": 1}})", t0 - seconds(70), 70},
      {R"({"print": {"mc_percent": 0.4, "mc_remaining_time": 1}})", std::nullopt, std::nullopt},
      {R"({"print": {"gcode_start_time": 1760000000}})", t0 - seconds(5), 5},  // start in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BambuStatusMapper::elapsedSeconds(snap(c.report), c.start, clock), c.elapsed) << c.report;
  }
}

TEST(BambuStatusMapper, RuntimeState) {
  ManualClock clock(t0);
  BambuStatusMapper mapper(clock);
  const auto running = snap(R"({"print": {"gcode_state": "running", "mc_percent": 42, "nozzle_temper": 210,
      "nozzle_target_temper": 215, "bed_temper": 60, "bed_target_temper": 65, "chamber_temper": 35,
      "mc_remaining_time": 73, "filament_used": 900}})");
  const PrinterRuntimeState r = mapper.toRuntime(running, t0 - seconds(100), QStringLiteral("1234"));
  EXPECT_EQ(r.connection, BridgeConnectionState::lanOnly);
  EXPECT_EQ(r.halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(r.progressDetail, QStringLiteral("Printing Job: 1234 Percent Complete: 42.0%"));
  EXPECT_EQ(r.gcodeState, QStringLiteral("running"));
  EXPECT_EQ(r.estimatedTime, 4380);
  EXPECT_EQ(r.jobId, QStringLiteral("1234"));
  EXPECT_EQ(r.chamberTemp, 35.0);
  EXPECT_FALSE(r.chamberTarget.has_value());
  EXPECT_EQ(r.nozzleTarget, 215.0);
  EXPECT_EQ(r.filamentUsed, 900);
  EXPECT_TRUE(r.lanConnected);
  EXPECT_FALSE(r.cloudConnected);
  EXPECT_FALSE(r.developerMode.has_value());
  EXPECT_EQ(r.lastReportAt, clock.nowDateTime());
  EXPECT_EQ(mapper.toRuntime(running, std::nullopt).progressDetail,
            QStringLiteral("Printing Job: local Percent Complete: 42.0%"));

  EXPECT_EQ(mapper.toRuntime(snap(R"({"print": {"gcode_state": "RUNNING", "subtask_name": "Benchy"}})"),
                             std::nullopt)
                .progressDetail,
            QStringLiteral("Benchy"));
  EXPECT_EQ(mapper.toRuntime(snap(R"({"print": {"gcode_state": "PREPARE"}})"), std::nullopt).progressDetail,
            QStringLiteral("Preparing"));
  const auto prepare = mapper.toRuntime(snap(R"({"print": {"gcode_state": "PREPARE"}})"), std::nullopt);
  EXPECT_FALSE(prepare.jobId.has_value());
  EXPECT_EQ(mapper.toRuntime(snap(R"({"print": {"mc_remaining_time": -1}})"), std::nullopt).estimatedTime, 0);
}

TEST(BambuStatusMapper, CloudMapsAreExactJson) {
  ManualClock clock(t0);
  BambuStatusMapper mapper(clock);
  // What only Bambu printers send (the layout all families share is tested in
  // halcy_status_maps_test): an open door, the chamber, the task name as the file, a
  // start time given as text, and "filamentUsed" right after "printSeconds".
  const auto running = snap(R"({"print": {"gcode_state": "RUNNING", "mc_percent": 42, "nozzle_temper": 210,
      "nozzle_target_temper": 215, "bed_temper": 60.5, "bed_target_temper": 60, "mc_remaining_time": 73,
      "mc_print_time": 1200, "gcode_start_time": "1749998800", "filament_used": 900, "subtask_name": "Benchy",
      "home_flag": 8388608, "chamber_temper": 35}})");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("HC123"), mapper.figures(running, QStringLiteral("1234"), std::nullopt)).dump(),
            R"({"serialNumber":"HC123","status":3,"progress":"Printing","progressDetail":"Printing Job: 1234 Percent Complete: 42.0%",)"
            R"("door":1,"tool0":210.0,"targetTool0":215.0,"bed":60.5,"targetBed":60.0,"chamber":35.0,"printSeconds":1200,)"
            R"("filamentUsed":900,"estimatedTime":4380,"jobId":"1234","bytesRead":0,"fileSize":0})");
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("HC123"), mapper.figures(running, QStringLiteral("1234"), std::nullopt)).dump(),
            R"({"serialNumber":"HC123","status":3,"progress":"0","progressDetail":"printer:42%","estimatedTime":4380,)"
            R"("filamentUsed":900,"startTime":"2025-06-15T14:46:40.000Z","printSeconds":1200,"bytesRead":0,"fileSize":0,)"
            R"("temperature":210.0,"temperature_bed":60.5,"targetTemperature":215.0,"targetTemperature_bed":60.0,)"
            R"("door":true,"file":"Benchy","jobId":"1234","jobID":"1234"})");

  // Before the first report, the start the bridge saw itself, to the microsecond.
  const auto start = t0 - seconds(1) + microseconds(250);
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("HC123"),
                                          mapper.figures(BambuPrinterSnapshot::defaults(), QStringLiteral("77"), start))
                ["startTime"],
            "2025-06-15T15:06:39.000250Z");

  struct JobCase {
    const char* report;
    std::optional<QString> jobId;
    const char* statusJob;
    const char* updateJob;
  } jobs[] = {
      {R"({"print": {"gcode_state": "FAILED", "print_error": 0}})", QStringLiteral("55"), "0", ""},
      {R"({"print": {"gcode_state": "finish"}})", QStringLiteral("55"), "0", ""},
      {R"({"print": {"gcode_state": "PREPARE"}})", std::nullopt, "0", ""},
      {R"({"print": {"gcode_state": "PAUSE"}})", QStringLiteral("55"), "55", "55"},
      {R"({"print": {"gcode_state": "FAILED", "print_error": 1}})", QStringLiteral("55"), "55", "55"},
  };
  for (const auto& c : jobs) {
    const auto s = snap(c.report);
    EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(s, c.jobId, std::nullopt))["jobId"], c.statusJob) << c.report;
    const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("S"), mapper.figures(s, c.jobId, std::nullopt));
    EXPECT_EQ(update["jobId"], c.updateJob) << c.report;
    EXPECT_EQ(update["jobID"], c.updateJob) << c.report;
  }
  // Numbers beyond what the arithmetic holds, or beyond a year of printing, are no
  // estimate and no start time.
  struct RangeCase {
    const char* report;
    qint64 estimatedTime;
    const char* startTime;
  } ranges[] = {
      {R"({"print": {"mc_remaining_time": 9223372036854775807}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"mc_remaining_time": 153722867280912931}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"mc_remaining_time": 153722867280912930}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"mc_remaining_time": 527041}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"mc_remaining_time": 527040}})", 31622400, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"gcode_start_time": 99999999999}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"gcode_start_time": "9223372036854775807"}})", 0, "2025-06-15T15:06:40.000Z"},
      {R"({"print": {"gcode_start_time": 4102444800}})", 0, "2100-01-01T00:00:00.000Z"},
  };
  for (const auto& c : ranges) {
    const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("S"), mapper.figures(snap(c.report), std::nullopt, std::nullopt));
    EXPECT_EQ(update["estimatedTime"], c.estimatedTime) << c.report;
    EXPECT_EQ(update["startTime"], c.startTime) << c.report;
    EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(snap(c.report), std::nullopt, std::nullopt))["estimatedTime"],
              c.estimatedTime)
        << c.report;
  }

  // A chamber that reported only its temperature; a closed door.
  const Json chamber =
      HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(snap(R"({"print": {"chamber_temper": 30, "home_flag": 0}})"),
                           std::nullopt, std::nullopt));
  EXPECT_TRUE(chamber.contains("chamber"));
  EXPECT_FALSE(chamber.contains("targetChamber"));
  EXPECT_FALSE(chamber.contains("door"));

  // The AMS list closes both maps when the printer reports units, and is absent otherwise.
  const auto withAms = snap(R"({"print": {"ams": {"ams": [{"id": "0", "tray": [{"id": "0", "tray_type": "PLA"}]}]}}})");
  const Json expectedAms = HalcyStatusMaps::amsList(BambuAmsStatus::cloudAmsUnits(*withAms.amsRoot));
  for (const Json& map : {HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(withAms, std::nullopt, std::nullopt)),
                          HalcyStatusMaps::statusUpdate(QStringLiteral("S"), mapper.figures(withAms, std::nullopt, std::nullopt))}) {
    EXPECT_EQ(map.items().begin().key(), "serialNumber");
    EXPECT_EQ((--map.end()).key(), "ams");
    EXPECT_EQ(map["ams"], expectedAms);
  }
  EXPECT_FALSE(HalcyStatusMaps::status(QStringLiteral("S"), mapper.figures(snap(R"({"print": {"ams": {"ams": []}}})"), std::nullopt,
                                    std::nullopt))
                   .contains("ams"));
}
