#include "halcy/halcy_status_maps.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/clock.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/prusa/prusa_status_mapper.h"
#include "support/test_support.h"

// Every family's "status" and "statusUpdate" maps, byte for byte, for three printers:
// one printing a job, one idle before its first report, and one printing while it
// reports figures no printer can have. The layout is written once; each family's
// habits are the columns of the table.

namespace {

using namespace std::chrono;

const Clock::TimePoint t0{seconds(1750000000)};  // 2025-06-15T15:06:40Z
const QString job = QStringLiteral("job-9");

struct Family {
  const char* name;
  // The figures of the three printers, with the clock at t0 and the job "job-9".
  std::function<CloudStatusFigures(const Clock&)> printing, idle, hostile;
  // The family's habits on the wire.
  const char* printingWord;
  bool filamentAfterPrintSeconds;
  qint64 printingFileSize;
  // The file the update names while printing: the job, or (Bambu) the printer's task.
  const char* printingFile;
  const char* hostileFile;
  bool percentInEveryUpdate;
  bool startTimeInMilliseconds;  // since the epoch, and always "now"
  Json door;                     // the "statusUpdate" door of a closed or unknown door
};

Json parse(const char* text) { return Json::parse(text); }

BambuPrinterSnapshot bambu(const char* report) {
  static const ManualClock clock(t0);
  return BambuPrinterSnapshot::defaults().merge(*BambuPrinterSnapshot::fromReport(parse(report), clock));
}

ElegooPrinterSnapshot cc1(const char* status) { return ElegooPrinterSnapshot::fromStatus(parse(status)); }
ElegooCc2Snapshot cc2(const char* tree) { return ElegooCc2Snapshot::fromStatus(parse(tree)); }

MoonrakerSnapshot moonraker(double filament, std::optional<double> progress, double duration, double nozzle,
                            double nozzleTarget, double bed, double bedTarget, std::optional<qint64> fileSize) {
  MoonrakerSnapshot s;
  s.printState = QStringLiteral("printing");
  s.filamentUsed = filament;
  s.progress = progress;
  s.printDuration = duration;
  s.nozzleTemp = nozzle;
  s.nozzleTarget = nozzleTarget;
  s.bedTemp = bed;
  s.bedTarget = bedTarget;
  s.fileSize = fileSize;
  s.estimatedSeconds = 2400;
  return s;
}

PrusaPrinterSnapshot prusa(double progress, qint64 printSeconds, qint64 remaining, double nozzle, double nozzleTarget,
                           double bed, double bedTarget) {
  PrusaPrinterSnapshot s;
  s.printerState = QStringLiteral("PRINTING");
  s.progress = progress;
  s.printSeconds = printSeconds;
  s.timeRemaining = remaining;
  s.nozzleTemp = nozzle;
  s.nozzleTarget = nozzleTarget;
  s.bedTemp = bed;
  s.bedTarget = bedTarget;
  s.jobId = 7;
  return s;
}

const GcodeInfo gcode(1000, 5000);

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"bambu",
       [](const Clock& clock) {
         return BambuStatusMapper(clock).figures(
             bambu(R"({"print": {"gcode_state": "RUNNING", "mc_percent": 25, "nozzle_temper": 215,
                 "nozzle_target_temper": 220, "bed_temper": 60.25, "bed_target_temper": 60, "mc_remaining_time": 30,
                 "mc_print_time": 600, "gcode_start_time": 1749999400, "filament_used": 250, "subtask_name": "cube"}})"),
             job, std::nullopt);
       },
       [](const Clock& clock) {
         return BambuStatusMapper(clock).figures(BambuPrinterSnapshot::defaults(), job, std::nullopt);
       },
       [](const Clock& clock) {
         return BambuStatusMapper(clock).figures(
             bambu(R"({"print": {"gcode_state": "RUNNING", "mc_percent": 420, "nozzle_temper": 1e308,
                 "nozzle_target_temper": -300, "bed_temper": 600.5, "bed_target_temper": -50.5,
                 "mc_remaining_time": 10000000000, "mc_print_time": -5, "filament_used": -1}})"),
             job, std::nullopt);
       },
       "Printing", true, 0, "cube", "", true, false, false},
      {"elegoo cc1",
       [](const Clock& clock) {
         return ElegooStatusMapper(clock).figures(
             cc1(R"({"CurrentStatus": [1], "TempOfNozzle": 215, "TempTargetNozzle": 220, "TempOfHotbed": 60.25,
                 "TempTargetHotbed": 60, "PrintInfo": {"Status": 13, "CurrentTicks": 600, "TotalTicks": 2400}})"),
             job, gcode);
       },
       [](const Clock& clock) { return ElegooStatusMapper(clock).figures({}, job, {}); },
       [](const Clock& clock) {
         return ElegooStatusMapper(clock).figures(
             cc1(R"({"CurrentStatus": [1], "TempOfNozzle": 1e308, "TempTargetNozzle": -300, "TempOfHotbed": 600.5,
                 "TempTargetHotbed": -50.5, "PrintInfo": {"Status": 13, "CurrentTicks": 1e10, "Progress": 420}})"),
             job, GcodeInfo(1000, std::nullopt));
       },
       "Job Printing", false, 5000, "job-9", "job-9", false, false, 0},
      {"elegoo cc2",
       [](const Clock& clock) {
         return ElegooCc2StatusMapper(clock).figures(
             cc2(R"({"machine_status": {"status": 2, "progress": 25}, "print_status": {"state": "printing",
                 "current_layer": 4, "print_duration": 600, "remaining_time_sec": 1800},
                 "extruder": {"temperature": 215, "target": 220}, "heater_bed": {"temperature": 60.25, "target": 60}})"),
             job, gcode);
       },
       [](const Clock& clock) { return ElegooCc2StatusMapper(clock).figures({}, job, {}); },
       [](const Clock& clock) {
         return ElegooCc2StatusMapper(clock).figures(
             cc2(R"({"machine_status": {"status": 2, "progress": 420}, "print_status": {"state": "printing",
                 "current_layer": 4, "print_duration": 1e10, "remaining_time_sec": 1e10},
                 "extruder": {"temperature": 1e308, "target": -300},
                 "heater_bed": {"temperature": 600.5, "target": -50.5}})"),
             job, GcodeInfo(1000, std::nullopt));
       },
       "Job Printing", false, 5000, "job-9", "job-9", false, false, 0},
      {"moonraker",
       [](const Clock& clock) {
         return MoonrakerStatusMapper(clock).figures(moonraker(250, 0.25, 600, 215, 220, 60.25, 60, 5000), job);
       },
       [](const Clock& clock) { return MoonrakerStatusMapper(clock).figures({}, job); },
       [](const Clock& clock) {
         // Moonraker's progress is a fraction the mapper keeps within 0 to 1.
         return MoonrakerStatusMapper(clock).figures(
             moonraker(1e30, std::nullopt, 1e10, 1e308, -300, 600.5, -50.5, -5), job);
       },
       "Job Printing", false, 5000, "job-9", "job-9", false, false, 0},
      {"prusa",
       [](const Clock& clock) {
         return PrusaStatusMapper(clock).figures(prusa(25, 600, 1800, 215, 220, 60.25, 60), job, gcode);
       },
       [](const Clock& clock) { return PrusaStatusMapper(clock).figures({}, job, {}); },
       [](const Clock& clock) {
         return PrusaStatusMapper(clock).figures(prusa(420, -5, 10'000'000'000, 1e308, -300, 600.5, -50.5), job,
                                                 GcodeInfo(1000, std::nullopt));
       },
       "Job Printing", false, 5000, "job-9", "job-9", false, true, 0},
  };
  return all;
}

