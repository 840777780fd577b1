#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "printer_widgets.h"
#include "ui/widgets/notice_host.h"
#include "ui/printers/printer_dialog_models.h"

namespace {

const QString elegooSerial = QStringLiteral("E1A2B3C40000000000");

QStringList summaryTexts(PrinterTable* table) {
  QStringList texts;
  for (QLabel* label : table->findChildren<QLabel*>(QStringLiteral("summaryText"))) {
    if (label->isVisibleTo(table)) texts << label->text();
  }
  return texts;
}

QStringList rowOrder(PrinterTable* table) {
  QStringList ids;
  QList<QWidget*> rows = table->findChildren<QWidget*>(QStringLiteral("printerRow"));
  std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  for (QWidget* row : rows) {
    if (row->isVisibleTo(table)) ids << row->property("printerId").toString();
  }
  return ids;
}

}  // namespace

TEST(PrinterTable, RowsFollowTheManagerInPlaceAndInOrder) {
  TableWindow w;
  w.manager.printerList = {makePrinter("b", "b-serial"), makePrinter("a", "A-serial"), makePrinter("c", "c-serial")};
  w.manager.runtime["a"] = onLan(true);
  w.manager.runtime["b"] = onLan();
  w.show();
  EXPECT_EQ(rowOrder(w.table), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(summaryTexts(w.table), (QStringList{"1 online", "1 need attention", "1 offline"}));
  QWidget* rowB = w.table->rowWidget("b");
  ASSERT_NE(rowB, nullptr);
  EXPECT_EQ(w.in<QAbstractButton>("b", "statusCell")->text(), "LAN only");
  EXPECT_EQ(w.in<QAbstractButton>("c", "statusCell")->text(), "Offline");

  // Many notifications in one turn: one refresh, the same row widgets, new content.
  w.manager.runtime["b"] = onLan(true);
  w.manager.notify();
  w.manager.notify();
  w.manager.printerList.removeAt(2);
  w.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return w.table->rows().size() == 2; }));
  EXPECT_EQ(w.table->rowWidget("b"), rowB);
  EXPECT_EQ(w.table->rowWidget("c"), nullptr);
  ASSERT_TRUE(waitUntil([&] { return w.in<QAbstractButton>("b", "statusCell")->text() == "Online"; }));
  EXPECT_EQ(summaryTexts(w.table), (QStringList{"2 online", "0 offline"}));
  EXPECT_EQ(rowOrder(w.table), (QStringList{"a", "b"}));
}

// Printers report every second: a report that changes nothing shown must not lay the
// whole list out again, and one that changes a row rebuilds only that row.
TEST(PrinterTable, ReportsRebuildOnlyTheRowsTheyChangeAndKeepTheLayout) {
  struct LayoutCount : QObject {
    int requests = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::LayoutRequest) ++requests;
      return false;
    }
  } count;
  TableWindow w;
  w.manager.printerList = {makePrinter("a", "A-serial"), makePrinter("b", "B-serial"), makePrinter("c", "C-serial")};
  PrinterRuntimeState a = onLan(true);
  a.lastReportAt = QDateTime(QDate(2026, 12, 15), QTime(11, 35), Qt::LocalTime);
  w.manager.runtime["a"] = a;
  w.show();
  QCoreApplication::processEvents();
  QWidget* statusA = w.in<QWidget>("a", "statusCell");
  QWidget* statusB = w.in<QWidget>("b", "statusCell");
  w.table->installEventFilter(&count);
  for (int i = 0; i < 3; ++i) {
    w.manager.notify();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(count.requests, 0);
  EXPECT_EQ(w.in<QWidget>("a", "statusCell"), statusA);

  // A minute later only the Last Online text moves.
  a.lastReportAt = QDateTime(QDate(2026, 12, 15), QTime(11, 36), Qt::LocalTime);
  w.manager.runtime["a"] = a;
  w.manager.notify();
  QLabel* lastOnline = w.in<QLabel>("a", "lastOnlineCell");
  ASSERT_NE(lastOnline, nullptr);
  ASSERT_TRUE(waitUntil([&] { return lastOnline->text() == "Dec 15, 2026 11:36\u202FAM"; }));
  EXPECT_EQ(w.in<QWidget>("a", "statusCell"), statusA);
  EXPECT_EQ(count.requests, 0);

  w.manager.runtime["b"] = onLan(true);
  w.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return w.in<QAbstractButton>("b", "statusCell")->text() == "Online"; }));
  EXPECT_NE(w.in<QWidget>("b", "statusCell"), statusB);
  EXPECT_EQ(w.in<QWidget>("a", "statusCell"), statusA);
  EXPECT_EQ(rowOrder(w.table), (QStringList{"a", "b", "c"}));
}

