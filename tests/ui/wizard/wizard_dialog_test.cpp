#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "lan/discovery_cancellation.h"
#include "ui/shell/app_shell.h"
#include "ui/theme.h"
#include "ui/wizard/add_printer_dialog.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"
#include "wizard_fixture.h"

namespace {

// The shell in a window, with the wizard opened through its add-printer action.
struct Shell {
  FakeBridgeManager manager;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  AppShell* shell = nullptr;
  std::optional<SavedLanCredential> saved;

  Shell() {
    AppTheme::apply(*qApp);
    manager.storedCredentials = {QStringLiteral("maker@example.org"), QStringLiteral("482913")};
    manager.onCall = [this](FakeCall& call) {
      if (call.operation == QStringLiteral("savedLanCredentialFor")) call.complete(std::any(saved));
    };
    window->resize(1100, 820);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, nullptr, nullptr}, ShellPages::standard(), window.get());
    layout->addWidget(shell);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  ~Shell() { window.reset(); }

  AddPrinterDialog* dialog() const {
    if (!window) return nullptr;
    for (ModalSheet* sheet : ModalSheet::openIn(window.get())) {
      if (auto* d = qobject_cast<AddPrinterDialog*>(sheet->content())) return d;
    }
    return nullptr;
  }
  AddPrinterWizardModel& model() const { return *dialog()->model(); }
  ModalSheet* top() const { return ModalSheet::topIn(window.get()); }

  // The first visible control named `name` in the wizard.
  template <typename T = QAbstractButton>
  T* find(const QString& name) const {
    for (T* w : dialog()->findChildren<T*>(name)) {
      if (w->isVisibleTo(dialog())) return w;
    }
    return nullptr;
  }
  void click(const QString& name) {
    QAbstractButton* b = find(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    ASSERT_TRUE(b->isEnabled()) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
  }
  void clickInTop(const QString& name) {
    ASSERT_NE(top(), nullptr);
    auto* b = top()->content()->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
  }
  void type(const QString& name, const QString& text) {
    auto* edit = find<QLineEdit>(name);
    ASSERT_NE(edit, nullptr) << name.toStdString();
    QTest::keyClicks(edit, text);
    settle();
  }
  static void settle() { spin(std::chrono::milliseconds(10)); }
  bool visible(const QString& page) const {
    auto* w = dialog()->findChild<QWidget*>(page);
    return w && w->isVisibleTo(dialog());
  }
  QString noticeText() const {
    NoticeHost* host = NoticeHost::find(window.get());
    return host && host->showing() ? host->text() : QString();
  }
};

}  // namespace

TEST(WizardDialog, OpensFromTheShellAndEveryControlIsNamed) {
  Shell s;
  QTest::keyClick(s.window.get(), Qt::Key_N, Qt::ControlModifier);
  Shell::settle();
  ASSERT_NE(s.dialog(), nullptr);
  EXPECT_EQ(s.dialog()->findChild<QLabel*>("wizardTitle")->text(), "Add Printer");
  EXPECT_TRUE(s.visible("brandPage"));
  for (const char* brand : {"bambu", "prusa", "elegoo", "qidi", "snapmaker"}) {
    EXPECT_NE(s.find(QStringLiteral("brand_") + brand), nullptr) << brand;
  }
  EXPECT_EQ(s.find("brand_qidi")->accessibleName(), "QIDI");
  EXPECT_FALSE(s.find("wizardBack"));
  EXPECT_FALSE(s.find("wizardNext"));

  // Every control of every step carries a name for assistive technology.
  s.manager.discoveredDevices = {found::x1c(), found::bambuBare()};
  s.manager.notify();
  s.click("brand_bambu");
  s.model().applyDeviceSelection(found::bambuBare().deviceKey());
  Shell::settle();
  for (QWidget* w : s.dialog()->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QProgressBar*>(w);
    if (!control) continue;
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString() << " "
                                                 << w->metaObject()->className();
  }
}

