#include "ui/printers/printer_table.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSpacerItem>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/errors.h"
#include "services/bridge_manager_api.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/notice_host.h"
#include "ui/printers/printer_table_cells.h"
#include "ui/printers/printer_table_dialogs.h"
#include "ui/widgets/row_button.h"

namespace {

using printer_table_cells::Dot;
using printer_table_cells::ElidedLabel;
using printer_table_cells::UnderlinedButton;

QFont sized(int pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = AppTheme::dark().bodyMedium.font;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

// The cells' text: a little under the body size, so a full Last Online time fits its
// column in the window's default width.
constexpr int cellTextSize = 13;

QString chipObjectName(PrinterRowModel::ChipKind kind) {
  switch (kind) {
    case PrinterRowModel::ChipKind::devMode:
      return QStringLiteral("devModeChip");
    case PrinterRowModel::ChipKind::findPrinter:
      return QStringLiteral("findPrinterChip");
    case PrinterRowModel::ChipKind::accessCode:
      return QStringLiteral("accessCodeChip");
    case PrinterRowModel::ChipKind::reregister:
      return QStringLiteral("reregisterChip");
    case PrinterRowModel::ChipKind::cameraIssue:
      break;
  }
  return QStringLiteral("cameraIssueButton");
}

IconKind chipIcon(PrinterRowModel::ChipKind kind) {
  switch (kind) {
    case PrinterRowModel::ChipKind::devMode:
      return IconKind::developerMode;
    case PrinterRowModel::ChipKind::findPrinter:
      return IconKind::wifiSearch;
    case PrinterRowModel::ChipKind::accessCode:
      return IconKind::keyOff;
    case PrinterRowModel::ChipKind::reregister:
      return IconKind::syncProblem;
    case PrinterRowModel::ChipKind::cameraIssue:
      break;
  }
  return IconKind::cameraOff;
}

// The manager's operations for a dialog that may outlive the table: a manager that
// went answers as for an unknown printer.
QCoro::Task<> updateAccessCodeOf(QPointer<BridgeManagerApi> manager, QString id, QString code) {
  if (!manager) throw StateError(QStringLiteral("Printer not found."));
  co_await manager->updateAccessCode(id, code);
}

QCoro::Task<> setPrinterAddressOf(QPointer<BridgeManagerApi> manager, QString id, QString address) {
  if (!manager) throw StateError(QStringLiteral("Printer not found."));
  co_await manager->setPrinterAddress(id, address);
}

QCoro::Task<bool> searchForPrinterOf(QPointer<BridgeManagerApi> manager, QString id) {
  if (!manager) co_return false;
  co_return co_await manager->searchForPrinter(id);
}

}  // namespace

PrinterTable::PrinterTable(BridgeManagerApi& manager, QWidget* parent) : QWidget(parent), _manager(&manager) {
  setObjectName(QStringLiteral("printerTable"));
  setAccessibleName(QStringLiteral("Printers"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _buildSummary(layout);

  auto divider = [this] {
    auto* line = new QFrame(this);
    line->setFixedHeight(1);
    line->setStyleSheet(ThemeStyles::divider());
    return line;
  };
  layout->addWidget(divider());
  auto* header = new ColumnRow(8, false, this);
  header->setObjectName(QStringLiteral("printerTableHeader"));
  QList<QWidget*> headerCells;
  for (const QString& title : printerTableHeaders()) {
    auto* label = new QLabel(title);
    label->setStyleSheet(ThemeStyles::caption());
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerCells << label;
  }
  header->setCells(headerCells);
  layout->addWidget(header);
  layout->addWidget(divider());
  _rowsLayout = new QVBoxLayout;
  _rowsLayout->setContentsMargins(0, 0, 0, 0);
  _rowsLayout->setSpacing(0);
  _roomBefore = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  _roomAfter = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  _rowsLayout->addItem(_roomBefore);
  _rowsLayout->addItem(_roomAfter);
  layout->addLayout(_rowsLayout);
  layout->addStretch(1);

  _scheduler = new RefreshScheduler(this, [this] { refresh(); });
  // Each refresh works out every row: even a few printers, each reporting every
  // second, redraw the table a few times a second rather than once per report.
  _scheduler->listenToPrinters(&manager);
  _scheduler->setMinimumGap(std::chrono::milliseconds(250));
  refresh();
}

void PrinterTable::_buildSummary(QVBoxLayout* layout) {
  auto* summary = new QWidget(this);
  summary->setObjectName(QStringLiteral("printerSummary"));
  _summaryLayout = new QHBoxLayout(summary);
  _summaryLayout->setContentsMargins(0, 4, 0, 12);
  _summaryLayout->setSpacing(20);
  _summaryLayout->addStretch(1);
  layout->addWidget(summary);
}

QWidget* PrinterTable::rowWidget(const QString& id) const { return _rowWidgets.value(id); }

void PrinterTable::refresh() {
  if (!_manager) return;
  const QList<PrinterConfig> printers = _manager->printers();
  bool sameList = printers.size() == _orderOf.size();
  for (qsizetype i = 0; sameList && i < printers.size(); ++i) {
    sameList = printers[i].id == _orderOf[i].first && printers[i].lanSerial == _orderOf[i].second;
  }
  if (!sameList) {
    _order = tableOrder(printers);
    _orderOf.clear();
    for (const PrinterConfig& printer : printers) _orderOf.append({printer.id, printer.lanSerial});
  }
  QHash<QString, const PrinterRowModel*> shown;
  shown.reserve(_rows.size());
  for (const PrinterRowModel& old : std::as_const(_rows)) shown.insert(old.printer.id, &old);
  QHash<QString, RowInput> inputs;
  inputs.reserve(printers.size());
  QList<PrinterRowModel> rows;
  rows.reserve(printers.size());
  std::vector<bool> unchanged;
  unchanged.reserve(_order.size());
  for (const qsizetype at : _order) {
    const PrinterConfig& printer = printers[at];
    const PrinterRuntimeState state = _manager->runtimeFor(printer.id);
    const std::optional<PrinterSearchStatus> search = _manager->searchStatusFor(printer.id);
    const PrinterRowModel* before = shown.value(printer.id);
    const auto input = _inputs.constFind(printer.id);
    if (before && input != _inputs.cend() &&
        PrinterRowModel::showsSame(printer, state, search, input->printer, input->state, input->search)) {
      rows << *before;
      unchanged.push_back(true);
      inputs.insert(printer.id, *input);
      continue;
    }
    rows << PrinterRowModel::from(printer, state, search);
    unchanged.push_back(false);
    inputs.insert(printer.id, RowInput{printer, state, search});
  }
  _inputs = std::move(inputs);

  // The summary is small: rebuilt whenever a count changes.
  const PrinterSummary summary = PrinterSummary::of(rows);
  if (_summaryItems.isEmpty() || !(summary == _summary)) {
    for (QWidget* item : std::as_const(_summaryItems)) {
      _summaryLayout->removeWidget(item);
      item->hide();
      item->deleteLater();
    }
    _summaryItems.clear();
    int at = 0;
    for (const PrinterSummary::Item& item : summary.items()) {
      auto* pill = new QWidget;
      pill->setObjectName(QStringLiteral("summaryItem"));
      auto* row = new QHBoxLayout(pill);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(8);
      row->addWidget(new Dot(item.color, pill), 0, Qt::AlignVCenter);
      auto* label = new QLabel(item.text, pill);
      label->setObjectName(QStringLiteral("summaryText"));
      label->setFont(sized(14, QFont::DemiBold));
      row->addWidget(label);
      _summaryLayout->insertWidget(at++, pill);
      // Shown now, not on the layout's next turn, so the refresh is whole when it returns.
      pill->show();
      _summaryItems << pill;
    }
  }
  _summary = summary;

  _syncRowWidgets(rows, shown, unchanged);
  _rows = rows;
}

void PrinterTable::_syncRowWidgets(const QList<PrinterRowModel>& rows,
                                   const QHash<QString, const PrinterRowModel*>& previous,
                                   const std::vector<bool>& unchanged) {
  // Rows: kept per printer and changed only where their content changed.
  const auto [first, last] = _rowsToBuild(rows);
  // With rows out of view, each row's height is kept for the room it takes without
  // widgets (what the layout gives it at the table's width).
  const bool partial = first > 0 || last < rows.size() - 1;
  const int tableWidth = width() > 0 ? width() : sizeHint().width();
  auto keepHeight = [&](const QString& id, ColumnRow* row) {
    if (partial) _rowHeights.insert(id, row->heightForWidth(tableWidth));
  };
  QHash<QString, ColumnRow*> kept;
  QList<ColumnRow*> order;
  for (qsizetype i = first; i <= last; ++i) {
    const PrinterRowModel& model = rows[i];
    ColumnRow* row = _rowWidgets.take(model.printer.id);
    const PrinterRowModel* before = previous.value(model.printer.id);
    if (!row) {
      row = new ColumnRow(10, true, this);
      row->setObjectName(QStringLiteral("printerRow"));
      row->setProperty("printerId", model.printer.id);
      _fillRow(row, model);
      keepHeight(model.printer.id, row);
    } else if (!unchanged[size_t(i)] && (!before || !(*before == model))) {
      // Every row's Last Online moves on at the turn of each minute: that cell alone
      // is updated, not the whole row.
      PrinterRowModel sameTime = model;
      sameTime.lastOnlineText = before ? before->lastOnlineText : QString();
      auto* lastOnline = row->findChild<QLabel*>(QStringLiteral("lastOnlineCell"));
      if (before && lastOnline && sameTime == *before) {
        static_cast<ElidedLabel*>(lastOnline)->setFullText(model.lastOnlineText);
      } else {
        _fillRow(row, model);
        keepHeight(model.printer.id, row);
      }
    } else if (partial && !_rowHeights.contains(model.printer.id)) {
      keepHeight(model.printer.id, row);
    }
    kept.insert(model.printer.id, row);
    order << row;
  }
  for (auto gone = _rowWidgets.cbegin(); gone != _rowWidgets.cend(); ++gone) {
    if (partial) _rowHeights.insert(gone.key(), gone.value()->heightForWidth(tableWidth));
    // Focus in a row that goes is dropped rather than passed on: passed to the next
    // control, the scrolling view would scroll to it, away from where the user is.
    if (QWidget* focus = QApplication::focusWidget(); focus && gone.value()->isAncestorOf(focus)) focus->clearFocus();
    _rowsLayout->removeWidget(gone.value());
    gone.value()->hide();
    gone.value()->deleteLater();
  }
  // Re-placing every row makes the whole list lay out again; printers report all the
  // time, so that is done only when the rows or their order changed.
  if (order != _builtOrder) {
    for (ColumnRow* row : std::as_const(order)) _rowsLayout->removeWidget(row);
    for (qsizetype k = 0; k < order.size(); ++k) {
      _rowsLayout->insertWidget(static_cast<int>(k) + 1, order[k]);
      order[k]->show();
    }
  }
  _builtOrder = order;
  _rowWidgets = kept;
  // Room for the rows without widgets: the list scrolls as far as with every row.
  int before = 0;
  int after = 0;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (i < first) before += _heightOf(rows[i].printer.id);
    if (i > last) after += _heightOf(rows[i].printer.id);
  }
  if (_roomBefore->sizeHint().height() != before || _roomAfter->sizeHint().height() != after) {
    _roomBefore->changeSize(0, before, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _roomAfter->changeSize(0, after, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _rowsLayout->invalidate();
  }
  // Heights of rows gone from the list are not needed again.
  if (_rowHeights.size() > 2 * rows.size() + minimumBuiltRows) {
    QHash<QString, int> current;
    for (const PrinterRowModel& row : rows) {
      const auto known = _rowHeights.constFind(row.printer.id);
      if (known != _rowHeights.cend()) current.insert(row.printer.id, *known);
    }
    _rowHeights = std::move(current);
  }
}

int PrinterTable::_heightOf(const QString& id) const {
  const auto known = _rowHeights.constFind(id);
  if (known != _rowHeights.cend()) return *known;
  // Most rows look alike: the height of one that was measured, else that of a row of
  // two serial lines.
  return _rowHeights.isEmpty() ? 56 : _rowHeights.cbegin().value();
}

std::pair<qsizetype, qsizetype> PrinterTable::_rowsToBuild(const QList<PrinterRowModel>& rows) {
  const qsizetype count = rows.size();
  if (count <= minimumBuiltRows) return {0, count - 1};
  // Only a table that is the content of a scrolling view has rows out of view. One not
  // placed yet (made first, then put into its view) makes the first rows only; the
  // others follow once it is placed or shown.
  QWidget* viewport = parentWidget();
  if (!viewport && !isVisible()) return {0, minimumBuiltRows - 1};
  auto* area = viewport ? qobject_cast<QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
  if (!area || area->viewport() != viewport) return {0, count - 1};
  if (_watchedViewport != viewport) {
    if (_watchedViewport) _watchedViewport->removeEventFilter(this);
    _watchedViewport = viewport;
    viewport->installEventFilter(this);
  }
  // The part of the list the view shows, and as much again above and below.
  const int shown = std::max(viewport->height(), 1);
  const int rowsTop = _rowsLayout->geometry().isValid() ? _rowsLayout->geometry().top() : 0;
  const int viewTop = -y() - rowsTop;
  const int from = viewTop - shown;
  const int to = viewTop + 2 * shown;
  qsizetype first = count;
  qsizetype last = -1;
  int top = 0;
  for (qsizetype i = 0; i < count && top < to; ++i) {
    const int bottom = top + _heightOf(rows[i].printer.id);
    if (bottom > from) {
      first = std::min(first, i);
      last = i;
    }
    top = bottom;
  }
  if (last < 0) {
    // Scrolled past what the heights known so far reach: the last rows.
    first = count - 1;
    last = count - 1;
  }
  while (last - first + 1 < minimumBuiltRows) {
    if (last + 1 < count) {
      ++last;
    } else {
      --first;
    }
  }
  return {first, last};
}

void PrinterTable::_placeLater() {
  if (_placePending || _rows.size() <= minimumBuiltRows) return;
  _placePending = true;
  QTimer::singleShot(0, this, [this] {
    _placePending = false;
    QHash<QString, const PrinterRowModel*> shown;
    shown.reserve(_rows.size());
    for (const PrinterRowModel& row : std::as_const(_rows)) shown.insert(row.printer.id, &row);
    _syncRowWidgets(_rows, shown, std::vector<bool>(size_t(_rows.size()), true));
  });
}

bool PrinterTable::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) _placeLater();
  return QWidget::event(event);
}

void PrinterTable::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  _placeLater();
}

void PrinterTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeLater();
}

