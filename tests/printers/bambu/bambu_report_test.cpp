#include <gtest/gtest.h>

#include "core/clock.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "support/test_support.h"

namespace {

Json parse(const char* text) { return Json::parse(text); }

BambuPrinterSnapshot snapshotOf(const char* report, const Clock& clock = Clock::system()) {
  auto s = BambuPrinterSnapshot::fromReport(parse(report), clock);
  EXPECT_TRUE(s.has_value()) << report;
  return s.value_or(BambuPrinterSnapshot{});
}

// A client that is never connected: reports are fed in directly.
struct Feed {
  QStringList firmware;
  QStringList models;
  QList<BambuPrinterSnapshot> snapshots;
  QList<std::optional<bool>> devModes;
  ManualClock clock;
  BambuMqttClient client;

  Feed()
      : client(QStringLiteral("127.0.0.1"), QStringLiteral("01S00C123456789"), QStringLiteral("12345678"),
               QStringLiteral("X1C"), callbacks(), {}, clock) {}

  BambuMqttClient::Callbacks callbacks() {
    BambuMqttClient::Callbacks c;
    c.logLabel = [] { return std::optional<QString>(QStringLiteral("PRN1")); };
    c.onFirmwareDetected = [this](const QString& v) { firmware << v; };
    c.onModelDetected = [this](const QString& v) { models << v; };
    c.onSnapshot = [this](const BambuPrinterSnapshot& s) { snapshots << s; };
    c.onDeveloperModeChanged = [this](std::optional<bool> v) { devModes << v; };
    return c;
  }

  void send(const QByteArray& payload) { client.handleReportPayload(payload); }
  void send(const char* text) { send(QByteArray(text)); }
};

}  // namespace

TEST(BambuReportValues, Conversions) {
  struct IntCase {
    const char* json;
    std::optional<qint64> expected;
  } ints[] = {
      {"null", std::nullopt}, {"7", 7},       {"12.5", 13},      {"-12.5", -13},       {"\"12.6\"", 13},
      {"\"0x0300\"", 768},    {"\" 42 \"", 42}, {"\"abc\"", std::nullopt}, {"true", std::nullopt}, {"\"1e3\"", 1000},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(bambuReportInt(parse(c.json)), c.expected) << c.json;
  }
  struct RealCase {
    const char* json;
    std::optional<double> expected;
  } reals[] = {
      {"null", std::nullopt}, {"25", 25.0}, {"\"24.5\"", 24.5}, {"\"nan\"", std::nullopt},
      {"\"inf\"", std::nullopt}, {"\"warm\"", std::nullopt}, {"false", std::nullopt},
  };
  for (const auto& c : reals) {
    EXPECT_EQ(bambuReportReal(parse(c.json)), c.expected) << c.json;
  }
}

