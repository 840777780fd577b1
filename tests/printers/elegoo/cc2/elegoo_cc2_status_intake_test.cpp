#include <gtest/gtest.h>

#include "cc2_client_recorder.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "support/test_support.h"

namespace {

const QString statusTopic = QStringLiteral("elegoo/SN1/api_status");
const QString replyTopic = QStringLiteral("elegoo/SN1/halcy1/api_response");

using Recorder = Cc2ClientRecorder;

struct Intake {
  Recorder recorder;
  ElegooCc2Client client{QStringLiteral("code"), QStringLiteral("127.0.5.1"), [] { return QStringLiteral("PRN"); },
                         QStringLiteral("SN1"), recorder.callbacks()};

  void status(const char* message) { client.handleMessage(statusTopic, Json::parse(message)); }
  void reply(const char* message) { client.handleMessage(replyTopic, Json::parse(message)); }
  int code() const {
    return wireCode(ElegooCc2StatusMapper::statusCode(client.effectiveSnapshot().value_or(ElegooCc2Snapshot{})));
  }
};

}  // namespace

TEST(ElegooCc2StatusIntake, StatusPartIsTheFirstCandidateWithAStatusKey) {
  struct Case {
    const char* message;
    const char* part;  // nullptr: none
  } cases[] = {
      {R"({"extruder": {"temperature": 1}})", R"({"extruder": {"temperature": 1}})"},
      {R"({"fans": {}, "status": {"extruder": {}}})", R"({"fans": {}, "status": {"extruder": {}}})"},
      {R"({"status": {"toolhead": 1}, "data": {"fans": 2}})", R"({"toolhead": 1})"},
      {R"({"status": "busy", "data": {"gcode_move_inf": 2}})", R"({"gcode_move_inf": 2})"},
      {R"({"status": {"other": 1}, "data": {"x": 1}, "result": {"sub_status": 5}})", R"({"sub_status": 5})"},
      {R"({"method": 1002, "result": {"error_code": 0}})", nullptr},
      {R"({"result": [{"extruder": {}}]})", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<Json> part = ElegooCc2Client::extractStatus(Json::parse(c.message));
    if (!c.part) {
      EXPECT_FALSE(part) << c.message;
    } else {
      ASSERT_TRUE(part) << c.message;
      EXPECT_EQ(*part, Json::parse(c.part)) << c.message;
    }
  }
}

TEST(ElegooCc2StatusIntake, MergeGoesOneLevelDeep) {
  struct Case {
    const char* tree;
    const char* part;
    const char* merged;
  } cases[] = {
      {R"({"extruder": {"temperature": 210, "target": 0}})", R"({"extruder": {"target": 220}})",
       R"({"extruder": {"temperature": 210, "target": 220}})"},
      // nested objects below the first level are replaced whole
      {R"({"fans": {"fan": {"speed": 1, "rpm": 5}}})", R"({"fans": {"fan": {"speed": 2}}})",
       R"({"fans": {"fan": {"speed": 2}}})"},
      // an object replaces a plain value and the other way round
      {R"({"sub_status": 1, "machine_status": {"status": 1}})", R"({"sub_status": {"a": 1}, "machine_status": 3})",
       R"({"sub_status": {"a": 1}, "machine_status": 3})"},
      {R"({})", R"({"heater_bed": {"temperature": 60}})", R"({"heater_bed": {"temperature": 60}})"},
  };
  for (const Case& c : cases) {
    Json tree = Json::parse(c.tree);
    ElegooCc2Client::mergeStatus(tree, Json::parse(c.part));
    EXPECT_EQ(tree, Json::parse(c.merged)) << c.part;
  }
}

TEST(ElegooCc2StatusIntake, PushesAndStatusRepliesMergeIntoOneTree) {
  Intake in;
  in.reply(R"({"id": 1, "method": 1001, "result": {"error_code": 0}})");
  EXPECT_TRUE(in.recorder.snapshots.isEmpty());
  EXPECT_FALSE(in.client.effectiveSnapshot());

  in.status(R"({"status": {"extruder": {"temperature": 210}}})");
  in.status(R"({"extruder": {"target": 220}})");
  in.reply(R"({"id": 2, "method": 1002, "result": {"error_code": 0, "machine_status": {"status": 2, "progress": 10},
                "print_status": {"state": "printing", "current_layer": 3}}})");
  // A reply that carries no status changes nothing.
  in.reply(R"({"id": 3, "method": 1002, "result": {"error_code": 1009}})");
  ASSERT_EQ(in.recorder.snapshots.size(), 3);
  const ElegooCc2Snapshot& last = in.recorder.snapshots.last();
  EXPECT_EQ(last.nozzleTemp, 210.0);
  EXPECT_EQ(last.nozzleTarget, 220.0);
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(in.code(), 3);
}

