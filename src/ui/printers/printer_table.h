#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/printers/printer_row_model.h"

class BridgeManagerApi;
class ColumnRow;
class QLabel;
class QHBoxLayout;
class QSpacerItem;
class QVBoxLayout;
class RefreshScheduler;

// Every configured printer in one row each, under a summary of how many are online,
// need attention or are offline. Rows follow the manager's notifications, at most once
// per event-loop turn, and are updated in place; dialogs opened from a row outlive
// those updates, and what they finish after the table went is dropped.
//
// Each row is a set of widgets, and every widget of a styled application costs memory
// and polish time. In a scrolling view with many printers only the rows in and near
// the view (and at least `minimumBuiltRows`) have widgets; the others are room of their
// height, and get widgets as the view comes near them.
class PrinterTable : public QWidget {
  Q_OBJECT
 public:
  explicit PrinterTable(BridgeManagerApi& manager, QWidget* parent = nullptr);

  // Reads the manager now.
  void refresh();

  const QList<PrinterRowModel>& rows() const { return _rows; }
  const PrinterSummary& summary() const { return _summary; }
  // The row widget of a printer (objectName "printerRow"), or null (also for a row
  // far out of the view).
  QWidget* rowWidget(const QString& id) const;

  // Up to this many printers every row has its widgets.
  static constexpr qsizetype minimumBuiltRows = 40;

  // How long a "Copied …" notice shows.
  static constexpr std::chrono::milliseconds copiedNoticeDuration{1000};

 protected:
  bool event(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _buildSummary(QVBoxLayout* layout);
  // Gives the rows in and near the view their widgets (updating those whose model
  // changed, `unchanged` per row) and drops the widgets of the others.
  void _syncRowWidgets(const QList<PrinterRowModel>& rows, const QHash<QString, const PrinterRowModel*>& previous,
                       const std::vector<bool>& unchanged);
  // First and last row (in `rows`) that get widgets.
  std::pair<qsizetype, qsizetype> _rowsToBuild(const QList<PrinterRowModel>& rows);
  // A row's height: the last one it had, or the usual one.
  int _heightOf(const QString& id) const;
  // After a scroll or resize: on the next turn, rows that came near the view get widgets.
  void _placeLater();
  void _fillRow(ColumnRow* row, const PrinterRowModel& model);
  QWidget* _serialCell(const PrinterRowModel& model, QWidget* parent);
  QWidget* _chip(const PrinterRowModel& model, const PrinterRowModel::Chip& chip, QWidget* parent);
  void _openChip(PrinterRowModel::ChipKind kind, const PrinterRowModel& model);
  void _editModel(const PrinterConfig& printer);
  void _confirmUnbind(const PrinterConfig& printer);
  void _confirmReregister(const PrinterConfig& printer);
  void _copyValue(const QString& text, const std::optional<QString>& label = std::nullopt);

  QPointer<BridgeManagerApi> _manager;
  QList<PrinterRowModel> _rows;
  // What each shown row was made from: a printer that reports without changing what its
  // row shows is not worked out again.
  struct RowInput {
    PrinterConfig printer;
    PrinterRuntimeState state;
    std::optional<PrinterSearchStatus> search;
  };
  QHash<QString, RowInput> _inputs;
  // The table order of the last list of printers (ids and LAN serials in the manager's
  // order): sorted again only when that list changes.
  QList<std::pair<QString, QString>> _orderOf;
  std::vector<qsizetype> _order;
  PrinterSummary _summary;
  QHash<QString, ColumnRow*> _rowWidgets;
  // The rows with widgets, in table order, between the room for those before and after.
  QList<ColumnRow*> _builtOrder;
  QSpacerItem* _roomBefore = nullptr;
  QSpacerItem* _roomAfter = nullptr;
  QHash<QString, int> _rowHeights;
  QPointer<QWidget> _watchedViewport;
  bool _placePending = false;
  QVBoxLayout* _rowsLayout = nullptr;
  QHBoxLayout* _summaryLayout = nullptr;
  QList<QWidget*> _summaryItems;
  RefreshScheduler* _scheduler = nullptr;
};
