#include "printers/bambu_ams.h"

#include <QRegularExpression>
#include <algorithm>

#include "printers/print_job_values.h"

namespace {

constexpr qint64 firstExternal = 254;

Json unusedEntry() { return Json{{"ams_id", 255}, {"slot_id", 255}}; }

qint64 intOr(const Json* value, qint64 fallback) {
  if (!value) return fallback;
  return jobvalue::intOf(*value).value_or(fallback);
}

// Unit and slot numbers are bytes on the wire; anything else names no tray (and a
// negative unit would pass "unit < 254" and wrap in unit * 4 + slot).
qint64 byteOr(const Json* value, qint64 fallback) {
  const qint64 number = intOr(value, fallback);
  return number >= 0 && number <= 255 ? number : fallback;
}

QString compactModel(const QString& model) {
  static const QRegularExpression noise(QStringLiteral("[\\s_\\-]"));
  return model.trimmed().toUpper().remove(noise);
}

QList<Json> objectsOf(const Json& list) {
  QList<Json> out;
  for (const Json& element : list) {
    if (element.is_object()) out.append(element);
  }
  return out;
}

}  // namespace

bool BambuAmsPrint::useAmsFromPrintMessage(const Json& message) {
  const Json* ams = jobvalue::present(message, "ams");
  if (!ams) return true;
  if (ams->is_object()) {
    auto it = ams->find("ams");
    return !(it != ams->end() && it->is_boolean() && !it->get<bool>());
  }
  if (ams->is_array()) return !ams->empty();
  return true;
}

QList<Json> BambuAmsPrint::extractTrays(const Json& message) {
  const Json* ams = jobvalue::present(message, "ams");
  if (!ams) return {};
  if (ams->is_array()) return objectsOf(*ams);
  if (ams->is_object() && useAmsFromPrintMessage(message)) {
    const Json* trays = jobvalue::firstPresent(*ams, {"ams_tray", "amsTray"});
    if (trays && trays->is_array()) return objectsOf(*trays);
  }
  return {};
}

std::optional<int> BambuAmsPrint::explicitExtruderFromPrintMessage(const Json& message) {
  QList<const Json*> candidates{&message};
  if (const Json* ams = jobvalue::present(message, "ams"); ams && ams->is_object())
    candidates.append(ams);
  for (const Json* candidate : candidates) {
    // The first key present decides; a value that does not read does not fall through.
    const Json* value = jobvalue::firstPresent(
        *candidate, {"nozzle", "extruder", "extruder_id", "extruderId", "nozzle_id", "nozzleId"});
    if (auto extruder = _parseExtruder(value)) return extruder;
    const Json* mapping = jobvalue::firstPresent(*candidate, {"nozzle_mapping", "nozzleMapping"});
    if (mapping && mapping->is_array() && !mapping->empty()) {
      if (auto extruder = _parseExtruder(&mapping->front())) return extruder;
    }
  }
  for (const Json& tray : extractTrays(message)) {
    if (auto extruder = _parseExtruder(
            jobvalue::firstPresent(tray, {"extruder_id", "extruderId", "extruder"}))) {
      return extruder;
    }
  }
  return std::nullopt;
}

int BambuAmsPrint::preferredExtruderFromPrintMessage(const Json& message) {
  return explicitExtruderFromPrintMessage(message).value_or(0);
}

QList<qint64> BambuAmsPrint::mappingFromPrintMessage(const Json& message) {
  const Json* given = jobvalue::firstPresent(message, {"ams_mapping", "amsMapping"});
  if (given && given->is_array() && !given->empty()) {
    QList<std::optional<qint64>> values;
    for (const Json& element : *given) values.append(jobvalue::intOf(element));
    return _padLegacyMapping(values);
  }
  const QList<Json> trays = extractTrays(message);
  if (!trays.isEmpty()) {
    QList<std::optional<qint64>> values;
    for (const Json& tray : trays) values.append(_legacySlotIndexFromTray(tray));
    return _padLegacyMapping(values);
  }
  if (useAmsFromPrintMessage(message)) return {0, -1, -1, -1};
  return {255};
}

QList<Json> BambuAmsPrint::mapping2FromLegacy(const QList<qint64>& legacy, int extruder,
                                              bool dualNozzle, int count) {
  QList<Json> entries;
  for (int i = 0; i < count; ++i) {
    entries.append(i < legacy.size() ? _legacyIndexToSlot(legacy[i], extruder, dualNozzle)
                                     : unusedEntry());
  }
  return entries;
}

QList<qint64> BambuAmsPrint::legacyMappingFromMapping2(const QList<Json>& entries) {
  QList<qint64> legacy;
  for (const Json& entry : entries) {
    const qint64 unit = byteOr(jobvalue::present(entry, "ams_id"), 255);
    const qint64 slot = byteOr(jobvalue::present(entry, "slot_id"), 255);
    if (unit == 255 && slot == 255)
      legacy.append(-1);
    else if (unit < firstExternal)
      legacy.append(unit * 4 + slot);
    else
      legacy.append(unit);
  }
  return legacy;
}