void PrinterTable::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _placeLater();
}

bool PrinterTable::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedViewport && event->type() == QEvent::Resize) _placeLater();
  return QWidget::eventFilter(watched, event);
}

void PrinterTable::_fillRow(ColumnRow* row, const PrinterRowModel& model) {
  const QString serial = model.serialLines.first().shown;
  QList<QWidget*> cells;
  cells << _serialCell(model, row);

  // Model: the make name (or "Set model…") with a pencil, and the user's name below.
  auto* modelCell = new RowButton(QStringLiteral("Model ") + model.modelText + QStringLiteral(" of ") + serial +
                                  QStringLiteral(", change"));
  modelCell->setObjectName(QStringLiteral("modelCell"));
  modelCell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  modelCell->row()->setContentsMargins(4, 4, 4, 4);
  modelCell->setProperty(ColumnRow::cellOutsetProperty, 4);
  auto* modelColumn = new QWidget;
  auto* modelLines = new QVBoxLayout(modelColumn);
  modelLines->setContentsMargins(0, 0, 0, 0);
  modelLines->setSpacing(2);
  auto* modelLine = new QHBoxLayout;
  modelLine->setSpacing(6);
  auto* modelText = new ElidedLabel(model.modelText, modelColumn);
  modelText->setObjectName(QStringLiteral("modelText"));
  modelText->setFont(sized(cellTextSize, model.modelUnset ? QFont::DemiBold : QFont::Normal));
  if (model.modelUnset) {
    modelText->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::accent}));
  }
  modelText->setTrailingIcon(iconPixmap(IconKind::pencil, ThemeColors::grey, 14));
  modelLine->addWidget(modelText);
  modelLine->addStretch(1);
  modelLines->addLayout(modelLine);
  if (model.modelSubtitle) {
    auto* subtitle = new ElidedLabel(*model.modelSubtitle, modelColumn);
    subtitle->setObjectName(QStringLiteral("modelSubtitle"));
    subtitle->setStyleSheet(ThemeStyles::fine());
    modelLines->addWidget(subtitle);
  }
  modelCell->addPart(modelColumn, 1);
  const PrinterConfig printer = model.printer;
  connect(modelCell, &QAbstractButton::clicked, this, [this, printer] { _editModel(printer); });
  cells << modelCell;

  // Status: underlined; red and smaller while a cloud error is set. A tap copies the IP.
  auto* status = new UnderlinedButton(model.statusText, model.statusIsError ? ThemeColors::red : ThemeColors::onSurface,
                                      model.statusIsError ? sized(11) : sized(cellTextSize), nullptr);
  status->setObjectName(QStringLiteral("statusCell"));
  status->setToolTip(model.statusTooltip);
  status->setAccessibleName(QStringLiteral("Status ") + model.statusText + QStringLiteral(", copy IP ") +
                            printer.ipAddress);
  const QString ip = printer.ipAddress;
  connect(status, &QAbstractButton::clicked, this, [this, ip] { _copyValue(ip, QStringLiteral("IP ") + ip); });
  cells << status;

  auto* registered = new QLabel(model.registeredText);
  registered->setFont(sized(cellTextSize));
  registered->setObjectName(QStringLiteral("registeredCell"));
  registered->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  cells << registered;
  auto* lastOnline = new ElidedLabel(model.lastOnlineText, nullptr);
  lastOnline->setObjectName(QStringLiteral("lastOnlineCell"));
  lastOnline->setFont(sized(cellTextSize - 1));
  cells << lastOnline;

  auto* unbindCell = new QWidget;
  auto* unbindLayout = new QHBoxLayout(unbindCell);
  unbindLayout->setContentsMargins(0, 0, 0, 0);
  auto* unbind = new QToolButton(unbindCell);
  unbind->setObjectName(QStringLiteral("unbindButton"));
  unbind->setIcon(lineIcon(IconKind::linkOff, ThemeColors::red, 18));
  unbind->setIconSize(QSize(18, 18));
  unbind->setAutoRaise(true);
  unbind->setCursor(Qt::PointingHandCursor);
  unbind->setToolTip(QStringLiteral("Unbind from Halcy Cloud"));
  unbind->setAccessibleName(QStringLiteral("Unbind ") + serial + QStringLiteral(" from Halcy Cloud"));
  connect(unbind, &QToolButton::clicked, this, [this, printer] { _confirmUnbind(printer); });
  unbindLayout->addWidget(unbind, 0, Qt::AlignLeft | Qt::AlignVCenter);
  cells << unbindCell;

  row->setCells(cells);
  row->setAccessibleName(QStringLiteral("Printer ") + serial);
}

