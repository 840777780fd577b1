#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "core/models.h"

// What one row of the printer table shows, worked out from the printer's settings,
// its last reported state and its relocation search, apart from any widget.
struct PrinterRowModel {
  // The status colour's meaning; the summary counts by it.
  enum class Level { online, attention, error, offline };

  enum class ChipKind { devMode, findPrinter, accessCode, reregister, cameraIssue };
  struct Chip {
    ChipKind kind;
    QColor color;
    QString label;  // empty for the camera icon, which has no box
    QString tooltip;
    bool operator==(const Chip&) const = default;
  };

  // One line of the serial column: what it shows and the full serial a tap copies.
  struct SerialLine {
    QString shown;
    QString copies;
    bool primary;  // semi-bold; the other is the grey, smaller LAN serial under it
    bool operator==(const SerialLine&) const = default;
  };

  PrinterConfig printer;
  Level level = Level::offline;
  QColor statusColor;
  QString statusText;
  // A cloud error is set: the status text is red and smaller, whatever it says.
  bool statusIsError = false;
  QString statusTooltip;
  QList<SerialLine> serialLines;
  // The chip under the serials (developer mode), then the chips after the serials in
  // their order.
  std::optional<Chip> serialChip;
  QList<Chip> chips;
  QString modelText;
  bool modelUnset = false;  // "Set model…" in the accent colour
  std::optional<QString> modelSubtitle;
  QString registeredText;
  QString lastOnlineText;
  std::optional<CameraHealth> cameraHealth;

  static PrinterRowModel from(const PrinterConfig& printer, const PrinterRuntimeState& state,
                              std::optional<PrinterSearchStatus> search);
  // Whether `from` gives the same row for the two inputs: it compares only what a row
  // shows (a printer's temperatures change with every report, its row far less often;
  // the report time counts to the minute). Kept beside `from`, which it must follow.
  static bool showsSame(const PrinterConfig& printer, const PrinterRuntimeState& state,
                        std::optional<PrinterSearchStatus> search, const PrinterConfig& otherPrinter,
                        const PrinterRuntimeState& otherState, std::optional<PrinterSearchStatus> otherSearch);

  static QColor colorOf(Level level);
  // The report time as "Dec 15, 2026 11:35 AM" (narrow no-break space before AM/PM)
  // in local time and US English whatever the system's language; "—" without one.
  static QString formatLastOnline(const std::optional<QDateTime>& at);

  bool hasChip(ChipKind kind) const;
  bool operator==(const PrinterRowModel& other) const;
};

// The printers in table order: by LAN serial in lower case, code unit by code unit;
// equal keys keep their configured order.
QList<PrinterConfig> sortedForTable(QList<PrinterConfig> printers);
// The same order as positions into `printers`.
std::vector<qsizetype> tableOrder(const QList<PrinterConfig>& printers);

// The counts above the table.
struct PrinterSummary {
  int online = 0;
  int attention = 0;
  int offline = 0;

  struct Item {
    QString text;
    QColor color;
    bool operator==(const Item&) const = default;
  };

  static PrinterSummary of(const QList<PrinterRowModel>& rows);
  // Left to right: online, need attention (only when above zero), offline.
  QList<Item> items() const;
  bool operator==(const PrinterSummary&) const = default;
};

// The table's column widths for `total` pixels: three shares for the serials, two for
// each of the next four, and a fixed 48 px for the unbind button. The shares round so
// the columns fill `total` exactly.
inline constexpr int unbindColumnWidth = 48;
std::array<int, 6> printerTableColumnWidths(int total);

// Header labels in column order.
const QStringList& printerTableHeaders();