TEST(ElegooCc2StatusIntake, FinishedPrintsWaitForTheOperator) {
  Intake in;
  // A completion the bridge never saw start reads idle.
  in.status(R"({"machine_status": {"status": 1, "sub_status": 2077, "progress": 100}, "print_status": {"state": "complete"}})");
  EXPECT_EQ(in.code(), 0);
  const ElegooCc2Snapshot idle = *in.client.effectiveSnapshot();
  EXPECT_EQ(idle.status, 1);
  EXPECT_EQ(idle.subStatus, 0);
  EXPECT_EQ(idle.state, std::nullopt);
  EXPECT_EQ(in.client.accumulated()["machine_status"]["sub_status"], 2077);  // the tree stays as reported

  in.status(R"({"machine_status": {"status": 2, "sub_status": 2075, "progress": 50}, "print_status": {"state": "printing", "current_layer": 2}})");
  EXPECT_EQ(in.code(), 3);
  in.status(R"({"machine_status": {"status": 1, "sub_status": 2077, "progress": 100}, "print_status": {"state": "complete"}})");
  EXPECT_EQ(in.code(), 15);
  // Back to idle on its own: still finished until the plate is cleared.
  in.status(R"({"machine_status": {"status": 1, "sub_status": 0}, "print_status": {"state": ""}})");
  EXPECT_EQ(in.code(), 15);
  EXPECT_EQ(in.client.effectiveSnapshot()->subStatus, 2077);
  in.client.markCompletionAcknowledged();
  EXPECT_EQ(in.code(), 0);
  EXPECT_EQ(in.client.effectiveSnapshot()->subStatus, 0);
  // Still reporting the completion after the acknowledgement: idle.
  in.status(R"({"machine_status": {"sub_status": 2077}})");
  EXPECT_EQ(in.code(), 0);
  // The next print clears the acknowledgement.
  in.status(R"({"machine_status": {"status": 2, "sub_status": 2075}, "print_status": {"state": "printing", "current_layer": 1}})");
  in.status(R"({"machine_status": {"status": 1, "sub_status": 2077}, "print_status": {"state": "complete"}})");
  EXPECT_EQ(in.code(), 15);
}

TEST(ElegooCc2StatusIntake, RawStateIsLoggedOnlyWhenItChanges) {
  LogCapture log;
  Intake in;
  in.status(R"({"machine_status": {"status": 2, "sub_status": 2075, "progress": 5}, "print_status": {"state": "printing", "current_layer": 1, "total_layer": 9}})");
  in.status(R"({"machine_status": {"progress": 6}, "extruder": {"temperature": 200}})");
  in.status(R"({"machine_status": {"sub_status": 2077, "status": "1"}, "print_status": {"state": "complete"}})");
  EXPECT_EQ(log.messages(QStringLiteral("DEBUG")).filter(QStringLiteral(" raw ")),
            (QStringList{QStringLiteral("Elegoo CC2 PRN raw status=2 sub_status=2075 state=printing progress=5 "
                                        "layer=1/9 remaining=null duration=null"),
                         QStringLiteral("Elegoo CC2 PRN raw status=1 sub_status=2077 state=complete progress=6 "
                                        "layer=1/9 remaining=null duration=null")}));
}

TEST(ElegooCc2StatusIntake, AttributesAreReportedWhenTheyChange) {
  Intake in;
  in.reply(R"({"id": 1, "method": 1001, "result": {"machine_model": " Centauri Carbon 2 ", "software_version": {"ota_version": "1.2.3"}}})");
  in.reply(R"({"id": 2, "method": 1001, "result": {"machine_model": "Centauri Carbon 2", "software_version": "1.2.3"}})");
  in.reply(R"({"id": 3, "method": 1001, "result": {"machine_model": "", "software_version": 124}})");
  EXPECT_EQ(in.recorder.models, QStringList{QStringLiteral("Centauri Carbon 2")});
  EXPECT_EQ(in.recorder.firmware, (QStringList{QStringLiteral("1.2.3"), QStringLiteral("124")}));
  EXPECT_EQ(in.client.firmwareVersion, QStringLiteral("124"));
  EXPECT_TRUE(in.recorder.snapshots.isEmpty());
}