TEST(PrinterTable, ColumnsShareTheWidthAndTheHeaderLinesUpWithTheRows) {
  TableWindow w;
  PrinterConfig longModel = makePrinter("a", "A-serial", PrinterType::elegoo);
  longModel.elegooProtocol = ElegooProtocol::cc2;
  longModel.model = QStringLiteral("Elegoo Centauri Carbon 2");
  w.manager.printerList = {longModel};
  w.show();
  QWidget* header = w.table->findChild<QWidget*>("printerTableHeader");
  QWidget* row = w.table->rowWidget("a");
  ASSERT_TRUE(header && row);
  for (int width : {1052, 760}) {
    SCOPED_TRACE(width);
    w.window.resize(width + 48, 600);
    ASSERT_TRUE(waitUntil([&] { return row->width() == width; }));
    const auto expected = printerTableColumnWidths(width);
    EXPECT_EQ(w.in<QWidget>("a", "statusCell")->x(), expected[0] + expected[1]);
    EXPECT_EQ(w.in<QWidget>("a", "unbindButton")->parentWidget()->width(), 48);
    const QList<QLabel*> titles = header->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(titles.size(), 6);
    EXPECT_EQ(titles[2]->x(), expected[0] + expected[1]);
    EXPECT_EQ(titles[5]->x(), width - 48);
    // Each cell's text starts where its title's does (labels draw from their left edge).
    const auto left = [&](QWidget* widget) { return widget ? widget->mapTo(w.table, QPoint(0, 0)).x() : -1; };
    EXPECT_EQ(left(w.in<QWidget>("a", "modelText")), left(titles[1]));
    EXPECT_EQ(left(w.in<QWidget>("a", "statusCell")), left(titles[2]));
    EXPECT_EQ(left(w.in<QWidget>("a", "registeredCell")), left(titles[3]));
    EXPECT_EQ(left(w.in<QWidget>("a", "lastOnlineCell")), left(titles[4]));

    // A shortened model keeps its pencil right after the "…", not where the full text
    // would have ended: no run of blank columns wider than the gap before the icon.
    auto* model = w.in<QLabel>("a", "modelText");
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(model->text().endsWith(QChar(0x2026))) << model->text().toStdString();
    EXPECT_FALSE(model->text().endsWith(QStringLiteral(" \u2026"))) << model->text().toStdString();
    QWidget* cell = w.in<QWidget>("a", "modelCell");
    const QRect line(model->mapTo(cell, QPoint(0, 0)), model->size());
    const QImage image = cell->grab(QRect(line.left(), line.top(), cell->width() - line.left(), line.height())).toImage();
    const QColor background(image.pixel(image.width() - 1, 0));
    int lastInk = -1;
    int widestGap = 0;
    for (int x = 0; x < image.width(); ++x) {
      bool ink = false;
      for (int y = 0; y < image.height() && !ink; ++y) ink = contrastRatio(QColor(image.pixel(x, y)), background) > 1.5;
      if (!ink) continue;
      if (lastInk >= 0) widestGap = std::max(widestGap, x - lastInk - 1);
      lastInk = x;
    }
    EXPECT_LE(widestGap, 9);
  }
}

TEST(PrinterTable, TapsCopyFullValuesWithAOneSecondNotice) {
  TableWindow w;
  PrinterConfig elegoo = makePrinter("e", elegooSerial, PrinterType::elegoo);
  elegoo.cloudSerial = QStringLiteral("HC-77");
  w.manager.printerList = {elegoo};
  w.show();
  QAbstractButton* cloudLine = w.in("e", "serialLine");
  QAbstractButton* lanLine = w.in("e", "lanSerialLine");
  ASSERT_TRUE(cloudLine && lanLine);
  EXPECT_EQ(cloudLine->text(), "HC-77");
  EXPECT_EQ(lanLine->text(), "E1A2B3C4");

  struct Case {
    QAbstractButton* target;
    QString clipboard;
    QString notice;
  };
  const Case cases[] = {
      {lanLine, elegooSerial, "Copied " + elegooSerial},
      {cloudLine, "HC-77", "Copied HC-77"},
      {w.in("e", "statusCell"), elegoo.ipAddress, "Copied IP " + elegoo.ipAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice.toStdString());
    click(c.target);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
    NoticeHost* notice = NoticeHost::find(&w.window);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), c.notice);
    EXPECT_EQ(notice->duration(), std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(w.in("e", "statusCell")->toolTip(), "Click to copy IP " + elegoo.ipAddress);
  QTRY_VERIFY_WITH_TIMEOUT(!NoticeHost::find(&w.window)->showing(), 3000);
}

