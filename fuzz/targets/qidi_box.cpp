// The QIDI Box readers: the filament list the printer serves as a settings file, and
// the Box in a status answer. The input is the settings text, a line "----", then the
// status object.
#include "printers/moonraker/qidi/qidi_box.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QByteArray input = fuzz::bytes(data, size);
  const qsizetype split = input.indexOf("\n----\n");
  const QidiFilamentList list = QidiFilamentList::parse(QString::fromUtf8(split < 0 ? input : input.left(split)));
  for (const QString& color : list.colors) {
    fuzz::require(color.size() == 7 && color.startsWith(u'#') && color == color.toUpper());
  }
  for (const QString& type : list.types) fuzz::require(!type.isEmpty() && !type.contains(u'\n'));
  if (split < 0) return 0;
  const std::optional<Json> status = json::tryParse(input.mid(split + 6));
  if (!status) return 0;
  for (const auto& known : {std::optional<QidiFilamentList>(), std::optional<QidiFilamentList>(list)}) {
    const std::optional<QidiBox> box = QidiBox::fromStatus(*status, known);
    if (!box) continue;
    // At most 64 units of four slots, each once and in order, colours as the list has them.
    fuzz::require(!box->filamentSlots.isEmpty() && box->filamentSlots.size() <= 64 * 4);
    int previous = -1;
    for (const FilamentSlot& slot : box->filamentSlots) {
      fuzz::require(slot.trayId() > previous && slot.trayId() < 64 * 4);
      previous = slot.trayId();
      if (slot.color()) fuzz::require(list.colors.values().contains(*slot.color()));
      if (!known) fuzz::require(!slot.color() && !slot.trayType());
    }
  }
  QStringList objects;
  if (status->is_object()) {
    for (auto it = status->begin(); it != status->end(); ++it) objects << json::qstr(it.key());
  }
  for (const QString& name : QidiBox::slotObjectsFrom(objects)) fuzz::require(objects.contains(name));
  return 0;
}
