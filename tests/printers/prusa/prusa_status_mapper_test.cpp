#include <gtest/gtest.h>

#include "core/clock.h"
#include "halcy/halcy_status_maps.h"
#include "printers/prusa/prusa_status_mapper.h"
#include "support/test_support.h"

namespace {

PrusaPrinterSnapshot snapshotOf(const char* printer, std::optional<QString> job = std::nullopt) {
  PrusaPrinterSnapshot s;
  s.printerState = QString::fromUtf8(printer);
  s.jobState = std::move(job);
  return s;
}

}  // namespace

TEST(PrusaStatusMapper, StatusCodesLabelsAndTheRuntimeState) {
  const struct {
    const char* printer;
    std::optional<QString> job;
    int code;
    const char* label;
  } cases[] = {
      {"FINISHED", std::nullopt, 15, "Clear build plate"},
      {"IDLE", QStringLiteral("FINISHED"), 15, "Clear build plate"},      // the job's state counts too
      {"PRINTING", QStringLiteral("finished"), 15, "Clear build plate"},  // finished wins
      {"printing", std::nullopt, 3, "Job Printing"},
      {"PAUSED", std::nullopt, 4, "Paused"},
      {"ATTENTION", std::nullopt, 4, "Paused"},
      {"BUSY", std::nullopt, 2, "Preparing"},
      {"ERROR", std::nullopt, 12, "Error"},
      {"STOPPED", std::nullopt, 0, "Idle"},
      {"IDLE", std::nullopt, 0, "Idle"},
      {"SOMETHING NEW", std::nullopt, 0, "Idle"},
  };
  ManualClock clock;
  const PrusaStatusMapper mapper(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    PrusaPrinterSnapshot s = snapshotOf(c.printer, c.job);
    s.nozzleTemp = 215.5;
    s.bedTemp = 60.0;
    s.jobId = 42;
    s.printSeconds = 120;
    s.timeRemaining = 300;
    const PrinterRuntimeState online = mapper.toRuntime(s, true);
    EXPECT_EQ(wireCode(online.halcyStatusCode), c.code);
    EXPECT_EQ(online.progressDetail, QString::fromUtf8(c.label));
    // The printer's own word, not upper-cased: the session reads STOPPED as canceled.
    EXPECT_EQ(online.gcodeState, QString::fromUtf8(c.printer));
    EXPECT_EQ(online.connection, BridgeConnectionState::lanOnly);
    EXPECT_EQ(online.lastReportAt, clock.nowDateTime());
    EXPECT_EQ(online.jobId, QStringLiteral("42"));
    EXPECT_EQ(online.nozzleTemp, 215.5);
    EXPECT_EQ(online.printSeconds, 120);
    EXPECT_EQ(online.estimatedTime, 300);
    EXPECT_FALSE(online.filamentUsed);
    EXPECT_FALSE(online.cloudConnected);

    const PrinterRuntimeState offline = mapper.toRuntime(s, false);
    EXPECT_EQ(offline.connection, BridgeConnectionState::offline);
    EXPECT_FALSE(offline.lastReportAt);
    EXPECT_FALSE(offline.lanConnected);
  }
}

TEST(PrusaStatusMapper, StatusMapsWhilePrinting) {
  ManualClock clock;
  const PrusaStatusMapper mapper(clock);
  PrusaPrinterSnapshot s = snapshotOf("PRINTING", QStringLiteral("PRINTING"));
  s.nozzleTemp = 215.0;
  s.nozzleTarget = 215.0;
  s.bedTemp = 60.0;
  s.progress = 50.0;
  s.timeRemaining = 600;
  s.printSeconds = 610;
  s.jobId = 7;
  const GcodeInfo gcode(1000, 123456);

  // What only Prusa printers send (the layout all families share is tested in
  // halcy_status_maps_test): "now" in milliseconds as the start time, and the printer's
  // own job id naming a job the cloud did not send.
  clock.advance(std::chrono::microseconds(1500));
  const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("CLOUD-1"), mapper.figures(s, QStringLiteral("job-9"), gcode));
  EXPECT_EQ(update["startTime"], clock.nowMs());
  EXPECT_EQ(update["filamentUsed"], 500);

  // Without a cloud job the PrusaLink job id names the job, else "local".
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("C"), mapper.figures(s))["progressDetail"],
            "Printing Job: 7 Percent Complete: 50.0%");
  s.jobId.reset();
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("C"), mapper.figures(s))["progressDetail"],
            "Printing Job: local Percent Complete: 50.0%");
  // Progress that rounds to 0 shows the label in the update but the real value in the status.
  s.progress = 0.4;
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("C"), mapper.figures(s, std::nullopt, {}))["progressDetail"], "job printing");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("C"), mapper.figures(s))["progressDetail"],
            "Printing Job: local Percent Complete: 0.4%");
  s.progress = 0.5;  // halves round away from zero
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("C"), mapper.figures(s, std::nullopt, {}))["progressDetail"], "printer:1%");
}

TEST(PrusaStatusMapper, JobIdsAndFilamentAroundTheEndOfAJob) {
  const PrusaStatusMapper mapper;
  const GcodeInfo gcode(1000, 2000);
  const struct {
    const char* printer;
    std::optional<double> progress;
    const char* statusJobId;
    const char* updateJobId;
    const char* file;
    qint64 filament;
  } cases[] = {
      {"FINISHED", 100.0, "0", "", "job-9", 1000},  // the whole file's filament
      {"IDLE", std::nullopt, "0", "", "", 0},
      {"ERROR", 30.0, "0", "", "job-9", 0},
      {"PAUSED", 25.0, "job-9", "job-9", "job-9", 250},
      {"BUSY", std::nullopt, "job-9", "job-9", "job-9", 0},  // no progress, no filament
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    PrusaPrinterSnapshot s = snapshotOf(c.printer);
    s.progress = c.progress;
    const Json status = HalcyStatusMaps::status(QStringLiteral("C"), mapper.figures(s, QStringLiteral("job-9"), gcode));
    const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("C"), mapper.figures(s, QStringLiteral("job-9"), gcode));
    EXPECT_EQ(status["jobId"], c.statusJobId);
    EXPECT_EQ(update["jobId"], c.updateJobId);
    EXPECT_EQ(update["jobID"], c.updateJobId);
    EXPECT_EQ(update["file"], c.file);
    EXPECT_EQ(status["filamentUsed"], c.filament);
    EXPECT_EQ(update["filamentUsed"], c.filament);
    EXPECT_FALSE(status.contains("startTime"));
  }
  // No cloud job: nothing names a file or a job.
  const Json update = HalcyStatusMaps::statusUpdate(QStringLiteral("C"), mapper.figures(snapshotOf("PRINTING"), std::nullopt, {}));
  EXPECT_EQ(update["file"], "");
  EXPECT_EQ(update["jobId"], "");
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("C"), mapper.figures(snapshotOf("PRINTING")))["jobId"], "0");
}