// The values of both maps; `ordered` writes them in a map's key order.
struct Wire {
  int status = 3;
  QString word;
  QString detail;
  QString updateDetail;
  double nozzle = 0, nozzleTarget = 0, bed = 0, bedTarget = 0;
  qint64 printSeconds = 0, remaining = 0, filament = 0, fileSize = 0;
  QString statusJob = QStringLiteral("0");
  QString updateJob;
  QString file;
  Json startTime;
};

Json statusMap(const Family& f, const Wire& w) {
  Json m = Json::object();
  m["serialNumber"] = "SN1";
  m["status"] = w.status;
  m["progress"] = json::str(w.word);
  m["progressDetail"] = json::str(w.detail);
  m["tool0"] = w.nozzle;
  m["targetTool0"] = w.nozzleTarget;
  m["bed"] = w.bed;
  m["targetBed"] = w.bedTarget;
  m["printSeconds"] = w.printSeconds;
  if (f.filamentAfterPrintSeconds) m["filamentUsed"] = w.filament;
  m["estimatedTime"] = w.remaining;
  m["jobId"] = json::str(w.statusJob);
  if (!f.filamentAfterPrintSeconds) m["filamentUsed"] = w.filament;
  m["bytesRead"] = 0;
  m["fileSize"] = w.fileSize;
  return m;
}

