#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "support/test_support.h"

namespace {

MoonrakerSnapshot printing(double filament, std::optional<double> progress = std::nullopt,
                           std::optional<double> duration = std::nullopt) {
  MoonrakerSnapshot s;
  s.printState = QStringLiteral("printing");
  s.filamentUsed = filament;
  s.progress = progress;
  s.printDuration = duration;
  return s;
}

}  // namespace

TEST(MoonrakerSnapshot, ReadsLooselyTypedStatus) {
  const Json status = {
      {"webhooks", {{"state", "  "}}},
      {"print_stats",
       {{"state", "printing"}, {"filename", " part.gcode "}, {"print_duration", "600.5"}, {"filament_used", "n/a"}}},
      {"virtual_sdcard", {{"progress", 0.37}, {"file_size", 1234.9}}},
      {"display_status", {{"progress", 0}}},
      {"toolhead", {{"extruder", "extruder1"}}},
      {"extruder", {{"temperature", 20.0}, {"target", 0.0}}},
      {"extruder1", {{"temperature", "215.3"}, {"target", 215}}},
      {"heater_bed", "not an object"},
      {"heater_generic chamber", {{"temperature", 35.5}, {"target", 40}}}};
  const MoonrakerSnapshot s =
      MoonrakerSnapshot::fromStatus(status, QStringLiteral("heater_generic chamber"), 3600);
  EXPECT_EQ(s.klippyState, QStringLiteral("ready"));
  EXPECT_EQ(s.printState, QStringLiteral("printing"));
  EXPECT_EQ(s.filename, QStringLiteral("part.gcode"));
  EXPECT_EQ(s.printDuration, 600.5);
  EXPECT_EQ(s.filamentUsed, std::nullopt);
  EXPECT_EQ(s.progress, 0.37);  // display_status 0 falls back to virtual_sdcard
  EXPECT_EQ(s.fileSize, 1234);
  EXPECT_EQ(s.nozzleTemp, 215.3);  // the active extruder
  EXPECT_EQ(s.nozzleTarget, 215.0);
  EXPECT_EQ(s.bedTemp, std::nullopt);
  EXPECT_EQ(s.chamberTemp, 35.5);
  EXPECT_EQ(s.chamberTarget, 40.0);
  EXPECT_EQ(s.estimatedSeconds, 3600);

  // display_status wins when above 0; an empty active extruder object falls back.
  const Json other = {{"display_status", {{"progress", 0.5}}},
                      {"virtual_sdcard", {{"progress", 0.9}}},
                      {"toolhead", {{"extruder", "extruder1"}}},
                      {"extruder", {{"temperature", 20.0}}},
                      {"extruder1", Json::object()}};
  const MoonrakerSnapshot t = MoonrakerSnapshot::fromStatus(other, std::nullopt, std::nullopt);
  EXPECT_EQ(t.progress, 0.5);
  EXPECT_EQ(t.nozzleTemp, 20.0);
  EXPECT_EQ(t.printState, QStringLiteral("standby"));
  EXPECT_EQ(MoonrakerSnapshot::fromStatus(Json::array(), std::nullopt, std::nullopt), MoonrakerSnapshot{});
}