TEST(WizardDialog, StepsBindToTheModel) {
  Shell s;
  s.shell->openAddPrinter();
  Shell::settle();
  s.click("brand_bambu");
  EXPECT_EQ(s.dialog()->findChild<QLabel*>("wizardTitle")->text(), "Add Bambu Lab Printer");
  EXPECT_EQ(s.dialog()->findChild<QLabel*>("wizardCounter")->text(), "STEP 2 OF 4");
  EXPECT_TRUE(s.visible("findPage"));
  EXPECT_FALSE(s.find("wizardNext")->isEnabled());

  // Scan: its progress row and disabled controls while it runs, then the list.
  s.click("scanButton");
  ASSERT_NE(s.manager.last("discoverPrinters"), nullptr);
  EXPECT_EQ(s.find("scanButton")->text(), "Scanning...");
  EXPECT_FALSE(s.find("scanButton")->isEnabled());
  EXPECT_NE(s.find<QProgressBar>("scanProgress"), nullptr);
  EXPECT_TRUE(s.find("cancelScan")->isEnabled());
  EXPECT_FALSE(s.find<QLineEdit>("ipField")->isEnabled());
  s.manager.discoveredDevices = {found::x1c(), found::bambuBare()};
  s.manager.last("discoverPrinters")->complete(std::any(2));
  Shell::settle();
  EXPECT_EQ(s.find<QLabel>("wizardMessage")->text(), "Found 2 printers. Select the one you want, then continue.");
  auto* first = s.find<QWidget>("deviceRow_" + found::x1c().deviceKey());
  auto* second = s.find<QWidget>("deviceRow_" + found::bambuBare().deviceKey());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->findChild<QRadioButton*>()->isChecked()) << "the first is selected by itself";
  QRadioButton* radio = second->findChild<QRadioButton*>();
  QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
  Shell::settle();
  EXPECT_EQ(s.model().selectedKey(), found::bambuBare().deviceKey());
  EXPECT_TRUE(radio->isChecked());
  EXPECT_FALSE(first->findChild<QRadioButton*>()->isChecked());

  // Credential step: masked, the eye shows it; the serial field and its hint.
  s.click("wizardNext");
  EXPECT_TRUE(s.visible("credentialPage"));
  s.type("credentialField", "12345678");
  auto* field = s.find<QLineEdit>("credentialField");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(s.model().credential(), "12345678");
  auto* eye = s.find<QToolButton>("credentialToggle");
  EXPECT_EQ(eye->toolTip(), "Show");
  s.click("credentialToggle");
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), "Hide");
  EXPECT_NE(s.find<QLabel>("serialInvalid"), nullptr);
  EXPECT_FALSE(s.find("wizardNext")->isEnabled());
  s.type("serialField", "01S00C123400001");
  EXPECT_EQ(s.find<QLabel>("serialInvalid"), nullptr);
  s.click("wizardNext");

  // Confirm: no model reported, so registering waits for a pick.
  EXPECT_TRUE(s.visible("confirmPage"));
  EXPECT_FALSE(s.find("wizardRegister")->isEnabled());
  auto* choice = s.find<QComboBox>("modelChoice");
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->currentIndex(), -1);
  choice->setCurrentIndex(choice->findText("Bambu A1"));
  emit choice->activated(choice->currentIndex());
  Shell::settle();
  EXPECT_EQ(s.model().selectedBambuMake(), "Bambu A1");
  s.click("wizardRegister");
  ASSERT_NE(s.manager.last("addPrinter"), nullptr);
  EXPECT_EQ(s.find("wizardRegister")->text(), "Registering...");
  EXPECT_FALSE(s.find("wizardCancel")->isEnabled());
  s.manager.last("addPrinter")->complete();
  ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; }));
}