TEST(PrinterTable, EachChipOpensItsDialog) {
  TableWindow w;
  PrinterConfig printer = makePrinter("p", "01P00A1");
  w.manager.printerList = {printer, makePrinter("lost", "02P00A2")};
  PrinterRuntimeState state = onLan();
  state.developerMode = false;
  state.accessCodeRejected = true;
  state.cloudKeyRejected = true;
  state.cloudError = QStringLiteral("Registered to another computer");
  state.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"), {}, {}};
  w.manager.runtime["p"] = state;
  w.manager.searchStatus["lost"] = PrinterSearchStatus::notFound;
  w.show();

  struct Case {
    QString row;
    QString chip;
    QString title;
    bool barrierCloses;
  };
  const Case cases[] = {
      {"p", "devModeChip", "Developer Mode is off", true},
      {"p", "accessCodeChip", "Access code rejected", false},
      {"p", "reregisterChip", "Registered to another computer", true},
      {"p", "cameraIssueButton", "LiveView is off", true},
      {"p", "modelCell", "Printer model", true},
      {"p", "unbindButton", "Unbind printer?", true},
      {"lost", "findPrinterChip", "Can't find this printer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip.toStdString());
    click(w.in(c.row, c.chip));
    ASSERT_NE(w.sheet(), nullptr);
    EXPECT_EQ(w.sheetTitle(), c.title);
    QPointer<ModalSheet> sheet = w.sheet();
    clickBarrier(sheet);
    EXPECT_EQ(!sheet || !sheet->isOpen(), c.barrierCloses);
    if (sheet && sheet->isOpen()) sheet->dismiss();
    QCoreApplication::processEvents();
  }
  // Confirmations closed from outside said no.
  EXPECT_TRUE(w.manager.calls.empty());
  QAbstractButton* status = w.in("p", "statusCell");
  EXPECT_EQ(status->text(), "Registered to another computer");
  // Too long for its column on one line (the table as wide as beside the sidebar): it
  // wraps instead of ending in "…".
  w.window.resize(850, 720);
  ASSERT_TRUE(waitUntil([&] { return status->width() < 170; }));
  QCoreApplication::processEvents();
  const QFontMetrics metrics = status->fontMetrics();
  ASSERT_GT(metrics.horizontalAdvance(status->text()), status->width());
  EXPECT_GE(status->height(), 2 * metrics.lineSpacing());

  // In that narrow column the chips wrap below the serial; they start where the serial's
  // text starts, never under its status dot.
  QWidget* serial = w.in<QWidget>("p", "serialLine");
  const QPoint text = serial->mapTo(w.table, QPoint(0, serial->height()));
  bool wrapped = false;
  for (const char* name : {"devModeChip", "accessCodeChip", "reregisterChip"}) {
    QWidget* chip = w.in<QWidget>("p", name);
    const QPoint at = chip->mapTo(w.table, QPoint());
    EXPECT_GE(at.x(), text.x()) << name;
    wrapped = wrapped || (at.y() >= text.y() && chip->parentWidget() != serial->parentWidget());
  }
  EXPECT_TRUE(wrapped) << "a chip of the flow went onto a line of its own";
}

TEST(PrinterTable, ConfirmedChoicesRunTheirOperation) {
  TableWindow w;
  PrinterConfig printer = makePrinter("p", "01P00A1");
  printer.model = QStringLiteral("C12");  // a model code: the picker starts on its make name
  w.manager.printerList = {printer};
  PrinterRuntimeState state = onLan();
  state.cloudKeyRejected = true;
  w.manager.runtime["p"] = state;
  w.show();

  click(w.in("p", "modelCell"));
  EXPECT_EQ(w.inSheet<QComboBox>("modelPickerField")->currentText(), "Bambu P1S");
  click(w.inSheet("modelPickerCancel"));
  EXPECT_TRUE(w.manager.calls.empty());
  click(w.in("p", "modelCell"));
  click(w.inSheet("modelPickerSave"));
  ASSERT_NE(w.manager.last("updatePrinterModel"), nullptr);
  EXPECT_EQ(w.manager.last("updatePrinterModel")->args, (QStringList{"p", "Bambu P1S"}));

  click(w.in("p", "unbindButton"));
  click(w.inSheet("unbindCancel"));
  EXPECT_EQ(w.manager.last("unbindPrinter"), nullptr);
  click(w.in("p", "unbindButton"));
  click(w.inSheet("unbindConfirm"));
  ASSERT_NE(w.manager.last("unbindPrinter"), nullptr);
  EXPECT_EQ(w.manager.last("unbindPrinter")->args, QStringList{"p"});

  click(w.in("p", "reregisterChip"));
  QTest::keyClick(w.sheet(), Qt::Key_Escape);
  EXPECT_EQ(w.manager.last("reregisterPrinter"), nullptr);
  click(w.in("p", "reregisterChip"));
  click(w.inSheet("reregisterConfirm"));
  ASSERT_NE(w.manager.last("reregisterPrinter"), nullptr);
  EXPECT_EQ(w.sheet(), nullptr);

  // A failure of these is left to the handler of uncaught errors; nothing shows.
  w.manager.last("unbindPrinter")->fail(QStringLiteral("Printer not found."));
  QCoreApplication::processEvents();
  EXPECT_EQ(w.sheet(), nullptr);
}

TEST(PrinterTable, AChoiceMadeAfterTheTableWentIsDropped) {
  TableWindow w;
  w.manager.printerList = {makePrinter("p", "01P00A1")};
  w.show();
  click(w.in("p", "modelCell"));
  QPointer<QAbstractButton> save = w.inSheet("modelPickerSave");
  click(w.in("p", "unbindButton"));
  QPointer<QAbstractButton> unbind = w.inSheet("unbindConfirm");
  delete w.table;
  click(unbind);
  click(save);
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.manager.calls.empty());
}