QWidget* PrinterTable::_serialCell(const PrinterRowModel& model, QWidget* parent) {
  auto* cell = new QWidget(parent);
  cell->setObjectName(QStringLiteral("serialCell"));
  auto* flow = new FlowLayout(cell, 8, 6);
  flow->setContentsMargins(0, 0, 8, 0);
  // Chips that wrap line up with the serial's text, as the one under the serial does.
  flow->setWrapIndent(8 + 8);

  auto* block = new QWidget(cell);
  auto* blockRow = new QHBoxLayout(block);
  blockRow->setContentsMargins(0, 0, 0, 0);
  blockRow->setSpacing(8);
  blockRow->addWidget(new Dot(model.statusColor, block), 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  for (const PrinterRowModel::SerialLine& line : model.serialLines) {
    auto* button = new QPushButton(line.shown, block);
    button->setObjectName(line.primary ? QStringLiteral("serialLine") : QStringLiteral("lanSerialLine"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(QStringLiteral("Copy serial ") + line.copies);
    button->setToolTip(QStringLiteral("Click to copy ") + line.copies);
    const QString look = line.primary ? ThemeStyles::text({.weight = 600, .colour = ThemeColors::onSurface})
                                      : ThemeStyles::fine();
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; %1 }").arg(look));
    const QString copies = line.copies;
    connect(button, &QPushButton::clicked, this, [this, copies] { _copyValue(copies); });
    column->addWidget(button, 0, Qt::AlignLeft);
  }
  if (model.serialChip) column->addWidget(_chip(model, *model.serialChip, block), 0, Qt::AlignLeft);
  blockRow->addLayout(column);
  flow->addWidget(block);
  for (const PrinterRowModel::Chip& chip : model.chips) flow->addWidget(_chip(model, chip, cell));
  return cell;
}

QWidget* PrinterTable::_chip(const PrinterRowModel& model, const PrinterRowModel::Chip& chip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(chipObjectName(chip.kind));
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(chip.tooltip);
  if (chip.kind == PrinterRowModel::ChipKind::cameraIssue) {
    button->setIcon(lineIcon(IconKind::cameraOff, chip.color, 18));
    button->setIconSize(QSize(18, 18));
    button->setAutoRaise(true);
    button->setAccessibleName(chip.tooltip);
  } else {
    button->setText(chip.label);
    button->setAccessibleName(chip.label);
    button->setIcon(lineIcon(chipIcon(chip.kind), chip.color, 14));
    button->setIconSize(QSize(14, 14));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; background-color: %2; border: 1px solid %3;"
                                         " border-radius: 6px; padding: 2px 6px; font-size: 11px; font-weight: 600; }"
                                         " QToolButton:hover { background-color: %4; }")
                              .arg(ThemeStyles::css(chip.color), ThemeStyles::css(chip.color, 30),
                                   ThemeStyles::css(chip.color, 140), ThemeStyles::css(chip.color, 60)));
  }
  const PrinterRowModel::ChipKind kind = chip.kind;
  const PrinterRowModel row = model;
  connect(button, &QToolButton::clicked, this, [this, kind, row] { _openChip(kind, row); });
  return button;
}

