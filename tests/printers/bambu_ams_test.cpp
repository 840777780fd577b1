#include "printers/bambu_ams.h"

#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include "support/test_support.h"

namespace {

Json j(const char* text) { return Json::parse(text); }

QString dumpList(const QList<Json>& list) {
  Json array = Json::array();
  for (const auto& e : list) array.push_back(e);
  return QString::fromStdString(array.dump());
}

QString compact(const char* text) { return QString::fromStdString(Json::parse(text).dump()); }

}  // namespace

TEST(BambuAmsPrint, ReadsWhetherAndWhichTraysTheCloudWants) {
  struct Case {
    const char* message;
    bool useAms;
    const char* trays;
  };
  const std::vector<Case> cases = {
      {"{}", true, "[]"},
      {R"({"ams": null})", true, "[]"},
      {R"({"ams": []})", false, "[]"},
      {R"({"ams": {"ams": false, "ams_tray": [{"id": 1}]}})", false, "[]"},
      {R"({"ams": {"ams": "false", "ams_tray": [{"id": 1}]}})", true, R"([{"id": 1}])"},
      {R"({"ams": {"ams_tray": []}})", true, "[]"},
      {R"({"ams": {"ams_tray": null, "amsTray": [{"id": 3}, 4]}})", true, R"([{"id": 3}])"},
      {R"({"ams": false})", true, "[]"},
      {R"({"ams": [1, {"id": 2}, [3]]})", true, R"([{"id": 2}])"},
      {"[]", true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(BambuAmsPrint::useAmsFromPrintMessage(j(c.message)), c.useAms);
    EXPECT_EQ(dumpList(BambuAmsPrint::extractTrays(j(c.message))), compact(c.trays));
  }
}

TEST(BambuAmsPrint, ExtruderTheCloudAsksFor) {
  struct Case {
    const char* message;
    std::optional<int> extruder;
  };
  const std::vector<Case> cases = {
      {R"({"nozzle": " Left "})", 1},
      {R"({"nozzle": "R"})", 0},
      {R"({"extruder": "deputy"})", 1},
      {R"({"extruder_id": "254"})", 1},
      {R"({"nozzleId": 255})", 0},
      {R"({"nozzle": 2})", std::nullopt},
      {R"({"nozzle": null, "extruder": "main"})", 0},
      // The first present key decides; then the "ams" object, then the trays.
      {R"({"nozzle": "x", "extruder": "left"})", std::nullopt},
      {R"({"nozzle": "x", "extruder": "left", "ams": {"extruder": "right"}})", 0},
      {R"({"nozzle": "x", "ams": [{"id": 0}, {"id": 1, "extruderId": "l"}]})", 1},
      {R"({"nozzle_mapping": [1, 0]})", 1},
      {R"({"nozzle_mapping": [], "nozzleMapping": [1]})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(BambuAmsPrint::explicitExtruderFromPrintMessage(j(c.message)), c.extruder);
    EXPECT_EQ(BambuAmsPrint::preferredExtruderFromPrintMessage(j(c.message)),
              c.extruder.value_or(0));
  }
}

TEST(BambuAmsPrint, LegacyMappings) {
  using L = QList<qint64>;
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(j(R"({"ams_mapping": [3, 7, 1, 0, 2]})")),
            (L{3, 7, 1, 0}));
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(j(R"({"amsMapping": ["2", "x"]})")),
            (L{2, -1, -1, -1}));
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(
                j(R"({"ams_mapping": [], "ams": [{"ams_id": 1, "id": 2}, {"ams_id": 255}]})")),
            (L{6, 255, -1, -1}));
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(j("{}")), (L{0, -1, -1, -1}));
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(j(R"({"ams": []})")), (L{255}));

  EXPECT_EQ(
      dumpList(BambuAmsPrint::mapping2FromLegacy({5, -1, 254, 255}, 0, true, 5)),
      compact(R"([{"ams_id": 1, "slot_id": 1, "extruder_id": 0}, {"ams_id": 255, "slot_id": 255},
                        {"ams_id": 254, "slot_id": 0, "extruder_id": 1}, {"ams_id": 255, "slot_id": 0, "extruder_id": 0},
                        {"ams_id": 255, "slot_id": 255}])"));
  EXPECT_EQ(dumpList(BambuAmsPrint::mapping2FromLegacy({254, 3}, 1, false, 1)),
            compact(R"([{"ams_id": 255, "slot_id": 0}])"));
  EXPECT_EQ(BambuAmsPrint::legacyMappingFromMapping2(
                {j(R"({"ams_id": 1, "slot_id": 3})"), j(R"({"ams_id": 255, "slot_id": 255})"),
                 j(R"({"ams_id": 254, "slot_id": 0})"), j(R"({"ams_id": "x"})"), j("{}")}),
            (L{7, -1, 254, -1, -1}));
  // A unit or slot outside a byte names no tray: a negative unit used to pass "< 254" and
  // wrap in unit * 4 + slot onto a tray the message never named.
  EXPECT_EQ(BambuAmsPrint::legacyMappingFromMapping2(
                {j(R"({"ams_id": -4611686018427387904, "slot_id": 1})"), j(R"({"ams_id": -1, "slot_id": 255})"),
                 j(R"({"ams_id": 2305843009213693952, "slot_id": 255})"),
                 j(R"({"ams_id": 255, "slot_id": -9223372036854775807})")}),
            (L{255, -1, -1, -1}));
  EXPECT_EQ(BambuAmsPrint::mappingFromPrintMessage(
                j(R"({"ams": [{"ams_id": -4611686018427387904, "id": 1}, {"ams_id": 1, "id": -9223372036854775807},
                              {"ams_id": 4611686018427387904, "id": 2}]})")),
            (L{1, 4, 2, -1}));
  EXPECT_EQ(BambuAmsPrint::wireFlatMapping({0, 253, 254, 255, -1, -7}),
            (L{0, 253, -1, -1, -1, -1}));
}