TEST(MoonrakerStatusMapper, CodesLabelsAndStates) {
  const struct {
    const char* klippy;
    const char* print;
    std::optional<double> filament;
    int code;
    const char* label;
    const char* gcodeState;
  } cases[] = {
      {"shutdown", "printing", 5.0, 12, "Error", "ERROR"},
      {"error", "standby", {}, 12, "Error", "ERROR"},
      {"disconnected", "complete", {}, 12, "Error", "ERROR"},
      {"startup", "standby", {}, 2, "Preparing", "PREPARING"},
      {"ready", "printing", 0.0, 2, "Preparing", "PREPARING"},
      {"ready", "printing", {}, 2, "Preparing", "PREPARING"},
      {"ready", "printing", 0.4, 3, "Job Printing", "JOB PRINTING"},
      {"ready", "paused", {}, 4, "Paused", "PAUSED"},
      {"ready", "complete", {}, 15, "Clear build plate", "CLEAR BUILD PLATE"},
      {"ready", "error", {}, 12, "Error", "ERROR"},
      {"ready", "standby", {}, 0, "Idle", "IDLE"},
      {"ready", "cancelled", 12.0, 0, "Idle", "CANCELLED"},  // a cancel at the printer stays a cancel
      {"weird", "unknown", {}, 0, "Idle", "IDLE"},
  };
  const MoonrakerStatusMapper mapper;
  for (const auto& c : cases) {
    MoonrakerSnapshot s;
    s.klippyState = QString::fromLatin1(c.klippy);
    s.printState = QString::fromLatin1(c.print);
    s.filamentUsed = c.filament;
    EXPECT_EQ(wireCode(MoonrakerStatusMapper::statusCode(s)), c.code) << c.klippy << "/" << c.print;
    EXPECT_EQ(MoonrakerStatusMapper::statusLabel(s), QString::fromLatin1(c.label)) << c.klippy << "/" << c.print;
    const PrinterRuntimeState r = mapper.toRuntime(s, false, true, std::nullopt);
    EXPECT_EQ(wireCode(r.halcyStatusCode), c.code);
    EXPECT_EQ(r.progressDetail, QString::fromLatin1(c.label));
    EXPECT_EQ(r.gcodeState, QString::fromLatin1(c.gcodeState)) << c.klippy << "/" << c.print;
  }
  EXPECT_EQ(MoonrakerStatusMapper::labelFor(CloudStatus::canceling), QStringLiteral("Canceling"));
}

TEST(MoonrakerStatusMapper, DerivedFigures) {
  const struct {
    const char* what;
    MoonrakerSnapshot snapshot;
    std::optional<qint64> remaining;
  } remaining[] = {
      {"estimate minus duration", [] {
         auto s = printing(1, 0.1, 600);
         s.estimatedSeconds = 3600;
         return s;
       }(), 3000},
      {"from progress", printing(1, 0.25, 600), 1800},
      {"progress too small", printing(1, 0.005, 600), std::nullopt},
      {"estimate below duration", [] {
         auto s = printing(1, 0.9, 600);
         s.estimatedSeconds = 500;
         return s;
       }(), 0},
      {"no duration", printing(1, 0.5), std::nullopt},
  };
  for (const auto& c : remaining) {
    const CloudStatus code = MoonrakerStatusMapper::statusCode(c.snapshot);
    EXPECT_EQ(MoonrakerStatusMapper::remainingSeconds(c.snapshot, code), c.remaining) << c.what;
  }

  // A cancelled job reads idle: no figures, file size 0.
  MoonrakerSnapshot cancelled = printing(50, 0.5, 100);
  cancelled.printState = QStringLiteral("cancelled");
  cancelled.fileSize = 999;
  EXPECT_EQ(MoonrakerStatusMapper::printSeconds(cancelled, CloudStatus::idle), std::nullopt);
  EXPECT_EQ(MoonrakerStatusMapper::percent(cancelled, CloudStatus::idle), std::nullopt);
  EXPECT_EQ(MoonrakerStatusMapper::fileSize(cancelled, CloudStatus::idle), 0);
  // A finished job keeps its time, filament and size, not its percent or remaining time.
  EXPECT_EQ(MoonrakerStatusMapper::printSeconds(cancelled, CloudStatus::clearPlate), 100);
  EXPECT_EQ(MoonrakerStatusMapper::filamentUsed(cancelled, CloudStatus::clearPlate), 50);
  EXPECT_EQ(MoonrakerStatusMapper::fileSize(cancelled, CloudStatus::clearPlate), 999);
  EXPECT_EQ(MoonrakerStatusMapper::percent(cancelled, CloudStatus::clearPlate), std::nullopt);
  EXPECT_EQ(MoonrakerStatusMapper::percent(printing(1, 1.7), CloudStatus::printing), 100.0);
}