void PrinterTable::_openChip(PrinterRowModel::ChipKind kind, const PrinterRowModel& model) {
  const PrinterConfig printer = model.printer;
  const QString id = printer.id;
  const QPointer<PrinterTable> table(this);
  switch (kind) {
    case PrinterRowModel::ChipKind::devMode:
      printer_dialogs::openDevModeHelp(this, printer);
      break;
    case PrinterRowModel::ChipKind::findPrinter:
      printer_dialogs::openFindPrinter(
          this, printer,
          [manager = _manager, id](QString address) { return setPrinterAddressOf(manager, id, std::move(address)); },
          [manager = _manager, id] { return searchForPrinterOf(manager, id); });
      break;
    case PrinterRowModel::ChipKind::accessCode:
      printer_dialogs::openAccessCode(this, printer, [manager = _manager, id](QString code) {
        return updateAccessCodeOf(manager, id, std::move(code));
      });
      break;
    case PrinterRowModel::ChipKind::reregister:
      _confirmReregister(printer);
      break;
    case PrinterRowModel::ChipKind::cameraIssue:
      if (model.cameraHealth) {
        const QString ip = printer.ipAddress;
        printer_dialogs::openCameraIssue(this, printer, *model.cameraHealth, [table, ip] {
          if (table) table->_copyValue(ip, QStringLiteral("IP ") + ip);
        });
      }
      break;
  }
}

void PrinterTable::_editModel(const PrinterConfig& printer) {
  const QPointer<PrinterTable> table(this);
  const QString id = printer.id;
  printer_dialogs::openModelPicker(this, printer, [table, id](QString name) {
    // The manager stores it, saves and tells the table to refresh.
    if (table && table->_manager) runDetached(table->_manager->updatePrinterModel(id, name));
  });
}

void PrinterTable::_confirmUnbind(const PrinterConfig& printer) {
  const QPointer<PrinterTable> table(this);
  const QString id = printer.id;
  printer_dialogs::openUnbind(this, [table, id] {
    if (table && table->_manager) runDetached(table->_manager->unbindPrinter(id));
  });
}

void PrinterTable::_confirmReregister(const PrinterConfig& printer) {
  const QPointer<PrinterTable> table(this);
  const QString id = printer.id;
  printer_dialogs::openReregister(this, printer, [table, id] {
    if (table && table->_manager) runDetached(table->_manager->reregisterPrinter(id));
  });
}

void PrinterTable::_copyValue(const QString& text, const std::optional<QString>& label) {
  QGuiApplication::clipboard()->setText(text);
  NoticeHost::show(this, QStringLiteral("Copied ") + label.value_or(text), copiedNoticeDuration);
}
