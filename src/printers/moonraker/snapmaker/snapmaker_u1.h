#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "core/json.h"
#include "printers/filament_slot_mapping.h"

// The Snapmaker U1's tool heads and its own print start command.
class SnapmakerU1 {
 public:
  // One slot per tool head from "print_task_config", or none when it lists no heads.
  static std::optional<QList<FilamentSlot>> toolsFromStatus(const Json& status);
  // SDCARD_PRINT_FILE_WITH_PARAMETERS with the file, the tool-to-head map and the
  // slicer parameters of the file's Moonraker metadata, each value a Python literal
  // inside double quotes. Values cannot break out of their quotes or the line.
  static QString startScript(const QString& remoteName, const Json& metadata, const QMap<int, int>& toolToTray);
  // A value in Python literal syntax: True/False, shortest floats ("0.4", "220.0"),
  // lists with quoted texts, None.
  static QString python(const Json& value, bool quoteText = false);
};