TEST(BambuAmsPrint, MappingForPrint) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<QString> model;
    std::optional<int> sliceExtruder;
    QList<int> sliceIds;
    std::optional<QList<int>> slotExtruders;
    bool useAms;
    QList<qint64> wire;
    const char* entries;
  };
  const std::vector<Case> cases = {
      {"the i-th slice slot takes the i-th tray",
       R"({"ams": [{"ams_id": 0, "id": 2}, {"ams_id": 1, "id": 0}]})",
       "X1C",
       std::nullopt,
       {1, 3},
       std::nullopt,
       true,
       {2, -1, 4},
       R"([{"ams_id": 0, "slot_id": 2}, {"ams_id": 255, "slot_id": 255}, {"ams_id": 1, "slot_id": 0}])"},
      {"more slots than trays",
       R"({"ams": [{"ams_id": 0, "id": 1}]})",
       "P1S",
       std::nullopt,
       {2, 1},
       std::nullopt,
       true,
       {-1, 1},
       R"([{"ams_id": 255, "slot_id": 255}, {"ams_id": 0, "slot_id": 1}])"},
      {"no slice slots: one slot per tray",
       R"({"ams": [{"id": 3}, {"ams_id": 255}]})",
       "A1",
       std::nullopt,
       {0, 17},
       std::nullopt,
       true,
       {3, -1},
       R"([{"ams_id": 0, "slot_id": 3}, {"ams_id": 255, "slot_id": 0}])"},
      {"external spool tray on a dual-nozzle model follows the slice extruder",
       R"({"ams": [{"ams_id": 255}], "nozzle": "right"})",
       "H2D",
       1,
       {1},
       std::nullopt,
       true,
       {-1},
       R"([{"ams_id": 254, "slot_id": 0, "extruder_id": 1}])"},
      {"dual nozzle, no trays: every slice slot on tray 0",
       R"({"nozzle": "left"})",
       "Bambu H2D Pro",
       std::nullopt,
       {2},
       std::nullopt,
       true,
       {-1, 0},
       R"([{"ams_id": 255, "slot_id": 255}, {"ams_id": 0, "slot_id": 0, "extruder_id": 1}])"},
      {"no slots and no trays: the message's legacy mapping",
       R"({"ams_mapping": [5, 260]})",
       "X1C",
       std::nullopt,
       {},
       std::nullopt,
       true,
       {5, -1, -1, -1},
       R"([{"ams_id": 1, "slot_id": 1}, {"ams_id": 255, "slot_id": 0}, {"ams_id": 255, "slot_id": 255}, {"ams_id": 255, "slot_id": 255}])"},
      {"single extruder, external spool, no slice slots",
       R"({"ams": []})",
       "X1C",
       std::nullopt,
       {},
       std::nullopt,
       false,
       {-1},
       R"([{"ams_id": 255, "slot_id": 0}])"},
      {"the slice extruder is ignored on single-extruder models",
       R"({"ams": [], "nozzle": "left"})",
       "X1C",
       0,
       {1},
       std::nullopt,
       false,
       {-1},
       R"([{"ams_id": 254, "slot_id": 0}])"},
      {"dual nozzle, external spools by slot extruder",
       R"({"ams": {"ams": false}})",
       "H2D",
       std::nullopt,
       {1, 2},
       QList<int>{0, 1},
       false,
       {-1, -1},
       R"([{"ams_id": 255, "slot_id": 0, "extruder_id": 0}, {"ams_id": 254, "slot_id": 0, "extruder_id": 1}])"},
      {"dual nozzle, unassigned slot falls back to the extruder",
       R"({"ams": [], "extruder": 1})",
       "H2D",
       std::nullopt,
       {1, 3},
       QList<int>{-1, 0},
       false,
       {-1, -1, -1},
       R"([{"ams_id": 254, "slot_id": 0, "extruder_id": 1}, {"ams_id": 255, "slot_id": 255}, {"ams_id": 254, "slot_id": 0, "extruder_id": 1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = BambuAmsPrint::mappingForPrint(j(c.message), c.model, c.sliceExtruder,
                                                  c.sliceIds, c.slotExtruders);
    EXPECT_EQ(m.useAms, c.useAms);
    EXPECT_EQ(m.amsMapping, c.wire);
    EXPECT_EQ(dumpList(m.amsMapping2), compact(c.entries));
  }
}