TEST(BambuReportSnapshot, FieldsOfOneReport) {
  ManualClock clock;  // 1750000000 s
  const auto full = snapshotOf(R"({"print": {
      "gcode_state": "RUNNING", "nozzle_temper": 219.5, "nozzle_target_temper": 220, "bed_temper": "60.0",
      "bedTargetTemper": 60, "mc_percent": 42, "mc_remaining_time": "12.6", "mc_print_time": 0,
      "gcode_start_time": "1749999000", "filament_used": 1234, "subtask_name": "Benchy", "subtask_id": 99,
      "task_id": "77", "print_error": "0x0300", "hms": [{"attr": 1, "code": 2}, {}], "home_flag": 8388608,
      "chamber_temper": null,
      "ams": {"ams": [{"id": "0", "tray": [{"id": "0", "tray_type": "PLA"}, "junk", {"id": "1"}]}, {"tray": 5}],
              "tray": [{"id": "x"}]},
      "vt_tray": {"id": "254", "tray_type": "PETG"}}})",
                               clock);
  EXPECT_EQ(full.gcodeState, QStringLiteral("RUNNING"));
  EXPECT_EQ(full.nozzleTemp, 219.5);
  EXPECT_EQ(full.nozzleTargetTemp, 220.0);
  EXPECT_EQ(full.bedTemp, 60.0);
  EXPECT_EQ(full.bedTargetTemp, 60.0);  // camel-case key when the snake one is absent
  EXPECT_TRUE(full.hasChamber);         // present even though null
  EXPECT_FALSE(full.chamberTemp.has_value());
  EXPECT_EQ(full.percent, 42.0);
  EXPECT_EQ(full.remainingMinutes, 13);
  EXPECT_EQ(full.printTime, 1000);  // from gcode_start_time since mc_print_time is 0
  EXPECT_EQ(full.gcodeStartTime, 1749999000);
  EXPECT_EQ(full.filamentUsed, 1234);
  EXPECT_EQ(full.subtaskName, QStringLiteral("Benchy"));
  EXPECT_EQ(full.subtaskId, QStringLiteral("99"));
  EXPECT_EQ(full.taskId, QStringLiteral("77"));
  EXPECT_EQ(full.printError, 768);
  EXPECT_EQ(full.hmsCount, 2);
  EXPECT_TRUE(full.doorOpen);
  ASSERT_EQ(full.trays.size(), 4u);  // two AMS trays, the root's own tray, the external spool
  EXPECT_EQ(full.trays[0]["tray_type"], "PLA");
  EXPECT_EQ(full.trays[2]["id"], "x");
  EXPECT_EQ(full.trays[3]["__external"], true);
  EXPECT_FALSE(full.trays[0].contains("__external"));
  ASSERT_TRUE(full.amsRoot.has_value());
  EXPECT_EQ((*full.amsRoot)["ams"][0]["id"], "0");

  // Texts as the report holds them; null state means IDLE; no state key means "".
  EXPECT_EQ(snapshotOf(R"({"print": {"gcode_state": null}})").gcodeState, QStringLiteral("IDLE"));
  EXPECT_EQ(snapshotOf(R"({"print": {"command": "x"}})").gcodeState, QString());
  EXPECT_EQ(snapshotOf(R"({"print": {"gcodeState": "PAUSE", "gcode_state": null}})").gcodeState,
            QStringLiteral("PAUSE"));
  // A telemetry key at the top level is a report too.
  const auto top = snapshotOf(R"({"nozzle_temper": 25})");
  EXPECT_EQ(top.nozzleTemp, 25.0);
  EXPECT_FALSE(BambuPrinterSnapshot::fromReport(parse(R"({"info": {}})")).has_value());
  EXPECT_THROW(BambuPrinterSnapshot::fromReport(parse(R"({"print": 5})")), BridgeException);

  for (const char* flag : {R"({"print": {"home_flag": 0}})", R"({"print": {}})"}) {
    EXPECT_FALSE(snapshotOf(flag).doorOpen) << flag;
  }
  struct SpoolCase {
    const char* report;
    size_t trays;
  } spools[] = {
      {R"({"print": {"vt_tray": {"tray_type": ""}}})", 0},
      {R"({"print": {"vt_tray": {"tray_type": "EMPTY"}}})", 0},
      {R"({"print": {"vt_tray": {"type": "PLA"}}})", 1},
      {R"({"print": {}, "vt_tray": {"tray_type": "PLA"}})", 1},  // top level when the section has none
      {R"({"print": {"vt_tray": "PLA"}})", 0},
  };
  for (const auto& c : spools) EXPECT_EQ(snapshotOf(c.report).trays.size(), c.trays) << c.report;
}

TEST(BambuReportSnapshot, MergeKeepsWhatLaterReportsLeaveOut) {
  const auto base = snapshotOf(R"({"print": {"gcode_state": "RUNNING", "nozzle_temper": 200, "bed_temper": 60,
      "mc_percent": 10, "chamber_temper": 30, "home_flag": 8388608, "subtask_name": "A",
      "ams": {"ams": [{"tray": [{"id": "0"}]}]}}})");
  const auto answer = snapshotOf(R"({"print": {"command": "gcode_line", "result": "success", "sequence_id": "1001"}})");
  const auto merged = base.merge(answer);
  EXPECT_EQ(merged.gcodeState, QStringLiteral("RUNNING"));
  EXPECT_EQ(merged.nozzleTemp, 200.0);
  EXPECT_EQ(merged.percent, 10.0);
  EXPECT_EQ(merged.chamberTemp, 30.0);
  EXPECT_TRUE(merged.hasChamber);
  EXPECT_TRUE(merged.doorOpen);  // the answer said nothing about the door
  EXPECT_EQ(merged.trays.size(), 1u);
  EXPECT_TRUE(merged.amsRoot.has_value());

  const auto delta = snapshotOf(R"({"print": {"mc_percent": 55, "nozzle_temper": 210.25, "home_flag": 0,
      "chamber_temper": 31}})");
  const auto next = merged.merge(delta);
  EXPECT_EQ(next.percent, 55.0);
  EXPECT_EQ(next.nozzleTemp, 210.25);
  EXPECT_EQ(next.bedTemp, 60.0);
  EXPECT_FALSE(next.doorOpen);  // a report that carries home_flag moves the door
  EXPECT_EQ(next.chamberTemp, 31.0);
  EXPECT_EQ(next.subtaskName, QStringLiteral("A"));
  EXPECT_EQ(next.merge(snapshotOf(R"({"print": {"gcode_state": null}})")).gcodeState, QStringLiteral("IDLE"));
}

