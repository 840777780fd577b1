#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <array>
#include <optional>

#include "core/errors.h"
#include "core/json.h"
#include "printers/cloud_status_figures.h"
#include "printers/gcode_filaments.h"

// One slot of a printer's filament unit (a QIDI Box slot, a Centauri Carbon 2 box tray,
// a Snapmaker U1 tool head).
class FilamentSlot {
 public:
  FilamentSlot(int trayId, bool loaded, const std::optional<QString>& trayType,
               const std::optional<QString>& color);

  // Unit number (from 0) times 4 plus the slot within the unit.
  int trayId() const { return _trayId; }
  bool loaded() const { return _loaded; }
  const std::optional<QString>& trayType() const { return _trayType; }
  // "#RRGGBB" in upper case.
  const std::optional<QString>& color() const { return _color; }

  // For log lines: "slot 5 PLA #FF8000", "slot 2 ?", "slot 0 empty".
  QString toString() const;

  bool operator==(const FilamentSlot&) const = default;

 private:
  int _trayId;
  bool _loaded;
  std::optional<QString> _trayType;
  std::optional<QString> _color;
};

// A cloud print whose filaments cannot be mapped to the loaded slots; the message is
// the text for the user. Callers end the job with it instead of trying another file.
class FilamentSlotError : public StateError {
 public:
  using StateError::StateError;
};

// Decides which loaded slot feeds each tool of a cloud print job, and formats slots for
// the cloud's status.
class FilamentSlotMapping {
 public:
  // Tool number to slot index for every tool of `filaments`: the trays the cloud chose
  // first, then the free loaded slot of a fitting material with the nearest colour.
  static QMap<int, int> resolve(const GcodeFilaments& filaments, const Json& job,
                                const QList<FilamentSlot>& printerSlots);
  // "1A" for 0, "2B" for 5.
  static QString slotLabel(int index);
  static std::optional<int> slotIndexFromTray(const Json& tray);
  static bool materialFits(const std::optional<QString>& toolMaterial,
                           const std::optional<QString>& slotMaterial);
  // The units of the cloud's AMS list (the slots grouped by unit, in the order of
  // their first slot); empty for no slots.
  static QList<CloudAmsUnit> cloudAmsUnits(const QList<FilamentSlot>& printerSlots);

 private:
  static const FilamentSlot& _nearest(const QList<FilamentSlot>& fitting, int tool,
                                      const std::optional<QString>& toolColor);
  static std::optional<std::array<int, 3>> _rgb(const std::optional<QString>& color);
};