TEST(BambuNozzles, DualNozzleAndRackModels) {
  for (const char* dual :
       {"Bambu H2D Pro", "h2d-pro", "O1E", "H2C", "bambu_x2d", " n6 ", "H2D-LITE"}) {
    EXPECT_TRUE(BambuDualNozzle::isDualNozzleModel(QString(dual))) << dual;
  }
  for (const char* single : {"Bambu X1C", "P1S", "", "  "}) {
    EXPECT_FALSE(BambuDualNozzle::isDualNozzleModel(QString(single))) << single;
  }
  EXPECT_FALSE(BambuDualNozzle::isDualNozzleModel(std::nullopt));
  for (const char* rack : {"Bambu H2C", "o1c2", "O1C", "bambu-h2c"})
    EXPECT_TRUE(BambuNozzleRack::isRackModel(QString(rack))) << rack;
  for (const char* other : {"H2D", "H2C Pro", ""})
    EXPECT_FALSE(BambuNozzleRack::isRackModel(QString(other))) << other;
  EXPECT_FALSE(BambuNozzleRack::isRackModel(std::nullopt));

  QList<int> expected(32, -1);
  expected[0] = 18;
  expected[1] = 1;
  EXPECT_EQ(BambuNozzleRack::resolveMapping({0, 1, -1}, 18), expected);
  EXPECT_EQ(BambuNozzleRack::resolveMapping({1, 1}, 18), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping({0, 2}, 18), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping({0}, 15), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping({0}, std::nullopt), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping({}, 16), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping(QList<int>(33, 0), 16), std::nullopt);
  EXPECT_EQ(BambuNozzleRack::resolveMapping(QList<int>(32, 0), 21), QList<int>(32, 21));
}

TEST(BambuAmsStatus, CloudAmsListFromTheReport) {
  EXPECT_TRUE(BambuAmsStatus::cloudAmsUnits(Json()).isEmpty());
  EXPECT_TRUE(BambuAmsStatus::cloudAmsUnits(j(R"({"ams": []})")).isEmpty());
  EXPECT_TRUE(BambuAmsStatus::cloudAmsUnits(j(R"({"ams": [1, "x"]})")).isEmpty());

  const auto bare = BambuAmsStatus::cloudAmsUnits(j(R"({"ams": [{}]})"));
  ASSERT_EQ(bare.size(), 1);
  EXPECT_EQ(HalcyStatusMaps::amsList(bare).dump(),
            compact(R"([{"id": "0", "humidity": "0", "temp": "0.0", "info": "", "tray": []}])")
                .toStdString());

  const auto full = BambuAmsStatus::cloudAmsUnits(j(R"({"ams": [
      {"id": 1, "humidity": "3", "temp": 25.0, "info": 1001, "extruder_id": null,
       "tray": [{"id": "0", "tray_type": "PLA", "tray_color": "FF0000FF", "tag_uid": 0}, 7, {"id": 1, "tray_type": null}]},
      "skipped"]})"));
  ASSERT_EQ(full.size(), 1);
  EXPECT_EQ(
      HalcyStatusMaps::amsList(full).dump(),
      compact(
          R"([{"id": "1", "humidity": "3", "temp": "25.0", "info": "1001", "extruder_id": null, "tray": [
      {"id": "0", "tag_uid": "0", "tray_info_idx": "", "tray_type": "PLA", "tray_sub_brands": "", "tray_color": "FF0000FF"},
      {"id": "1", "tag_uid": "", "tray_info_idx": "", "tray_type": "", "tray_sub_brands": "", "tray_color": ""}]}])")
          .toStdString());
}