TEST(BambuReportRack, LiveNozzle) {
  struct Case {
    const char* report;
    std::optional<qint64> live;
  } cases[] = {
      {R"({"print": {"device": {"nozzle": {"src_id": 0, "tar_id": 17}}}})", 17},
      {R"({"print": {"device": {"nozzle": {"src_id": 16, "tar_id": 0}}}})", 16},
      {R"({"print": {"device": {"nozzle": {"src_id": "3"}}}})", 3},
      {R"({"print": {"device": {"nozzle": 5}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    BambuRackState rack;
    rack.update(parse(c.report));
    EXPECT_EQ(rack.liveNozzleId(), c.live) << c.report;
  }
  BambuRackState rack;
  EXPECT_TRUE(rack.update(parse(R"({"print": {"device": {"nozzle": {"src_id": 1, "tar_id": 2}}}})")));
  EXPECT_FALSE(rack.update(parse(R"({"print": {"device": {"nozzle": {"src_id": 1, "tar_id": 2.5}}}})")));
}

TEST(BambuReportHandling, VersionReportsAndStateLines) {
  LogCapture log;
  Feed feed;
  const char* version =
      R"({"info": {"command": "get_version", "module": [{"name": "mc", "sw_ver": "1"}, {"name": "ota", "sw_ver": "01.08.05.00"}, {"name": "ota", "sw_ver": "9"}], "machine_type": " BL-P001 "}})";
  feed.send(version);
  feed.send(version);
  EXPECT_EQ(feed.firmware, QStringList{QStringLiteral("01.08.05.00")});
  EXPECT_EQ(log.count(QStringLiteral("[MQTT] PRN1 firmware_version=01.08.05.00")), 1);
  EXPECT_EQ(feed.models, (QStringList{QStringLiteral("BL-P001"), QStringLiteral("BL-P001")}));
  EXPECT_TRUE(feed.snapshots.isEmpty());  // an info-only report carries no state
  EXPECT_EQ(feed.client.firmwareVersion(), QStringLiteral("01.08.05.00"));

  feed.send(R"({"print": {"gcode_state": "RUNNING", "nozzle_temper": 219.456, "mc_percent": 42.5, "mc_remaining_time": 30}})");
  feed.send(R"({"print": {"gcode_state": "RUNNING", "nozzle_temper": 220}})");
  feed.send(R"({"print": {"gcode_state": "running"}})");
  feed.send(R"({"print": {"gcode_state": "PAUSE"}})");
  EXPECT_EQ(log.count(QStringLiteral(" gcode_state=")), 2);
  EXPECT_TRUE(log.contains(QStringLiteral(
      "[MQTT] PRN1 gcode_state=RUNNING nozzle=219.46 bed=? progress=43% remain=30m elapsed=")));
  EXPECT_EQ(feed.snapshots.size(), 4);
  EXPECT_TRUE(feed.client.printStartedAt().has_value());
  feed.send(R"({"print": {"gcode_state": "IDLE"}})");
  EXPECT_FALSE(feed.client.printStartedAt().has_value());
  EXPECT_TRUE(log.contains(QStringLiteral("gcode_state=IDLE nozzle=220.00 bed=? progress=43% remain=30m elapsed=1330s")));

  // Junk is dropped silently and the next report is handled.
  const int before = feed.client.messageCount();
  feed.send("not json");
  feed.send("[1, 2]");
  feed.send(R"({"print": 7})");
  feed.send(R"({"print": {"gcode_state": "FINISH"}})");
  EXPECT_EQ(feed.client.lastSnapshot()->gcodeState, QStringLiteral("FINISH"));
  EXPECT_EQ(feed.client.messageCount(), before);  // counting happens on the link
}

TEST(BambuReportHandling, PayloadsAreUtf8AndStrayBytesStillRead) {
  Feed feed;
  feed.send(QStringLiteral("{\"print\": {\"subtask_name\": \"Würfel_\u4e2d\"}}").toUtf8());
  EXPECT_EQ(feed.client.lastSnapshot()->subtaskName, QStringLiteral("Würfel_\u4e2d"));
  // A byte that is not UTF-8 reads as the Latin-1 character rather than losing the report.
  feed.send(QByteArray("{\"print\": {\"subtask_name\": \"caf\xE9\"}}"));
  EXPECT_EQ(feed.client.lastSnapshot()->subtaskName, QStringLiteral("caf\u00e9"));
}

// A report over the intake's limits is refused with one WARN naming the printer, also
// when stray bytes would have it read a second time as Latin-1; the next report reads.
TEST(BambuReportHandling, ReportsOverTheLimitsAreRefusedOnce) {
  Feed feed;
  LogCapture log;
  const QByteArray deep = QByteArray(100, '[') + "1" + QByteArray(100, ']');
  feed.send("{\"print\": {\"nozzle_temper\": " + deep + "}}");
  feed.send("{\"print\": {\"subtask_name\": \"caf\xE9\", \"x\": " + deep + "}}");
  feed.send("{\"print\": {\"nozzle_temper\": 215.5}}");
  EXPECT_EQ(log.count(QStringLiteral("PRN1 MQTT message refused: nested deeper than 64 levels")), 2);
  EXPECT_EQ(log.messages(QStringLiteral("WARN")).size(), 2);
  ASSERT_EQ(feed.snapshots.size(), 1);
  EXPECT_EQ(feed.snapshots.last().nozzleTemp, 215.5);
}
