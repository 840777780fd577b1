#include "printers/filament_slot_mapping.h"

#include <gtest/gtest.h>

#include "halcy/halcy_status_maps.h"
#include "support/test_support.h"

namespace {

using Mapping = QMap<int, int>;

FilamentSlot loaded(int id, const char* type, const char* color = nullptr) {
  return FilamentSlot(id, true, type ? std::optional<QString>(type) : std::nullopt,
                      color ? std::optional<QString>(color) : std::nullopt);
}
FilamentSlot empty(int id) { return FilamentSlot(id, false, std::nullopt, std::nullopt); }

GcodeFilaments filaments(QList<int> tools, QMap<int, QString> colors = {},
                         QMap<int, QString> materials = {}) {
  return GcodeFilaments(std::move(tools), std::move(colors), std::move(materials));
}

Json trays(std::initializer_list<std::pair<int, int>> unitSlot) {
  Json list = Json::array();
  for (auto [unit, slot] : unitSlot) list.push_back(Json{{"ams_id", unit}, {"id", slot}});
  return Json{{"ams", list}};
}

QString failure(const GcodeFilaments& f, const Json& job, const QList<FilamentSlot>& slotList) {
  try {
    FilamentSlotMapping::resolve(f, job, slotList);
  } catch (const FilamentSlotError& e) {
    return e.message();
  }
  return QStringLiteral("(no failure)");
}

}  // namespace

TEST(FilamentSlotMapping, CloudChoicesComeFirstAndAreTakenUnchecked) {
  const QList<FilamentSlot> box{loaded(0, "PLA", "#FF0000"), loaded(1, "PETG", "#0000FF"),
                                loaded(2, "PLA", "#00FF00"), loaded(5, "PLA", "#FE0101")};
  // Three tools; the cloud chose slots 1 (PETG, for a PLA tool) and 1 again.
  const auto f = filaments({0, 1, 2}, {{2, "#FF0000"}}, {{0, "PLA"}, {1, "PLA"}, {2, "PLA"}});
  EXPECT_EQ(FilamentSlotMapping::resolve(f, trays({{0, 1}, {0, 1}}), box),
            (Mapping{{0, 1}, {1, 1}, {2, 0}}));
  // A tray that names no slot (254) is dropped, so its tool falls back to matching.
  EXPECT_EQ(FilamentSlotMapping::resolve(f, trays({{0, 254}, {1, 1}}), box),
            (Mapping{{0, 5}, {1, 0}, {2, 2}}));
  // The cloud turned the AMS off: its trays are no choices.
  const Json off{{"ams", {{"ams", false}, {"ams_tray", {{{"id", 1}}}}}}};
  EXPECT_EQ(FilamentSlotMapping::resolve(filaments({0}), off, box), (Mapping{{0, 0}}));

  EXPECT_EQ(failure(filaments({0, 1}), trays({{0, 0}, {0, 1}}), {loaded(0, "PLA"), empty(1)}),
            "Halcy Cloud chose 1B for filament 2, but that slot is empty. Load it or choose "
            "another slot.");
  EXPECT_EQ(failure(filaments({3}), trays({{1, 3}}), {loaded(0, "PLA")}),
            "Halcy Cloud chose 2D for filament 4, but that slot is empty. Load it or choose "
            "another slot.");
}

