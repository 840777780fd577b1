#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

// Which physical extruder prints each filament slot of the first plate.
struct BambuSlotExtruders {
  // Entry k - 1 is the extruder of slot k, -1 when the plate does not assign the slot;
  // 1 to 32 entries.
  QList<int> bySlot;
  // Two or more nozzles of one extruder (a nozzle rack): rack positions cannot be
  // derived from the file.
  bool severalNozzles = false;

  bool operator==(const BambuSlotExtruders&) const = default;
};

// Facts of a sliced 3MF project that a Bambu print needs: the plate, its filament slots
// and the extruder of each slot. Every reader opens the archive afresh; nothing is
// cached between calls.
class BambuSliceInfo {
 public:
  // An archive entry larger than this is refused: the readers hold an entry whole,
  // and a crafted archive could otherwise inflate to any size.
  static constexpr qint64 maxEntryBytes = 16 * 1024 * 1024;

  // Plate number; 1 when nothing better is found. Fails when the file exists but is no
  // readable zip archive.
  static int readPlateId(const QString& path);
  // Filament slot numbers (1 to 16) of the first plate, in order of first appearance.
  // Fails like readPlateId.
  static QList<int> readFilamentIds(const QString& path);
  // None when the file does not say (never fails).
  static std::optional<BambuSlotExtruders> readSlotExtruders(const QString& path);
  // Distinct extruders of readSlotExtruders, ascending (never fails).
  static QList<int> readNozzleExtruderIds(const QString& path);
  // The only extruder of readNozzleExtruderIds, else none (never fails).
  static std::optional<int> readSingleNozzleExtruder(const QString& path);

 private:
  static std::optional<QString> _readArchiveText(const QString& path, const QStringList& names);
  static std::optional<QString> _readSliceInfoXml(const QString& path);
  static std::optional<Json> _readProjectSettings(const QString& path);
  static std::optional<QString> _firstPlateSection(const QString& xml);
  static std::optional<QList<int>> _intList(const Json* value);
  static std::optional<BambuSlotExtruders> _dense(const QMap<int, int>& assignment,
                                                  bool severalNozzles);
  static QList<int> _plateIdsFromArchive(const QString& path);
  static std::optional<BambuSlotExtruders> _slotExtruders(const QString& path);
};
