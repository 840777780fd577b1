#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "printer_widgets.h"

namespace {

// A table whose one printer needs a new access code, and another the bridge lost.
struct Dialogs : TableWindow {
  Dialogs(PrinterType type = PrinterType::bambu, std::optional<ElegooProtocol> protocol = std::nullopt) {
    PrinterConfig printer = makePrinter("p", "01P00A1", type);
    printer.elegooProtocol = protocol;
    printer.cloudSerial = QStringLiteral("HC-5");
    manager.printerList = {printer, makePrinter("lost", "02P00A2")};
    PrinterRuntimeState state = onLan();
    state.accessCodeRejected = true;
    manager.runtime["p"] = state;
    manager.searchStatus["lost"] = PrinterSearchStatus::notFound;
    show();
  }

  QLineEdit* field() const { return inSheet<QLineEdit>("accessCodeField"); }
  QLineEdit* addressField() const { return inSheet<QLineEdit>("printerAddressField"); }
  QWidget* busyRow(const char* name) const { return inSheet<QWidget>(name); }
  QString error(const char* name) const {
    QLabel* label = inSheet<QLabel>(name);
    return label && label->isVisibleTo(sheet()) ? label->text() : QString();
  }
};

void type(QLineEdit* field, const QString& text) {
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, text);
}

}  // namespace

TEST(AccessCodeDialog, OpensFocusedAndMaskedWithAShowToggle) {
  Dialogs d;
  click(d.in("p", "accessCodeChip"));
  QLineEdit* field = d.field();
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d.inSheet<QLabel>("accessCodeLabel")->text(), "Access code");
  EXPECT_EQ(d.inSheet<QLabel>("dialogNameLine")->text(), "HC-5 \u00B7 " + d.manager.printerList[0].ipAddress);
  auto* toggle = d.inSheet<QToolButton>("accessCodeVisibility");
  EXPECT_EQ(toggle->accessibleName(), "Show access code");
  click(toggle);
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(toggle->accessibleName(), "Hide access code");
  click(toggle);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

TEST(AccessCodeDialog, MoonrakerPrintersAreAskedForAnApiKey) {
  Dialogs d(PrinterType::elegoo, ElegooProtocol::moonraker);
  click(d.in("p", "accessCodeChip"));
  EXPECT_EQ(d.sheetTitle(), "API key required");
  EXPECT_EQ(d.inSheet<QLabel>("accessCodeLabel")->text(), "API key");
  EXPECT_EQ(d.inSheet<QToolButton>("accessCodeVisibility")->accessibleName(), "Show API key");
}

TEST(AccessCodeDialog, BusyWhileCheckingThenErrorThenSuccessCloses) {
  Dialogs d;
  click(d.in("p", "accessCodeChip"));
  QPointer<ModalSheet> sheet = d.sheet();
  type(d.field(), QStringLiteral(" 1234 5678"));
  QTest::keyClick(d.field(), Qt::Key_Return);
  ASSERT_NE(d.manager.last("updateAccessCode"), nullptr);
  EXPECT_EQ(d.manager.last("updateAccessCode")->args, (QStringList{"p", " 1234 5678"}));

  // Busy: everything disabled, Enter, Escape and the barrier do nothing.
  EXPECT_TRUE(d.busyRow("accessCodeBusy")->isVisibleTo(sheet));
  EXPECT_EQ(d.inSheet<QLabel>("accessCodeBusyLabel")->text(), "Checking with the printer\u2026");
  EXPECT_FALSE(d.field()->isEnabled());
  EXPECT_FALSE(d.inSheet("accessCodeSave")->isEnabled());
  EXPECT_FALSE(d.inSheet("accessCodeCancel")->isEnabled());
  click(d.inSheet("accessCodeCancel"));
  QTest::keyClick(sheet, Qt::Key_Escape);
  clickBarrier(sheet);
  emit d.field()->returnPressed();
  EXPECT_TRUE(sheet && sheet->isOpen());
  EXPECT_EQ(d.manager.callsTo("updateAccessCode").size(), 1);

  d.manager.last("updateAccessCode")->fail(QStringLiteral("Enter the access code."));
  ASSERT_TRUE(waitUntil([&] { return d.field()->isEnabled(); }));
  EXPECT_EQ(d.error("accessCodeError"), "Enter the access code.");
  EXPECT_FALSE(d.busyRow("accessCodeBusy")->isVisibleTo(sheet));
  EXPECT_TRUE(d.field()->hasFocus());

  click(d.inSheet("accessCodeSave"));
  EXPECT_EQ(d.error("accessCodeError"), "");
  d.manager.last("updateAccessCode")->complete();
  ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isOpen(); }));
}

