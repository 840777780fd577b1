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
class QVBoxLayout;
class RefreshScheduler;

// Every configured printer in one row each, under a summary of how many are online,
// need attention or are offline. Rows follow the manager's notifications, at most once
// per event-loop turn, and are updated in place; dialogs opened from a row outlive
// those updates, and what they finish after the table went is dropped.
class PrinterTable : public QWidget {
  Q_OBJECT
 public:
  explicit PrinterTable(BridgeManagerApi& manager, QWidget* parent = nullptr);

  // Reads the manager now.
  void refresh();

  const QList<PrinterRowModel>& rows() const { return _rows; }
  const PrinterSummary& summary() const { return _summary; }
  // The row widget of a printer (objectName "printerRow"), or null.
  QWidget* rowWidget(const QString& id) const;

  // How long a "Copied …" notice shows.
  static constexpr std::chrono::milliseconds copiedNoticeDuration{1000};

 private:
  void _buildSummary(QVBoxLayout* layout);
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
  QVBoxLayout* _rowsLayout = nullptr;
  QHBoxLayout* _summaryLayout = nullptr;
  QList<QWidget*> _summaryItems;
  RefreshScheduler* _scheduler = nullptr;
};