TEST(FilamentSlotMapping, MatchesMaterialThenNearestColour) {
  struct Case {
    const char* name;
    GcodeFilaments filaments;
    QList<FilamentSlot> box;
    Mapping expected;
  };
  const std::vector<Case> cases = {
      {"nearest colour among fitting slots",
       filaments({0}, {{0, "#FF0000"}}, {{0, "PLA"}}),
       {loaded(0, "PETG", "#FF0000"), loaded(1, "PLA", "#00FF00"),
        loaded(2, "PLA MATTE", "#EE1111")},
       {{0, 2}}},
      {"equal distances: the earlier slot wins",
       filaments({0}, {{0, "#808080"}}),
       {loaded(3, "PLA", "#818080"), loaded(1, "PLA", "#808180")},
       {{0, 3}}},
      {"a slot without a colour only when none has one",
       filaments({0}, {{0, "#000000"}}),
       {loaded(0, "PLA"), loaded(1, "PLA", "#FFFFFF")},
       {{0, 1}}},
      {"no colour: the slot with the tool's number",
       filaments({0}),
       {loaded(2, "PLA"), loaded(0, "PLA")},
       {{0, 0}}},
      {"no colour: else the first fitting slot",
       filaments({0}),
       {loaded(2, "PLA"), loaded(3, "PLA")},
       {{0, 2}}},
      {"empty and used slots are skipped",
       filaments({0, 1}, {{0, "#FFFFFF"}, {1, "#FFFFFF"}}),
       {empty(0), loaded(1, "PLA", "#FFFFFF"), loaded(2, "PLA", "#000000")},
       {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilamentSlotMapping::resolve(c.filaments, Json::object(), c.box), c.expected);
  }
}

TEST(FilamentSlotMapping, NoFittingSlotExplainsWhy) {
  EXPECT_EQ(
      failure(filaments({0}, {{0, "#FFFFFF"}}, {{0, "PLA"}}), Json::object(), {empty(0), empty(1)}),
      "No loaded slot for filament 1 (PLA #FFFFFF). Every slot is empty or already used.");
  EXPECT_EQ(failure(filaments({1}, {}, {{1, "PLA"}}), Json::object(),
                    {loaded(0, "PETG"), loaded(1, "PETG")}),
            "No loaded slot for filament 2 (PLA). Load a matching spool.");
  EXPECT_EQ(failure(filaments({0, 1}), Json::object(), {loaded(0, "PLA")}),
            "No loaded slot for filament 2. Every slot is empty or already used.");
  EXPECT_EQ(failure(filaments({0}, {{0, "#123456"}}), Json::object(), {}),
            "No loaded slot for filament 1 (#123456). Every slot is empty or already used.");
}

TEST(FilamentSlotMapping, MaterialFit) {
  struct Case {
    std::optional<QString> tool;
    std::optional<QString> slot;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"PLA", "PLA MATTE", true},  {"PLA MATTE", "PLA", true}, {" pla ", "PLA", true},
      {"PLA", "PLA-CF", false},    {"PLA", "PETG", false},     {std::nullopt, "PETG", true},
      {"PLA", std::nullopt, true}, {"", "PETG", true},         {"PLA", "PLAX", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilamentSlotMapping::materialFits(c.tool, c.slot), c.fits)
        << c.tool.value_or("none").toStdString() << " / " << c.slot.value_or("none").toStdString();
  }
}

TEST(FilamentSlotMapping, TrayIndexesAndLabels) {
  struct Case {
    Json tray;
    std::optional<int> index;
  };
  const std::vector<Case> cases = {
      {{{"ams_id", 1}, {"id", 2}}, 6},
      {{{"id", 254}}, std::nullopt},
      {{{"slot_id", "3"}, {"amsId", "1"}}, 7},
      {{{"id", nullptr}, {"slot_id", 1}}, 1},
      {{{"amsTrayId", 2}, {"ams_id", "x"}}, 2},
      {{{"id", "x"}, {"slot_id", 1}}, std::nullopt},  // the first present key decides
      {{{"id", 1}, {"ams_id", 254}}, std::nullopt},
      {{{"id", -1}}, std::nullopt},
      {{{"id", 1.0}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilamentSlotMapping::slotIndexFromTray(c.tray), c.index) << c.tray.dump();

  EXPECT_EQ(FilamentSlotMapping::slotLabel(0), "1A");
  EXPECT_EQ(FilamentSlotMapping::slotLabel(2), "1C");
  EXPECT_EQ(FilamentSlotMapping::slotLabel(5), "2B");
  EXPECT_EQ(FilamentSlotMapping::slotLabel(7), "2D");

  EXPECT_EQ(loaded(5, "PLA", "#FF8000").toString(), "slot 5 PLA #FF8000");
  EXPECT_EQ(loaded(2, nullptr).toString(), "slot 2 ?");
  EXPECT_EQ(FilamentSlot(0, false, QString("PLA"), QString("#FFFFFF")).toString(),
            "slot 0 empty #FFFFFF");
}

TEST(FilamentSlotMapping, CloudAmsList) {
  EXPECT_TRUE(FilamentSlotMapping::cloudAmsUnits({}).isEmpty());
  const auto list = FilamentSlotMapping::cloudAmsUnits(
      {loaded(4, "PLA", "#00ae42"), FilamentSlot(5, false, QString("PETG"), QString("#FFFFFF")),
       loaded(0, nullptr)});
  ASSERT_EQ(list.size(), 2);
  const Json expected = Json::parse(R"([
    {"id": "1", "humidity": "0", "temp": "0.0", "info": "", "tray": [
      {"id": "0", "tag_uid": "", "tray_info_idx": "", "tray_type": "PLA", "tray_sub_brands": "", "tray_color": "00AE42FF"},
      {"id": "1", "tag_uid": "", "tray_info_idx": "", "tray_type": "", "tray_sub_brands": "", "tray_color": ""}]},
    {"id": "0", "humidity": "0", "temp": "0.0", "info": "", "tray": [
      {"id": "0", "tag_uid": "", "tray_info_idx": "", "tray_type": "", "tray_sub_brands": "", "tray_color": ""}]}
  ])");
  EXPECT_EQ(HalcyStatusMaps::amsList(list).dump(), expected.dump());
}
