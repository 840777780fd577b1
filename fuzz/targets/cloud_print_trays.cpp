// The trays of a cloud print job: the Bambu AMS mappings sent with the print command,
// and the slot each tool gets on printers with a filament box. The first line gives
// what the sliced file says ("model=H2D ext=1 ids=1,3 slots=0,1"); the rest is the
// cloud's print message.
#include "halcy/halcy_status_maps.h"
#include "printers/bambu_ams.h"
#include "printers/filament_slot_mapping.h"
#include "printers/gcode_filaments.h"
#include "support/fuzz_support.h"

namespace {

QList<int> numbers(const QByteArray& text) {
  QList<int> out;
  for (const QByteArray& part : text.split(',')) {
    bool ok = false;
    const int n = part.toInt(&ok);
    if (ok) out.append(n);
  }
  return out;
}

bool validEntry(const Json& entry) {
  if (!entry.is_object()) return false;
  const auto unit = entry.find("ams_id");
  const auto slot = entry.find("slot_id");
  if (unit == entry.end() || slot == entry.end() || !unit->is_number_integer() || !slot->is_number_integer())
    return false;
  const qint64 u = unit->get<qint64>();
  const qint64 s = slot->get<qint64>();
  return u >= 0 && u <= 255 && s >= 0 && s <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QByteArray input = fuzz::bytes(data, size);
  const qsizetype lineEnd = input.indexOf('\n');
  const QByteArray header = lineEnd < 0 ? QByteArray() : input.left(lineEnd);
  const std::optional<Json> message = json::tryParse(lineEnd < 0 ? input : input.mid(lineEnd + 1));
  if (!message || !message->is_object()) return 0;

  std::optional<QString> model;
  std::optional<int> sliceExtruder;
  QList<int> ids;
  std::optional<QList<int>> slotExtruders;
  for (const QByteArray& token : header.split(' ')) {
    const qsizetype eq = token.indexOf('=');
    if (eq < 0) continue;
    const QByteArray key = token.left(eq);
    const QByteArray value = token.mid(eq + 1);
    if (key == "model") model = QString::fromUtf8(value);
    if (key == "ext") sliceExtruder = value.toInt();
    if (key == "ids") ids = numbers(value);
    if (key == "slots") slotExtruders = numbers(value);
  }

  const BambuPrintAmsMapping mapping =
      BambuAmsPrint::mappingForPrint(*message, model, sliceExtruder, ids, slotExtruders);
  for (const qint64 tray : mapping.amsMapping) {
    if (tray < -1 || tray > 253) __builtin_trap();
  }
  for (const Json& entry : mapping.amsMapping2) {
    if (!validEntry(entry)) __builtin_trap();
  }
  (void)BambuAmsPrint::explicitExtruderFromPrintMessage(*message);

  // A filament box: the trays the message names are loaded with what they say.
  QList<FilamentSlot> boxSlots;
  for (const Json& tray : BambuAmsPrint::extractTrays(*message)) {
    if (const auto index = FilamentSlotMapping::slotIndexFromTray(tray)) {
      boxSlots.append(FilamentSlot(*index, true, json::memberText(tray, "tray_type"), json::memberText(tray, "tray_color")));
    }
  }
  boxSlots.append(FilamentSlot(3, false, std::nullopt, std::nullopt));
  QList<int> tools;
  QMap<int, QString> colors;
  for (const int id : ids) {
    if (id >= 1 && id <= GcodeFilaments::maxTools && !tools.contains(id - 1)) tools.append(id - 1);
  }
  std::sort(tools.begin(), tools.end());
  if (tools.isEmpty()) tools.append(0);
  for (const int tool : tools) colors.insert(tool, QStringLiteral("#FF8000"));
  try {
    const QMap<int, int> chosen =
        FilamentSlotMapping::resolve(GcodeFilaments(tools, colors, {}), *message, boxSlots);
    for (auto it = chosen.begin(); it != chosen.end(); ++it) {
      const bool known = std::any_of(boxSlots.begin(), boxSlots.end(), [&](const FilamentSlot& s) {
        return s.trayId() == it.value() && s.loaded();
      });
      if (!known || !tools.contains(it.key())) __builtin_trap();
      (void)FilamentSlotMapping::slotLabel(it.value());
    }
  } catch (const FilamentSlotError&) {
    // No fitting slot: the job ends with the reason.
  }
  (void)HalcyStatusMaps::amsList(FilamentSlotMapping::cloudAmsUnits(boxSlots));
  return 0;
}