Json updateMap(const Family& f, const Wire& w) {
  return Json{{"serialNumber", "SN1"},
              {"status", w.status},
              {"progress", "0"},
              {"progressDetail", json::str(w.updateDetail)},
              {"estimatedTime", w.remaining},
              {"filamentUsed", w.filament},
              {"startTime", w.startTime},
              {"printSeconds", w.printSeconds},
              {"bytesRead", 0},
              {"fileSize", w.fileSize},
              {"temperature", w.nozzle},
              {"temperature_bed", w.bed},
              {"targetTemperature", w.nozzleTarget},
              {"targetTemperature_bed", w.bedTarget},
              {"door", f.door},
              {"file", json::str(w.file)},
              {"jobId", json::str(w.updateJob)},
              {"jobID", json::str(w.updateJob)}};
}

Json startTime(const Family& f, Clock::TimePoint at) {
  if (f.startTimeInMilliseconds) return duration_cast<milliseconds>(t0.time_since_epoch()).count();
  return json::str(HalcyStatusMaps::isoUtc(at));
}

void expectMaps(const Family& f, const CloudStatusFigures& figures, const Wire& w) {
  EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("SN1"), figures).dump(), statusMap(f, w).dump());
  EXPECT_EQ(HalcyStatusMaps::statusUpdate(QStringLiteral("SN1"), figures).dump(), updateMap(f, w).dump());
}

}  // namespace

TEST(HalcyStatusMaps, EveryFamilyWritesAPrintingJobAlike) {
  const ManualClock clock(t0);
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    Wire w;
    w.word = QString::fromUtf8(f.printingWord);
    w.detail = QStringLiteral("Printing Job: job-9 Percent Complete: 25.0%");
    w.updateDetail = QStringLiteral("printer:25%");
    w.nozzle = 215;
    w.nozzleTarget = 220;
    w.bed = 60.25;
    w.bedTarget = 60;
    w.printSeconds = 600;
    w.remaining = 1800;
    w.filament = 250;
    w.fileSize = f.printingFileSize;
    w.statusJob = job;
    w.updateJob = job;
    w.file = QString::fromUtf8(f.printingFile);
    w.startTime = startTime(f, t0 - seconds(600));
    expectMaps(f, f.printing(clock), w);
  }
}

TEST(HalcyStatusMaps, EveryFamilyWritesAnIdlePrinterAlike) {
  const ManualClock clock(t0);
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    Wire w;
    w.status = 0;
    w.word = w.detail = QStringLiteral("Idle");
    w.updateDetail = f.percentInEveryUpdate ? QStringLiteral("printer:0%") : QStringLiteral("idle");
    w.startTime = startTime(f, t0);
    expectMaps(f, f.idle(clock), w);
  }
}

// Temperatures of 1e308 and -300 degrees, 420 percent, negative times and 1e10 seconds
// of printing read as unknown: the cloud gets the zeros of unknown figures, and a start
// time that counts back no printing time (1e10 s would leave the clock's range).
TEST(HalcyStatusMaps, FiguresNoPrinterCanHaveReadAsUnknownInEveryFamily) {
  const ManualClock clock(t0);
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    Wire w;
    w.word = w.detail = QString::fromUtf8(f.printingWord);
    w.updateDetail = f.percentInEveryUpdate ? QStringLiteral("printer:0%") : QStringLiteral("job printing");
    w.statusJob = job;
    w.updateJob = job;
    w.file = QString::fromUtf8(f.hostileFile);
    w.startTime = startTime(f, t0);
    expectMaps(f, f.hostile(clock), w);
  }
}

TEST(HalcyStatusMaps, AmsListKeepsTheUnitAndTrayKeysInOrder) {
  CloudAmsUnit unit;
  unit.id = QStringLiteral("1");
  unit.extruderId = 0;
  unit.trays = {CloudAmsTray{QStringLiteral("2"), {}, {}, QStringLiteral("PLA"), {}, QStringLiteral("FF0000FF")}};
  EXPECT_EQ(HalcyStatusMaps::amsList({unit, CloudAmsUnit{}}).dump(),
            R"([{"id":"1","humidity":"0","temp":"0.0","info":"","extruder_id":0,"tray":[{"id":"2","tag_uid":"",)"
            R"("tray_info_idx":"","tray_type":"PLA","tray_sub_brands":"","tray_color":"FF0000FF"}]},)"
            R"({"id":"","humidity":"0","temp":"0.0","info":"","tray":[]}])");
  CloudStatusFigures figures;
  EXPECT_FALSE(HalcyStatusMaps::status(QStringLiteral("S"), figures).contains("ams"));
  figures.ams = {unit};
  for (const Json& map : {HalcyStatusMaps::status(QStringLiteral("S"), figures),
                          HalcyStatusMaps::statusUpdate(QStringLiteral("S"), figures)}) {
    EXPECT_EQ((--map.end()).key(), "ams");
  }
}