TEST(MoonrakerStatusMapper, CloudMapsKeepOrderAndTypes) {
  const ManualClock clock(Clock::TimePoint(std::chrono::milliseconds(1767607872345)));  // 2026-01-05T10:11:12.345Z
  const MoonrakerStatusMapper mapper(clock);
  MoonrakerSnapshot s = printing(1234.6, 0.4246, 600.4);
  s.filename = QStringLiteral("part.gcode");
  s.fileSize = 2048;
  s.nozzleTemp = 215.0;
  s.nozzleTarget = 215.0;
  s.bedTemp = 60.0;
  s.bedTarget = 60.0;

  // What only Moonraker printers send (the layout all families share is tested in
  // halcy_status_maps_test): the file name names a job the cloud did not send; figures
  // round halves away from zero.
  const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(s, QStringLiteral("7311")));
  EXPECT_EQ(update["progressDetail"], "printer:42%");
  EXPECT_EQ(update["estimatedTime"], 814);
  EXPECT_EQ(update["filamentUsed"], 1235);
  EXPECT_EQ(update["startTime"], "2026-01-05T10:01:12.345Z");
  EXPECT_EQ(update["printSeconds"], 600);
  EXPECT_EQ(update["fileSize"], 2048);
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(s, std::nullopt))["progressDetail"],
            "Printing Job: part.gcode Percent Complete: 42.5%");

  // Percent 0.3 rounds to 0 in "statusUpdate" but reads 0.3% in "status".
  s.progress = 0.003;
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(s, std::nullopt))["progressDetail"], "job printing");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(s, std::nullopt))["progressDetail"],
            "Printing Job: part.gcode Percent Complete: 0.3%");

  // A finished job: the job id goes to "file", never to "jobId"; unknowns are zeros of
  // their type.
  MoonrakerSnapshot done;
  done.printState = QStringLiteral("complete");
  const Json finished = HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(done, QStringLiteral("7311")));
  EXPECT_EQ(finished["jobId"], "");
  EXPECT_EQ(finished["jobID"], "");
  EXPECT_EQ(finished["file"], "7311");
  EXPECT_EQ(finished["progressDetail"], "clear build plate");
  EXPECT_EQ(finished["startTime"], "2026-01-05T10:11:12.345Z");
  EXPECT_TRUE(finished["temperature"].is_number_float());
  EXPECT_TRUE(finished["estimatedTime"].is_number_integer());
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), mapper.figures(done, QStringLiteral("7311")))["jobId"], "0");
  // Idle: no file.
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), mapper.figures(MoonrakerSnapshot{}, QStringLiteral("7311")))["file"], "");
}

TEST(MoonrakerStatusMapper, RuntimeState) {
  const ManualClock clock;
  const MoonrakerStatusMapper mapper(clock);
  MoonrakerSnapshot s = printing(10, 0.5, 100);
  s.chamberTemp = 33.0;
  s.chamberTarget = 0.0;
  const QDateTime answered = QDateTime::fromMSecsSinceEpoch(1000);

  const PrinterRuntimeState up = mapper.toRuntime(s, true, true, answered);
  EXPECT_EQ(up.connection, BridgeConnectionState::lanOnly);
  EXPECT_TRUE(up.lanConnected);
  EXPECT_TRUE(up.accessCodeRejected);
  EXPECT_EQ(up.lastReportAt, answered);
  EXPECT_EQ(up.chamberTemp, 33.0);
  EXPECT_EQ(up.printSeconds, 100);
  EXPECT_EQ(up.filamentUsed, 10);
  EXPECT_EQ(up.estimatedTime, 100);
  EXPECT_FALSE(up.cloudConnected);
  EXPECT_EQ(up.jobId, std::nullopt);

  EXPECT_EQ(mapper.toRuntime(s, false, true, std::nullopt).lastReportAt, clock.nowDateTime());
  const PrinterRuntimeState down = mapper.toRuntime(s, false, false, std::nullopt);
  EXPECT_EQ(down.connection, BridgeConnectionState::offline);
  EXPECT_EQ(down.lastReportAt, std::nullopt);
}