TEST(PrinterTable, CameraIssueDialogCopiesTheAddressAndStaysOpen) {
  TableWindow w;
  PrinterConfig printer = makePrinter("p", "01P00A1");
  printer.cloudSerial = QStringLiteral("HC-1");
  w.manager.printerList = {printer};
  PrinterRuntimeState state = onLan();
  state.cameraHealth = CameraHealth{CameraIssueKind::captureFailed, QStringLiteral("Camera stream failed"), {}, {}};
  w.manager.runtime["p"] = state;
  w.show();
  QAbstractButton* icon = w.in("p", "cameraIssueButton");
  EXPECT_EQ(icon->toolTip(), "Camera stream failed \u2014 click for details");
  click(icon);
  EXPECT_EQ(w.inSheet<QLabel>("cameraIpText")->text(), "IP: " + printer.ipAddress);
  // Empty detail and hint: only the name line and the address.
  EXPECT_EQ(w.inSheet<QLabel>("cameraDetail"), nullptr);
  EXPECT_EQ(w.inSheet<QLabel>("cameraHint"), nullptr);
  click(w.inSheet("cameraCopyIp"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), printer.ipAddress);
  EXPECT_EQ(NoticeHost::find(&w.window)->text(), "Copied IP " + printer.ipAddress);
  ASSERT_NE(w.sheet(), nullptr);
  click(w.inSheet("cameraOk"));
  EXPECT_EQ(w.sheet(), nullptr);

  state.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"),
                                    QStringLiteral("The camera stream is switched off on the printer."),
                                    QStringLiteral("Turn on LAN Mode Liveview on the printer.")};
  w.manager.runtime["p"] = state;
  w.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return w.in("p", "cameraIssueButton")->toolTip().startsWith("LiveView"); }));
  click(w.in("p", "cameraIssueButton"));
  EXPECT_EQ(w.inSheet<QLabel>("cameraDetail")->text(), "The camera stream is switched off on the printer.");
  EXPECT_EQ(w.inSheet<QLabel>("cameraHint")->text(), "Turn on LAN Mode Liveview on the printer.");
}

TEST(PrinterTable, DevModeHelpTellsTheFourSteps) {
  TableWindow w;
  w.manager.printerList = {makePrinter("p", "01P00A1")};
  PrinterRuntimeState state = onLan();
  state.developerMode = false;
  w.manager.runtime["p"] = state;
  w.show();
  click(w.in("p", "devModeChip"));
  auto* steps = w.inSheet<QLabel>("devModeSteps");
  ASSERT_NE(steps, nullptr);
  EXPECT_EQ(steps->accessibleName(), DevModeHelpTexts::steps);
  // Each step in its own row, its number apart from its text (a hanging indent).
  EXPECT_EQ(steps->text().count(QStringLiteral("<tr>")), 4);
  EXPECT_EQ(w.inSheet<QLabel>("dialogNameLine")->text(), "01P00A1");
  click(w.inSheet("devModeOk"));
  EXPECT_EQ(w.sheet(), nullptr);
}

