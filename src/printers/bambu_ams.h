#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/json.h"
#include "printers/cloud_status_figures.h"

// The AMS fields of a Bambu print command.
struct BambuPrintAmsMapping {
  bool useAms = false;       // use_ams
  QList<qint64> amsMapping;  // ams_mapping: one tray index (0 to 253) or -1 per slot
  QList<Json> amsMapping2;   // ams_mapping2: one entry per slot (index = slot - 1)

  bool operator==(const BambuPrintAmsMapping&) const = default;
};

// Which AMS tray (and on two-extruder printers which extruder) feeds each filament slot
// of a print. Extruder 0 is the main (right) one, 1 the deputy (left) one; tray index
// t = unit * 4 + slot, with 254 and 255 the external spools of extruders 1 and 0.
class BambuAmsPrint {
 public:
  // Whether a cloud print asks for the filament system; also used by the families
  // with a filament box of their own.
  static bool useAmsFromPrintMessage(const Json& message);
  // The tray objects the cloud chose, in its order (copies).
  static QList<Json> extractTrays(const Json& message);
  static std::optional<int> explicitExtruderFromPrintMessage(const Json& message);
  static int preferredExtruderFromPrintMessage(const Json& message);
  // Legacy mapping of the message: always four entries when built from the message.
  static QList<qint64> mappingFromPrintMessage(const Json& message);
  static QList<Json> mapping2FromLegacy(const QList<qint64>& legacy, int extruder, bool dualNozzle,
                                        int count);
  static QList<qint64> legacyMappingFromMapping2(const QList<Json>& entries);
  // Every value outside 0 to 253 becomes -1.
  static QList<qint64> wireFlatMapping(const QList<qint64>& legacy);
  static BambuPrintAmsMapping mappingForPrint(const Json& message,
                                              const std::optional<QString>& model,
                                              std::optional<int> sliceExtruder,
                                              const QList<int>& sliceFilamentIds,
                                              const std::optional<QList<int>>& slotExtruders);

 private:
  static std::optional<int> _parseExtruder(const Json* value);
  static Json _trayToAmsSlot(const Json& tray, bool dualNozzle = false, int defaultExtruder = 0);
  static qint64 _legacySlotIndexFromTray(const Json& tray);
  static QList<qint64> _padLegacyMapping(const QList<std::optional<qint64>>& values);
  static Json _legacyIndexToSlot(qint64 index, int extruder, bool dualNozzle);
  static QList<int> _normalizeFilamentIds(const QList<int>& ids, int count);
};

class BambuDualNozzle {
 public:
  static bool isDualNozzleModel(const std::optional<QString>& model);
};

class BambuNozzleRack {
 public:
  static bool isRackModel(const std::optional<QString>& model);
  // nozzle_mapping for 32 slots: the live rack nozzle for slots on extruder 0, 1 for
  // the fixed hotend, -1 for unused slots; none when it cannot be complete.
  static std::optional<QList<int>> resolveMapping(const QList<int>& slotExtruders,
                                                  std::optional<int> liveNozzleId);
};

class BambuAmsStatus {
 public:
  // The units of the cloud's AMS list from the report's "ams" object (null for none);
  // empty when the printer reports no units.
  static QList<CloudAmsUnit> cloudAmsUnits(const Json& amsRoot);

 private:
  static QList<CloudAmsTray> _cloudTrays(const Json& trays);
};