QList<qint64> BambuAmsPrint::wireFlatMapping(const QList<qint64>& legacy) {
  QList<qint64> wire;
  for (const qint64 value : legacy) wire.append(value < 0 || value >= firstExternal ? -1 : value);
  return wire;
}

BambuPrintAmsMapping BambuAmsPrint::mappingForPrint(
    const Json& message, const std::optional<QString>& model, std::optional<int> sliceExtruder,
    const QList<int>& sliceFilamentIds, const std::optional<QList<int>>& slotExtruders) {
  const bool dual = BambuDualNozzle::isDualNozzleModel(model);
  const bool useAms = useAmsFromPrintMessage(message);
  // On a two-extruder printer the G-code drives the nozzle it was sliced for.
  const int extruder =
      dual && sliceExtruder ? *sliceExtruder : preferredExtruderFromPrintMessage(message);

  BambuPrintAmsMapping result;
  result.useAms = useAms;
  if (useAms) {
    const QList<Json> trays = extractTrays(message);
    const QList<int> ids = _normalizeFilamentIds(sliceFilamentIds, static_cast<int>(trays.size()));
    QList<Json> entries;
    QList<qint64> legacy;
    if (ids.isEmpty()) {
      legacy = mappingFromPrintMessage(message);
      entries = mapping2FromLegacy(legacy, extruder, dual, static_cast<int>(legacy.size()));
    } else {
      const int highest = *std::max_element(ids.begin(), ids.end());
      for (int i = 0; i < highest; ++i) entries.append(unusedEntry());
      if (!trays.isEmpty()) {
        for (qsizetype i = 0; i < ids.size() && i < trays.size(); ++i) {
          entries[ids[i] - 1] = _trayToAmsSlot(trays[i], dual, extruder);
        }
      } else {
        for (const int id : ids) {
          Json entry{{"ams_id", 0}, {"slot_id", 0}};
          if (dual) entry["extruder_id"] = extruder;
          entries[id - 1] = entry;
        }
      }
      legacy = legacyMappingFromMapping2(entries);
    }
    result.amsMapping = wireFlatMapping(legacy);
    result.amsMapping2 = entries;
    return result;
  }

  // The external spool: each slot goes to the spool holder of its extruder.
  const QList<int> ids = _normalizeFilamentIds(sliceFilamentIds, 1);
  const int highest = *std::max_element(ids.begin(), ids.end());
  QList<Json> entries;
  for (int i = 0; i < highest; ++i) entries.append(unusedEntry());
  for (const int id : ids) {
    int e = -1;
    if (dual && slotExtruders && id - 1 < slotExtruders->size()) e = slotExtruders->at(id - 1);
    if (e < 0) e = extruder;
    Json entry{{"ams_id", e == 1 ? 254 : 255}, {"slot_id", 0}};
    if (dual) entry["extruder_id"] = e;
    entries[id - 1] = entry;
  }
  result.amsMapping = wireFlatMapping(legacyMappingFromMapping2(entries));
  result.amsMapping2 = entries;
  return result;
}

std::optional<int> BambuAmsPrint::_parseExtruder(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  std::optional<qint64> number;
  if (value->is_string()) {
    const QString text = json::qstr(value->get<std::string>()).trimmed().toLower();
    if (text == u"left" || text == u"deputy" || text == u"l") return 1;
    if (text == u"right" || text == u"main" || text == u"r") return 0;
    number = jobvalue::parseInt(text);
  } else {
    number = jobvalue::intOf(*value);
  }
  if (!number) return std::nullopt;
  switch (*number) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 254:
      return 1;
    case 255:
      return 0;
    default:
      return std::nullopt;
  }
}

Json BambuAmsPrint::_trayToAmsSlot(const Json& tray, bool dualNozzle, int defaultExtruder) {
  const qint64 slot = byteOr(jobvalue::firstPresent(tray, {"id", "slot_id", "amsTrayId"}), 0);
  const qint64 unit = byteOr(jobvalue::firstPresent(tray, {"ams_id", "amsId"}), 0);
  const int extruder =
      _parseExtruder(jobvalue::firstPresent(tray, {"extruder_id", "extruderId", "extruder"}))
          .value_or(defaultExtruder);
  Json entry;
  if (unit < firstExternal && slot < firstExternal) {
    entry = Json{{"ams_id", unit}, {"slot_id", slot}};
  } else {
    entry = Json{{"ams_id", dualNozzle && extruder == 1 ? 254 : 255}, {"slot_id", 0}};
  }
  if (dualNozzle) entry["extruder_id"] = extruder;
  return entry;
}

qint64 BambuAmsPrint::_legacySlotIndexFromTray(const Json& tray) {
  const Json entry = _trayToAmsSlot(tray);
  const qint64 unit = entry["ams_id"].get<qint64>();
  if (unit < firstExternal) return unit * 4 + entry["slot_id"].get<qint64>();
  return unit;
}