TEST(ElegooCc2StatusIntake, FilamentBoxReplyReplacesTheReadingAndReEmitsTheSnapshot) {
  Intake in;
  const char* box = R"({"id": 5, "method": 2005, "result": {"error_code": 0, "canvas_info": {"canvas_list": [
      {"canvas_id": 0, "connected": 1, "tray_list": [{"tray_id": 1, "status": 1, "filament_type": "PETG"}]}]}}})";
  in.reply(box);
  ASSERT_TRUE(in.client.canvas);
  EXPECT_TRUE(in.recorder.snapshots.isEmpty());  // no status yet, nothing to re-emit
  in.status(R"({"machine_status": {"status": 1}})");
  in.reply(R"({"id": 6, "method": 2005, "result": {"error_code": 0, "canvas_info": {"canvas_list": []}}})");
  EXPECT_EQ(in.recorder.snapshots.size(), 2);
  EXPECT_EQ(*in.client.canvas, ElegooCanvas::empty());
  // A reply without canvas_info leaves the reading alone.
  in.reply(R"({"id": 7, "method": 2005, "result": {"error_code": 1009}})");
  EXPECT_EQ(*in.client.canvas, ElegooCanvas::empty());
}

TEST(ElegooCanvas, ReadsTheFirstConnectedBox) {
  const auto reading = ElegooCanvas::fromResult(Json::parse(R"({"canvas_info": {"canvas_list": [
      {"canvas_id": 0, "connected": 0, "tray_list": [{"tray_id": 3, "status": 1}]},
      {"canvas_id": 1, "connected": true, "tray_list": [
         {"tray_id": 5, "status": 1, "filament_type": "PLA"},
         {"tray_id": 1, "status": 2, "filament_type": " PLA Matte ", "filament_color": "0x11aa22ff"},
         {"tray_id": "0", "status": 0, "filament_type": "", "filament_color": "#ff8800"},
         {"tray_id": "x", "status": 1},
         {"tray_id": 2, "status": "?"},
         {"tray_id": 3, "status": "1", "filament_type": "Seide Blau ü", "filament_color": "red"},
         "junk"]},
      {"canvas_id": 2, "connected": 1, "tray_list": [{"tray_id": 0, "status": 1}]}]}})"));
  ASSERT_TRUE(reading);
  EXPECT_TRUE(reading->connected);
  EXPECT_EQ(reading->trays,
            (QList<FilamentSlot>{FilamentSlot(0, false, std::nullopt, QStringLiteral("#FF8800")),
                                 FilamentSlot(1, true, QStringLiteral("PLA Matte"), QStringLiteral("#11AA22")),
                                 FilamentSlot(3, true, QStringLiteral("Seide Blau ü"), std::nullopt)}));

  struct Case {
    const char* result;
    std::optional<ElegooCanvas> reading;
  } cases[] = {
      {R"({"error_code": 0})", std::nullopt},
      {R"({"canvas_info": []})", std::nullopt},
      {R"({"canvas_info": {}})", ElegooCanvas::empty()},
      {R"({"canvas_info": {"canvas_list": [{"connected": 0}, {"connected": "1"}]}})", ElegooCanvas::empty()},
      {R"({"canvas_info": {"canvas_list": [{"connected": 1, "tray_list": {}}]}})", ElegooCanvas{true, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ElegooCanvas::fromResult(Json::parse(c.result)), c.reading) << c.result;
}

TEST(ElegooCanvas, Colors) {
  struct Case {
    Json value;
    std::optional<QString> color;
  } cases[] = {
      {"#ff8800", QStringLiteral("#FF8800")},
      {"0x11aa22ff", QStringLiteral("#11AA22")},
      {"0XABCDEF", QStringLiteral("#ABCDEF")},
      {" 00ff00 ", QStringLiteral("#00FF00")},
      {"red", std::nullopt},
      {"#ff88", std::nullopt},
      {"##ff8800", std::nullopt},
      {"ff8800a", std::nullopt},
      {123456, QStringLiteral("#123456")},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ElegooCanvas::_color(c.value), c.color) << c.value.dump();
}