TEST(AccessCodeDialog, CancelAndEscapeCloseWhileIdle) {
  Dialogs d;
  click(d.in("p", "accessCodeChip"));
  clickBarrier(d.sheet());
  ASSERT_NE(d.sheet(), nullptr);
  click(d.inSheet("accessCodeCancel"));
  EXPECT_EQ(d.sheet(), nullptr);
  click(d.in("p", "accessCodeChip"));
  QTest::keyClick(d.sheet(), Qt::Key_Escape);
  EXPECT_EQ(d.sheet(), nullptr);
  EXPECT_TRUE(d.manager.calls.empty());
}

TEST(FindPrinterDialog, SaveAndSearchShowProgressErrorsAndCloseOnSuccess) {
  Dialogs d;
  click(d.in("lost", "findPrinterChip"));
  QPointer<ModalSheet> sheet = d.sheet();
  EXPECT_FALSE(d.addressField()->hasFocus());
  EXPECT_EQ(d.addressField()->placeholderText(), "e.g. 192.168.1.50");
  EXPECT_EQ(d.inSheet<QLabel>("dialogNameLine")->text(),
            "02P00A2 \u00B7 last seen at " + d.manager.printerList[1].ipAddress);

  type(d.addressField(), QStringLiteral("printer.local"));
  QTest::keyClick(d.addressField(), Qt::Key_Return);
  ASSERT_NE(d.manager.last("setPrinterAddress"), nullptr);
  EXPECT_EQ(d.manager.last("setPrinterAddress")->args, (QStringList{"lost", "printer.local"}));
  EXPECT_EQ(d.inSheet<QLabel>("findPrinterBusyLabel")->text(), "Checking with the printer\u2026");
  for (const char* name : {"findPrinterClose", "findPrinterSearch", "findPrinterSave"}) {
    EXPECT_FALSE(d.inSheet(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(d.addressField()->isEnabled());
  d.manager.last("setPrinterAddress")->fail(QStringLiteral("Enter an address like 192.168.1.50."));
  ASSERT_TRUE(waitUntil([&] { return d.addressField()->isEnabled(); }));
  EXPECT_EQ(d.error("findPrinterError"), "Enter an address like 192.168.1.50.");

  click(d.inSheet("findPrinterSearch"));
  ASSERT_NE(d.manager.last("searchForPrinter"), nullptr);
  EXPECT_EQ(d.inSheet<QLabel>("findPrinterBusyLabel")->text(),
            "Searching the network \u2014 this takes up to a minute\u2026");
  EXPECT_EQ(d.error("findPrinterError"), "");
  d.manager.last("searchForPrinter")->complete(false);
  ASSERT_TRUE(waitUntil([&] { return !d.error("findPrinterError").isEmpty(); }));
  EXPECT_EQ(d.error("findPrinterError"), "Still not found. Check the printer is on, or enter its address below.");

  click(d.inSheet("findPrinterSearch"));
  d.manager.last("searchForPrinter")->complete(true);
  ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isOpen(); }));

  click(d.in("lost", "findPrinterChip"));
  sheet = d.sheet();
  type(d.addressField(), QStringLiteral("192.168.1.80"));
  click(d.inSheet("findPrinterSave"));
  d.manager.last("setPrinterAddress")->complete();
  ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isOpen(); }));
}

TEST(FindPrinterDialog, ClosedWhileSearchingDropsTheResult) {
  Dialogs d;
  click(d.in("lost", "findPrinterChip"));
  click(d.inSheet("findPrinterSearch"));
  clickBarrier(d.sheet());
  ASSERT_TRUE(waitUntil([&] { return d.sheet() == nullptr; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  d.manager.last("searchForPrinter")->complete(false);
  ASSERT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
  EXPECT_EQ(d.sheet(), nullptr);
}

TEST(PrinterDialogs, WindowGoneBeforeTheOperationEnds) {
  // Both dialogs busy when their window, page and sheets go; the operations end later.
  auto d = std::make_unique<Dialogs>();
  click(d->in("p", "accessCodeChip"));
  click(d->inSheet("accessCodeSave"));
  std::shared_ptr<FakeCall> access = d->manager.calls.back();
  auto* window = &d->window;
  qDeleteAll(window->findChildren<ModalSheet*>(QString(), Qt::FindDirectChildrenOnly));
  click(d->in("lost", "findPrinterChip"));
  type(d->addressField(), QStringLiteral("192.168.1.9"));
  click(d->inSheet("findPrinterSave"));
  std::shared_ptr<FakeCall> address = d->manager.calls.back();
  delete window->findChild<PrinterTable*>();
  qDeleteAll(window->findChildren<ModalSheet*>(QString(), Qt::FindDirectChildrenOnly));
  access->complete();
  address->fail(QStringLiteral("Nothing answered at 192.168.1.9."));
  ASSERT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
  d.reset();
}
