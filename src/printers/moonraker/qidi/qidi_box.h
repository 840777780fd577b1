#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"
#include "printers/filament_slot_mapping.h"

// Material and colour names of the QIDI filament list file
// ("officiall_filas_list.cfg" in the printer's configuration folder).
struct QidiFilamentList {
  QMap<int, QString> types;   // filament index → material
  QMap<int, QString> colors;  // colour index → "#RRGGBB", upper case

  static QidiFilamentList parse(const QString& text);

  bool operator==(const QidiFilamentList&) const = default;
};

// The QIDI Box as Klipper reports it: saved variables plus one object per slot.
struct QidiBox {
  bool enabled = false;  // switched on: the Box feeds prints
  // At least one. ("slots" is a Qt keyword.)
  QList<FilamentSlot> filamentSlots;

  // The "box_stepper slot<i>" objects in text order, or nothing without a Box.
  static QStringList slotObjectsFrom(const QStringList& objectNames);
  // The Box from the status query's "status", or none when it reports no slots.
  static std::optional<QidiBox> fromStatus(const Json& status, const std::optional<QidiFilamentList>& list);
  // SAVE_VARIABLE lines telling the printer which slot feeds each tool.
  static QString toolMapScript(const QMap<int, int>& toolToTray);

  bool operator==(const QidiBox&) const = default;
};