TEST(WizardDialog, EscapeClosesAFreshWizardAndAsksOnceThereIsProgress) {
  Shell s;
  s.shell->openAddPrinter();
  Shell::settle();
  s.click("brand_qidi");
  QTest::keyClick(s.top(), Qt::Key_Escape);
  Shell::settle();
  ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; })) << "nothing to lose: closes at once";

  s.shell->openAddPrinter();
  Shell::settle();
  s.click("brand_qidi");
  s.type("ipField", "192.168.1.5");
  QTest::keyClick(s.top(), Qt::Key_Escape);
  Shell::settle();
  ASSERT_NE(s.top()->content()->findChild<QAbstractButton*>("questionNo"), nullptr);
  s.clickInTop("questionNo");
  EXPECT_NE(s.dialog(), nullptr) << "Keep editing";
  EXPECT_EQ(s.model().ip(), "192.168.1.5");
  s.click("wizardCancel");
  s.clickInTop("questionYes");
  ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; }));
}

TEST(WizardDialog, ClosingWhileAnOperationRunsDropsItsOutcome) {
  // A scan: Discard cancels the manager's discovery; the late cancellation touches
  // nothing.
  {
    Shell s;
    s.shell->openAddPrinter();
    Shell::settle();
    s.click("brand_bambu");
    s.click("scanButton");
    s.manager.isDiscovering = true;
    s.manager.notify();
    s.click("wizardCancel");
    s.clickInTop("questionYes");
    ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; }));
    EXPECT_EQ(s.manager.callsTo("cancelDiscovery").size(), 1);
    s.manager.last("discoverPrinters")->failWith(std::make_exception_ptr(DiscoveryCancelledException()));
    Shell::settle();
  }
  // A registration: it is not cancelled, and its failure shows no notice.
  {
    Shell s;
    s.manager.discoveredDevices = {found::cc1()};
    s.shell->openAddPrinter();
    Shell::settle();
    s.click("brand_elegoo");
    s.model().applyDeviceSelection(found::cc1().deviceKey());
    Shell::settle();
    s.click("wizardNext");
    s.click("wizardRegister");
    QTest::keyClick(s.top(), Qt::Key_Escape);
    Shell::settle();
    s.clickInTop("questionYes");
    ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; }));
    EXPECT_TRUE(s.manager.last("addPrinter")->pending());
    s.manager.last("addPrinter")->fail(QStringLiteral("The printer did not answer."));
    Shell::settle();
    EXPECT_EQ(s.noticeText(), "");
  }
  // The whole window goes while a check, and then a reuse question, wait.
  {
    Shell s;
    s.saved = SavedLanCredential{"01S00C123400001", found::x1c().ip, "1", {}};
    s.shell->openAddPrinter();
    Shell::settle();
    s.click("brand_bambu");
    s.type("ipField", found::x1c().ip);
    s.click("checkIpButton");
    EXPECT_EQ(s.find("checkIpButton")->text(), "Checking...");
    s.manager.discoveredDevices = {found::x1c()};
    s.manager.last("discoverAtIp")->complete(std::any(QList<DiscoveredDevice>{found::x1c()}));
    Shell::settle();
    ASSERT_NE(s.top()->content()->findChild<QAbstractButton*>("questionYes"), nullptr) << "the reuse question";
    s.window.reset();
    Shell::settle();
    EXPECT_EQ(s.manager.callsTo("cancelDiscovery").size(), 0);
  }
  // Closed during a pending check: its answer arrives to no wizard.
  {
    Shell s;
    s.shell->openAddPrinter();
    Shell::settle();
    s.click("brand_qidi");
    s.type("ipField", "192.168.1.54");
    s.click("checkIpButton");
    QTest::keyClick(s.top(), Qt::Key_Escape);
    Shell::settle();
    s.clickInTop("questionYes");
    ASSERT_TRUE(waitUntil([&] { return s.dialog() == nullptr; }));
    s.manager.last("discoverAtIp")->complete(std::any(QList<DiscoveredDevice>{found::qidi()}));
    Shell::settle();
    EXPECT_EQ(s.manager.callsTo("enrichDiscoveredDevice").size(), 0);
  }
}