TEST(PrinterTable, EveryControlOfTheTableAndItsDialogsHasAnAccessibleName) {
  TableWindow w;
  PrinterConfig printer = makePrinter("p", "01P00A1");
  printer.cloudSerial = QStringLiteral("HC-1");
  w.manager.printerList = {printer, makePrinter("lost", "02P00A2")};
  PrinterRuntimeState state = onLan();
  state.developerMode = false;
  state.accessCodeRejected = true;
  state.cloudKeyRejected = true;
  state.cameraHealth = CameraHealth{CameraIssueKind::other, QStringLiteral("Camera error"), "d", "h"};
  w.manager.runtime["p"] = state;
  w.manager.searchStatus["lost"] = PrinterSearchStatus::notFound;
  w.show();
  expectAccessibleNames(&w.window, "table");
  for (const char* opener : {"devModeChip", "accessCodeChip", "reregisterChip", "cameraIssueButton", "modelCell",
                                "unbindButton"}) {
    click(w.in("p", opener));
    expectAccessibleNames(w.sheet(), opener);
    w.sheet()->dismiss();
    QCoreApplication::processEvents();
  }
  click(w.in("lost", "findPrinterChip"));
  expectAccessibleNames(w.sheet(), "find printer");
}

// A fleet in the page's scrolling list: rows in and near the view have widgets, the
// others only their room, so the list scrolls as far as with every row; scrolling
// brings a row's widgets, showing what its printer reported meanwhile.
TEST(PrinterTable, ManyPrintersHaveWidgetsOnlyNearTheView) {
  AppTheme::apply(*qApp);
  FakeBridgeManager manager;
  constexpr int count = 300;
  auto idOf = [](int i) { return QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')); };
  for (int i = 0; i < count; ++i) manager.printerList << makePrinter(idOf(i), QStringLiteral("S%1").arg(i, 3, 10, QLatin1Char('0')));
  QScrollArea area;
  area.setWidgetResizable(true);
  area.resize(1100, 600);
  auto* table = new PrinterTable(manager);
  auto built = [&] {
    QStringList ids;
    for (int i = 0; i < count; ++i) {
      if (table->rowWidget(idOf(i))) ids << idOf(i);
    }
    return ids;
  };
  // Made before it is put into its view: the first rows only.
  EXPECT_EQ(built().size(), PrinterTable::minimumBuiltRows);
  area.setWidget(table);
  area.show();
  QCoreApplication::processEvents();
  // Shown in the view: its rectangle in the viewport's coordinates meets the viewport.
  auto inView = [&](const QString& id) {
    QWidget* row = table->rowWidget(id);
    return row && row->isVisible() &&
           QRect(row->mapTo(area.viewport(), QPoint(0, 0)), row->size()).intersects(area.viewport()->rect());
  };
  ASSERT_TRUE(waitUntil([&] { return inView(idOf(0)); }));
  EXPECT_EQ(table->rows().size(), count);
  EXPECT_GE(built().size(), PrinterTable::minimumBuiltRows);
  EXPECT_LT(built().size(), count / 3);
  EXPECT_EQ(table->rowWidget(idOf(count - 1)), nullptr);
  const int rowHeight = table->rowWidget(idOf(0))->height();
  EXPECT_GE(table->height(), count * rowHeight);

  manager.runtime[idOf(count - 1)] = onLan(true);
  manager.notify();
  area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
  ASSERT_TRUE(waitUntil([&] { return inView(idOf(count - 1)); }));
  EXPECT_EQ(table->rowWidget(idOf(0)), nullptr);
  EXPECT_EQ(table->rowWidget(idOf(count - 1))->findChild<QAbstractButton*>("statusCell")->text(), "Online");
  // The rows with widgets follow one another in table order, top to bottom.
  const QStringList atEnd = built();
  EXPECT_EQ(atEnd.last(), idOf(count - 1));
  EXPECT_EQ(atEnd.first(), idOf(count - static_cast<int>(atEnd.size())));
  for (qsizetype k = 1; k < atEnd.size(); ++k) {
    EXPECT_EQ(table->rowWidget(atEnd[k])->y(), table->rowWidget(atEnd[k - 1])->geometry().bottom() + 1);
  }

  area.verticalScrollBar()->setValue(0);
  ASSERT_TRUE(waitUntil([&] { return inView(idOf(0)); }));
  EXPECT_EQ(table->rowWidget(idOf(count - 1)), nullptr);
}