QList<qint64> BambuAmsPrint::_padLegacyMapping(const QList<std::optional<qint64>>& values) {
  QList<qint64> padded;
  for (qsizetype i = 0; i < 4; ++i) padded.append(i < values.size() ? values[i].value_or(-1) : -1);
  return padded;
}

Json BambuAmsPrint::_legacyIndexToSlot(qint64 index, int extruder, bool dualNozzle) {
  if (index < 0) return unusedEntry();
  if (index < firstExternal) {
    Json entry{{"ams_id", index / 4}, {"slot_id", index % 4}};
    if (dualNozzle) entry["extruder_id"] = extruder;
    return entry;
  }
  if (!dualNozzle) return Json{{"ams_id", 255}, {"slot_id", 0}};
  const int spoolExtruder = index == 254 ? 1 : 0;
  return Json{
      {"ams_id", spoolExtruder == 1 ? 254 : 255}, {"slot_id", 0}, {"extruder_id", spoolExtruder}};
}

QList<int> BambuAmsPrint::_normalizeFilamentIds(const QList<int>& ids, int count) {
  QList<int> out;
  for (const int id : ids) {
    if (id >= 1 && id <= 16) out.append(id);
  }
  if (!out.isEmpty()) return out;
  for (int i = 1; i <= count; ++i) out.append(i);
  return out;
}

bool BambuDualNozzle::isDualNozzleModel(const std::optional<QString>& model) {
  if (!model || model->trimmed().isEmpty()) return false;
  const QString m = compactModel(*model);
  static const QStringList known{
      QStringLiteral("H2D"),         QStringLiteral("H2DPRO"),   QStringLiteral("H2C"),
      QStringLiteral("X2D"),         QStringLiteral("O1D"),      QStringLiteral("O1E"),
      QStringLiteral("O2D"),         QStringLiteral("O1C"),      QStringLiteral("O1C2"),
      QStringLiteral("N6"),          QStringLiteral("BAMBUX2D"), QStringLiteral("BAMBUH2D"),
      QStringLiteral("BAMBUH2DPRO"), QStringLiteral("BAMBUH2C")};
  return known.contains(m) || m.contains(u"X2D") || m.contains(u"H2D") || m.contains(u"H2C");
}

bool BambuNozzleRack::isRackModel(const std::optional<QString>& model) {
  if (!model) return false;
  static const QStringList known{QStringLiteral("H2C"), QStringLiteral("O1C"),
                                 QStringLiteral("O1C2"), QStringLiteral("BAMBUH2C")};
  return known.contains(compactModel(*model));
}

std::optional<QList<int>> BambuNozzleRack::resolveMapping(const QList<int>& slotExtruders,
                                                          std::optional<int> liveNozzleId) {
  if (slotExtruders.isEmpty() || slotExtruders.size() > 32) return std::nullopt;
  if (!liveNozzleId || *liveNozzleId < 16 || *liveNozzleId > 21) return std::nullopt;
  if (!slotExtruders.contains(0)) return std::nullopt;
  QList<int> mapping(32, -1);
  for (qsizetype i = 0; i < slotExtruders.size(); ++i) {
    const int extruder = slotExtruders[i];
    if (extruder < 0) continue;
    if (extruder == 0)
      mapping[i] = *liveNozzleId;
    else if (extruder == 1)
      mapping[i] = 1;
    else
      return std::nullopt;
  }
  return mapping;
}

QList<CloudAmsUnit> BambuAmsStatus::cloudAmsUnits(const Json& amsRoot) {
  const Json* units = jobvalue::present(amsRoot, "ams");
  if (!units || !units->is_array()) return {};
  QList<CloudAmsUnit> list;
  for (const Json& unit : *units) {
    if (!unit.is_object()) continue;
    auto textOr = [&](const char* key, const QString& fallback) {
      const Json* value = jobvalue::present(unit, key);
      return value ? jobvalue::text(*value) : fallback;
    };
    CloudAmsUnit out;
    out.id = textOr("id", QStringLiteral("0"));
    out.humidity = textOr("humidity", QStringLiteral("0"));
    out.temp = textOr("temp", QStringLiteral("0.0"));
    out.info = textOr("info", QString());
    if (auto it = unit.find("extruder_id"); it != unit.end()) out.extruderId = *it;
    const Json* trays = jobvalue::present(unit, "tray");
    if (trays && trays->is_array()) out.trays = _cloudTrays(*trays);
    list.append(std::move(out));
  }
  return list;
}

QList<CloudAmsTray> BambuAmsStatus::_cloudTrays(const Json& trays) {
  QList<CloudAmsTray> out;
  for (const Json& tray : trays) {
    if (!tray.is_object()) continue;
    auto text = [&](const char* key) {
      const Json* value = jobvalue::present(tray, key);
      return value ? jobvalue::text(*value) : QString();
    };
    out.append(CloudAmsTray{text("id"), text("tag_uid"), text("tray_info_idx"), text("tray_type"),
                            text("tray_sub_brands"), text("tray_color")});
  }
  return out;
}