TEST(WizardDialog, SevenOrMoreDevicesScrollInAFixedHeightList) {
  Shell s;
  s.shell->openAddPrinter();
  Shell::settle();
  s.click("brand_bambu");
  QList<DiscoveredDevice> devices;
  for (int i = 0; i < 7; ++i) {
    devices << device(PrinterType::bambu, QStringLiteral("192.168.1.%1").arg(70 + i),
                      QStringLiteral("01S00C12340007%1").arg(i), QStringLiteral("X1C"));
  }
  s.manager.discoveredDevices = devices.mid(0, 6);
  s.manager.notify();
  Shell::settle();
  EXPECT_EQ(s.find<QWidget>("deviceListScroll"), nullptr) << "six show in full";
  EXPECT_NE(s.find<QWidget>("deviceRow_" + devices[5].deviceKey()), nullptr);
  s.manager.discoveredDevices = devices;
  s.manager.notify();
  Shell::settle();
  auto* list = s.find<QWidget>("deviceListScroll");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->height(), 432);
}


// The sheet follows each step's height: a short step after a tall one leaves no hole,
// and a tall one is not cut off.
TEST(WizardDialog, TheSheetFitsEachStep) {
  Shell s;
  s.shell->openAddPrinter();
  Shell::settle();
  auto fits = [&](const char* where) {
    Shell::settle();
    const int room = roomBelowStep(s.dialog());
    EXPECT_GE(room, 0) << where;
    EXPECT_LE(room, 40) << where;
  };
  fits("brand");
  s.manager.discoveredDevices = {found::x1c(), found::bambuBare(), found::cc2()};
  s.manager.notify();
  s.click("brand_bambu");
  fits("bambu find");
  // Through the Bambu steps: the serial read, then the tall one with the serial to enter.
  s.model().applyDeviceSelection(found::x1c().deviceKey());
  s.model().next();
  fits("bambu credential, serial read");
  s.model().back();
  s.model().applyDeviceSelection(found::bambuBare().deviceKey());
  s.model().next();
  s.model().setCredential(QStringLiteral("12345678"));
  s.model().setSerial(QStringLiteral("01S00C1234-01"));
  fits("bambu credential with an invalid serial");
  s.model().setSerial(QStringLiteral("01S00C123400009"));
  s.model().next();
  fits("bambu confirm");
  runDetached(s.model().pickModel(QStringLiteral("Bambu X1C")));
  runDetached(s.model().addPrinter(false));
  Shell::settle();
  ASSERT_NE(s.manager.last("addPrinter"), nullptr);
  s.manager.last("addPrinter")->fail(QStringLiteral("The printer refused the access code."));
  fits("bambu confirm after a failed registration");
  // A short step after the tall ones.
  for (int i = 0; i < 3; ++i) s.model().back();
  s.model().selectBrand(PrinterType::elegoo);
  s.model().applyDeviceSelection(found::cc2().deviceKey());
  Shell::settle();
  s.model().next();
  fits("centauri carbon 2 credential");
  s.find<QToolButton>("setupHelpToggle")->click();
  fits("centauri carbon 2 credential with its help open");
  s.find<QToolButton>("setupHelpToggle")->click();
  fits("centauri carbon 2 credential with its help closed again");
}

// The Prusa step's two fields sit as close to their labels as each other.
TEST(WizardDialog, PrusaPasswordAndUsernameSitEquallyUnderTheirLabels) {
  Shell s;
  s.shell->openAddPrinter();
  Shell::settle();
  s.click("brand_prusa");
  auto* password = s.find<QLineEdit>("credentialField");
  auto* user = s.find<QLineEdit>("prusaUsernameField");
  auto* userLabel = s.find<QLabel>("prusaUsernameLabel");
  ASSERT_TRUE(password && user && userLabel);
  QLabel* passwordLabel = nullptr;
  for (QLabel* label : s.dialog()->findChildren<QLabel*>()) {
    if (label->buddy() == password) passwordLabel = label;
  }
  ASSERT_NE(passwordLabel, nullptr);
  const auto gap = [&](QWidget* label, QWidget* field) {
    return field->mapTo(s.dialog(), QPoint(0, 0)).y() - label->mapTo(s.dialog(), QPoint(0, label->height())).y();
  };
  EXPECT_EQ(gap(userLabel, user), gap(passwordLabel, password));
}
