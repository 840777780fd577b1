#include <gtest/gtest.h>

#include "printers/moonraker/qidi/qidi_box.h"

namespace {

QStringList names(std::initializer_list<const char*> list) {
  QStringList out;
  for (const char* n : list) out << QString::fromLatin1(n);
  return out;
}

}  // namespace

TEST(QidiBox, SlotObjectsOnlyWithABox) {
  EXPECT_EQ(QidiBox::slotObjectsFrom(names({"box_extras", "save_variables", "box_stepper slot2", "extruder",
                                            "box_stepper slot10", "box_stepper slot0"})),
            names({"box_stepper slot0", "box_stepper slot10", "box_stepper slot2"}));  // text order
  EXPECT_TRUE(QidiBox::slotObjectsFrom(names({"save_variables", "box_stepper slot0", "box_stepper slot1"})).isEmpty());
  EXPECT_TRUE(QidiBox::slotObjectsFrom(names({"box_extras", "box_stepper slot0"})).isEmpty());
}

TEST(QidiFilamentList, ParsesTheIniFile) {
  const QidiFilamentList list = QidiFilamentList::parse(QStringLiteral(
      "# QIDI filaments\n"
      "stray = 1\n"
      "[colordict]\n"
      "5 = #ff8800\n"
      "7 = ff8800\n"
      "x = #112233\n"
      "; comment\n"
      "  [fila3]  \n"
      "type = PETG-CF\n"
      "[fila12]\r\n"
      "type=PLA\r\n"
      "vendor = QIDI\n"
      "[filaX]\n"
      "type = ABS\n"
      "[fila4]\n"
      "type =\n"
      "[fila3]\n"
      "no equals sign\n"));
  EXPECT_EQ(list.colors, (QMap<int, QString>{{5, QStringLiteral("#FF8800")}}));
  EXPECT_EQ(list.types, (QMap<int, QString>{{3, QStringLiteral("PETG-CF")}, {12, QStringLiteral("PLA")}}));
}

TEST(QidiBox, ReadsSlotsFromTheStatus) {
  QidiFilamentList list;
  list.types = {{1, QStringLiteral("PLA")}, {2, QStringLiteral("PETG")}};
  list.colors = {{3, QStringLiteral("#FF0000")}};
  const Json status = {
      {"save_variables",
       {{"variables",
         {{"box_count", 2},
          {"enable_box", "1"},
          {"filament_slot0", 1},
          {"color_slot0", "3"},
          {"filament_slot1", 2},
          {"color_slot1", 9},
          {"filament_slot3", 1}}}}},
      {"box_stepper slot0", {{"runout_button", 0}}},
      {"box_stepper slot1", {{"runout_button", 1}}},
      {"box_stepper slot2", Json::object()},          // no runout_button: left out
      {"box_stepper slot3", {{"runout_button", "0"}}}};  // slots 4 to 7 not reported
  const std::optional<QidiBox> box = QidiBox::fromStatus(status, list);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->enabled);
  EXPECT_EQ(box->filamentSlots,
            (QList<FilamentSlot>{FilamentSlot(0, true, QStringLiteral("PLA"), QStringLiteral("#FF0000")),
                                 FilamentSlot(1, false, QStringLiteral("PETG"), std::nullopt),
                                 FilamentSlot(3, true, QStringLiteral("PLA"), std::nullopt)}));

  // Without a filament list the slots have no material or colour.
  const auto bare = QidiBox::fromStatus(status, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->filamentSlots.first(), FilamentSlot(0, true, std::nullopt, std::nullopt));

  const struct {
    const char* what;
    Json variables;
    std::optional<bool> enabled;  // none: no Box
  } cases[] = {
      {"enabled as number", {{"box_count", 1}, {"enable_box", 1}}, true},
      {"disabled", {{"box_count", 1}, {"enable_box", 0}}, false},
      {"enable missing", {{"box_count", "1"}}, false},
      {"enable as real", {{"box_count", 1}, {"enable_box", 1.0}}, false},
      {"no box count", {{"enable_box", 1}}, std::nullopt},
      {"box count 0", {{"box_count", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json s = {{"save_variables", {{"variables", c.variables}}}, {"box_stepper slot0", {{"runout_button", 0}}}};
    const auto b = QidiBox::fromStatus(s, std::nullopt);
    EXPECT_EQ(b.has_value(), c.enabled.has_value()) << c.what;
    if (b && c.enabled) {
      EXPECT_EQ(b->enabled, *c.enabled) << c.what;
    }
  }
  // Variables but no slot reported, or no variables at all: no Box.
  EXPECT_EQ(QidiBox::fromStatus(Json{{"save_variables", {{"variables", {{"box_count", 1}}}}}}, std::nullopt),
            std::nullopt);
  EXPECT_EQ(QidiBox::fromStatus(Json{{"save_variables", {{"variables", "x"}}}}, std::nullopt), std::nullopt);
}

TEST(QidiBox, ToolMapScript) {
  EXPECT_EQ(QidiBox::toolMapScript({{0, 5}, {1, 0}}),
            QStringLiteral("SAVE_VARIABLE VARIABLE=value_t0 VALUE=\"'slot5'\"\n"
                           "SAVE_VARIABLE VARIABLE=value_t1 VALUE=\"'slot0'\""));
  EXPECT_EQ(QidiBox::toolMapScript({}), QString());
}
