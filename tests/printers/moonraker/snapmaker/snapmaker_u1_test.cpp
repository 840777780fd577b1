#include <gtest/gtest.h>

#include "printers/moonraker/snapmaker/snapmaker_u1.h"

TEST(SnapmakerU1, ToolsFromStatus) {
  const Json status = {{"print_task_config",
                        {{"filament_exist", {true, false, "true", true, true}},
                         {"filament_type", {"PLA", " NONE ", nullptr, "", "PETG"}},
                         {"filament_color_rgba", {"FFaa33FF", "12345", "00FF00", nullptr}}}}};
  const auto tools = SnapmakerU1::toolsFromStatus(status);
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (QList<FilamentSlot>{FilamentSlot(0, true, QStringLiteral("PLA"), QStringLiteral("#FFAA33")),
                                         FilamentSlot(1, false, std::nullopt, std::nullopt),
                                         FilamentSlot(2, false, std::nullopt, QStringLiteral("#00FF00")),
                                         FilamentSlot(3, true, std::nullopt, std::nullopt),
                                         FilamentSlot(4, true, QStringLiteral("PETG"), std::nullopt)}));
  EXPECT_EQ(SnapmakerU1::toolsFromStatus(Json{{"print_task_config", {{"filament_exist", Json::array()}}}}),
            QList<FilamentSlot>{});
  EXPECT_EQ(SnapmakerU1::toolsFromStatus(Json{{"print_task_config", {{"filament_exist", "x"}}}}), std::nullopt);
  EXPECT_EQ(SnapmakerU1::toolsFromStatus(Json::object()), std::nullopt);
}

TEST(SnapmakerU1, PythonLiterals) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {0.4, "0.4"},         {220.0, "220.0"},      {0.0001, "0.0001"},       {1.5e-5, "1.5e-05"},
      {1e16, "1e+16"},      {123456789.0, "123456789.0"}, {-2.5, "-2.5"},    {7, "7"},
      {true, "True"},       {false, "False"},      {"OrcaSlicer", "OrcaSlicer"}, {nullptr, "None"},
      {Json::array({0.4, 0.6}), "[0.4, 0.6]"},
      {Json::array({"PLA", 1, true, nullptr}), "['PLA', 1, True, None]"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapmakerU1::python(c.value), QString::fromLatin1(c.text)) << c.value.dump();
}

TEST(SnapmakerU1, StartScript) {
  const Json metadata = {{"layer_height", 0.2}, {"filament_type", "PLA;;PETG"}, {"slicer", "OrcaSlicer"},
                         {"line_width", nullptr}, {"unrelated", 5}};
  EXPECT_EQ(SnapmakerU1::startScript(QStringLiteral("part.gcode"), metadata, {}),
            QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"part.gcode\" LAYER_HEIGHT=\"0.2\" "
                           "FILAMENT_TYPE=\"['PLA', 'NONE', 'PETG']\" SLICER=\"OrcaSlicer\""));

  // All keys in their order, filament_weight as FILAMENT_USED_G, and the tool map.
  Json full = Json::object();
  for (const char* key : {"slicer_version", "slicer", "process_flow_support", "outer_wall_acceleration_list",
                          "outer_wall_speed_list", "print_sequence", "filament_volume_type", "outer_wall_acceleration",
                          "filament_used_mm", "filament_weight", "filament_max_volumetric_speed", "filament_diameter",
                          "filament_flow_ratio", "filament_type", "nozzle_temp", "nozzle_diameter_list",
                          "outer_wall_speed", "layer_height", "line_width"}) {
    full[key] = 1;
  }
  full["filament_type"] = "PLA";
  EXPECT_EQ(SnapmakerU1::startScript(QStringLiteral("/a.gcode"), full, {{0, 2}, {1, 0}}),
            QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"a.gcode\" MAP_TABLE=\"[[0,2],[1,0]]\" "
                           "LINE_WIDTH=\"1\" LAYER_HEIGHT=\"1\" OUTER_WALL_SPEED=\"1\" NOZZLE_DIAMETER_LIST=\"1\" "
                           "NOZZLE_TEMP=\"1\" FILAMENT_TYPE=\"['PLA']\" FILAMENT_FLOW_RATIO=\"1\" "
                           "FILAMENT_DIAMETER=\"1\" FILAMENT_MAX_VOLUMETRIC_SPEED=\"1\" FILAMENT_USED_G=\"1\" "
                           "FILAMENT_USED_MM=\"1\" OUTER_WALL_ACCELERATION=\"1\" FILAMENT_VOLUME_TYPE=\"1\" "
                           "PRINT_SEQUENCE=\"1\" OUTER_WALL_SPEED_LIST=\"1\" OUTER_WALL_ACCELERATION_LIST=\"1\" "
                           "PROCESS_FLOW_SUPPORT=\"1\" SLICER=\"1\" SLICER_VERSION=\"1\""));
}

TEST(SnapmakerU1, StartScriptValuesStayInsideTheirQuotes) {
  // A file name and metadata texts with quotes, backslashes and line breaks cannot end
  // a value early or add a G-code line.
  const Json metadata = {{"slicer", "Orca\" SDCARD_RESET_FILE \\"}, {"slicer_version", "2.0\nM112\r"}};
  const QString script = SnapmakerU1::startScript(QStringLiteral("/my \"best\" part\\.gcode"), metadata, {});
  EXPECT_EQ(script, QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"my \\\"best\\\" part\\\\.gcode\" "
                                   "SLICER=\"Orca\\\" SDCARD_RESET_FILE \\\\\" SLICER_VERSION=\"2.0M112\""));
  EXPECT_FALSE(script.contains(QLatin1Char('\n')));
}
