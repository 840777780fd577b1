#include "printers/filament_slot_mapping.h"

#include <QSet>
#include <QStringList>

#include "printers/bambu_ams.h"
#include "printers/print_job_values.h"

namespace {

// Unit of a slot index, rounding down also below zero.
int unitOf(int index) { return index >= 0 ? index / 4 : -((-index + 3) / 4); }
int slotWithinUnit(int index) { return index - unitOf(index) * 4; }

}  // namespace

FilamentSlot::FilamentSlot(int trayId, bool loaded, const std::optional<QString>& trayType,
                           const std::optional<QString>& color)
    : _trayId(trayId), _loaded(loaded), _trayType(trayType), _color(color) {}

QString FilamentSlot::toString() const {
  QString text = QStringLiteral("slot %1 ").arg(_trayId);
  text += _loaded ? _trayType.value_or(QStringLiteral("?")) : QStringLiteral("empty");
  if (_color) text += u' ' + *_color;
  return text;
}

QMap<int, int> FilamentSlotMapping::resolve(const GcodeFilaments& filaments, const Json& job,
                                            const QList<FilamentSlot>& printerSlots) {
  QMap<int, const FilamentSlot*> byIndex;
  for (const FilamentSlot& slot : printerSlots) byIndex.insert(slot.trayId(), &slot);

  QList<int> choices;
  for (const Json& tray : BambuAmsPrint::extractTrays(job)) {
    if (auto index = slotIndexFromTray(tray)) choices.append(*index);
  }

  QMap<int, int> mapping;
  QSet<int> used;
  const QList<int>& tools = filaments.tools();
  for (qsizetype n = 0; n < tools.size() && n < choices.size(); ++n) {
    const int tool = tools[n];
    const int choice = choices[n];
    const FilamentSlot* slot = byIndex.value(choice, nullptr);
    if (!slot || !slot->loaded()) {
      throw FilamentSlotError(
          QStringLiteral("Halcy Cloud chose %1 for filament %2, but that slot is "
                         "empty. Load it or choose another slot.")
              .arg(slotLabel(choice))
              .arg(tool + 1));
    }
    mapping.insert(tool, choice);
    used.insert(choice);
  }

  for (const int tool : tools) {
    if (mapping.contains(tool)) continue;
    const std::optional<QString> material = filaments.materials().contains(tool)
                                                ? std::optional(filaments.materials().value(tool))
                                                : std::nullopt;
    const std::optional<QString> color = filaments.colors().contains(tool)
                                             ? std::optional(filaments.colors().value(tool))
                                             : std::nullopt;

    QList<FilamentSlot> free;
    QList<FilamentSlot> fitting;
    for (const FilamentSlot& slot : printerSlots) {
      if (!slot.loaded() || used.contains(slot.trayId())) continue;
      free.append(slot);
      if (materialFits(material, slot.trayType())) fitting.append(slot);
    }
    if (fitting.isEmpty()) {
      QStringList known;
      if (material) known << *material;
      if (color) known << *color;
      const QString detail =
          known.isEmpty() ? QString() : QStringLiteral(" (") + known.join(u' ') + u')';
      const QString advice = free.isEmpty() ? QStringLiteral("Every slot is empty or already used.")
                                            : QStringLiteral("Load a matching spool.");
      throw FilamentSlotError(
          QStringLiteral("No loaded slot for filament %1%2. %3").arg(tool + 1).arg(detail, advice));
    }
    const int chosen = _nearest(fitting, tool, color).trayId();
    mapping.insert(tool, chosen);
    used.insert(chosen);
  }
  return mapping;
}

QString FilamentSlotMapping::slotLabel(int index) {
  return QString::number(unitOf(index) + 1) + QChar(u'A' + slotWithinUnit(index));
}

std::optional<int> FilamentSlotMapping::slotIndexFromTray(const Json& tray) {
  const Json* trayValue = jobvalue::firstPresent(tray, {"id", "slot_id", "amsTrayId"});
  const std::optional<qint64> number = trayValue ? jobvalue::intOf(*trayValue) : std::nullopt;
  const Json* unitValue = jobvalue::firstPresent(tray, {"ams_id", "amsId"});
  const qint64 unit = (unitValue ? jobvalue::intOf(*unitValue) : std::nullopt).value_or(0);
  // Negative numbers name no tray either; they would turn into labels such as "0C".
  if (!number || *number < 0 || *number >= 254 || unit < 0 || unit >= 254) return std::nullopt;
  return static_cast<int>(*number + 4 * unit);
}

bool FilamentSlotMapping::materialFits(const std::optional<QString>& toolMaterial,
                                       const std::optional<QString>& slotMaterial) {
  if (!toolMaterial || !slotMaterial) return true;
  const QString tool = toolMaterial->trimmed().toUpper();
  const QString slot = slotMaterial->trimmed().toUpper();
  if (tool.isEmpty() || slot.isEmpty() || tool == slot) return true;
  return slot.startsWith(tool + u' ') || tool.startsWith(slot + u' ');
}

QList<CloudAmsUnit> FilamentSlotMapping::cloudAmsUnits(const QList<FilamentSlot>& printerSlots) {
  QList<int> units;
  QMap<int, QList<const FilamentSlot*>> byUnit;
  for (const FilamentSlot& slot : printerSlots) {
    const int unit = unitOf(slot.trayId());
    if (!byUnit.contains(unit)) units.append(unit);
    byUnit[unit].append(&slot);
  }
  QList<CloudAmsUnit> list;
  for (const int unit : units) {
    CloudAmsUnit out;
    out.id = QString::number(unit);
    for (const FilamentSlot* slot : byUnit.value(unit)) {
      const bool loaded = slot->loaded();
      CloudAmsTray tray;
      tray.id = QString::number(slotWithinUnit(slot->trayId()));
      if (loaded && slot->trayType()) tray.trayType = *slot->trayType();
      if (loaded && slot->color()) tray.trayColor = slot->color()->mid(1).toUpper() + QStringLiteral("FF");
      out.trays.append(tray);
    }
    list.append(std::move(out));
  }
  return list;
}

const FilamentSlot& FilamentSlotMapping::_nearest(const QList<FilamentSlot>& fitting, int tool,
                                                  const std::optional<QString>& toolColor) {
  const auto target = _rgb(toolColor);
  if (!target) {
    for (const FilamentSlot& slot : fitting) {
      if (slot.trayId() == tool) return slot;
    }
    return fitting.front();
  }
  const FilamentSlot* best = &fitting.front();
  qint64 bestDistance = qint64(1) << 30;
  for (const FilamentSlot& slot : fitting) {
    qint64 distance = qint64(1) << 29;
    if (const auto rgb = _rgb(slot.color())) {
      distance = 0;
      for (int i = 0; i < 3; ++i)
        distance += qint64((*rgb)[i] - (*target)[i]) * ((*rgb)[i] - (*target)[i]);
    }
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &slot;
    }
  }
  return *best;
}

std::optional<std::array<int, 3>> FilamentSlotMapping::_rgb(const std::optional<QString>& color) {
  if (!color) return std::nullopt;
  QString hex = *color;
  if (const qsizetype hash = hex.indexOf(u'#'); hash >= 0) hex.remove(hash, 1);
  if (hex.size() <= 5) return std::nullopt;
  int value = 0;
  for (qsizetype i = 0; i < 6; ++i) {
    const char16_t c = hex[i].unicode();
    int digit = -1;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  return std::array<int, 3>{(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF};
}
