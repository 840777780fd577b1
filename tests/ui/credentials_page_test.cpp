#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/credentials/credentials_page.h"
#include "ui/credentials/credentials_page_model.h"
#include "ui/theme.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"

namespace {

using Look = CredentialsPageModel::ButtonLook;
using Button = CredentialsPageModel::SaveButton;

PrinterConfig printer(const QString& id) {
  PrinterConfig config;
  config.id = id;
  config.lanSerial = id;
  return config;
}

void store(FakeBridgeManager& manager, const QString& email, const QString& pin, int printers = 0) {
  manager.storedCredentials = Credentials{email, pin};
  manager.printerList.clear();
  for (int i = 0; i < printers; ++i) manager.printerList << printer(QStringLiteral("p%1").arg(i));
}

// A confirmation that answers `yes` and counts how often it was asked.
struct Confirmation {
  explicit Confirmation(bool answer = true) : yes(answer) {}
  bool yes;
  int asked = 0;
  QString text;
  CredentialsPageModel::Confirm fn() {
    return [this](QString t) -> QCoro::Task<bool> {
      ++asked;
      text = t;
      co_return yes;
    };
  }
};

// The page in a shown window, as the shell holds it.
struct Page {
  FakeBridgeManager manager;
  QWidget window;
  QPointer<CredentialsPage> page;
  int addPrinter = 0;

  explicit Page(const QString& email = {}, const QString& pin = {}, int printers = 0) {
    AppTheme::apply(*qApp);
    store(manager, email, pin, printers);
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    page = new CredentialsPage(manager, [this] { ++addPrinter; }, &window);
    layout->addWidget(page);
    window.show();
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
  }
};

}  // namespace

TEST(CredentialsPageModel, ButtonFollowsTrimmedTextsAgainstWhatIsStored) {
  struct Case {
    const char* name;
    QString storedEmail, storedPin, email, pin;
    Button button;
  };
  const Button saved{Look::saved, "Saved", false};
  const Case cases[] = {
      {"stored, unchanged", "me@example.org", "1234", "me@example.org", "1234", saved},
      {"spaces around the stored e-mail", "me@example.org", "1234", "  me@example.org ", "1234", saved},
      {"edited", "me@example.org", "1234", "you@example.org", "1234", {Look::filled, "Update credentials", true}},
      {"stored, PIN cleared", "me@example.org", "1234", "me@example.org", "", {Look::filled, "Update credentials", false}},
      {"stored, e-mail blank", "me@example.org", "1234", "   ", "1234", {Look::filled, "Update credentials", false}},
      {"nothing stored, empty", "", "", "", "", {Look::filled, "Save", false}},
      {"nothing stored, one field", "", "", "me@example.org", "", {Look::filled, "Save", false}},
      {"nothing stored, both", "", "", "me@example.org", "1234", {Look::filled, "Save", true}},
      {"only an e-mail stored", "me@example.org", "", "me@example.org", "1234", {Look::filled, "Save", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridgeManager manager;
    store(manager, c.storedEmail, c.storedPin);
    CredentialsPageModel model(manager);
    model.setFields(c.email, c.pin);
    EXPECT_EQ(model.saveButton(), c.button);
    EXPECT_EQ(model.canSubmit(), c.button.enabled);
  }

  // Typing the old value back returns to "Saved".
  FakeBridgeManager manager;
  store(manager, "me@example.org", "1234");
  CredentialsPageModel model(manager);
  model.setFields("me@example.org", "12345");
  EXPECT_EQ(model.saveButton().label, QStringLiteral("Update credentials"));
  model.setFields("me@example.org", "1234");
  EXPECT_EQ(model.saveButton(), saved);
}

TEST(CredentialsPageModel, ConfirmationOnlyWhenReplacingStoredCredentialsWithPrinters) {
  struct Case {
    QString email, pin;
    int printers;
    std::optional<QString> text;
  };
  const Case cases[] = {
      {"", "", 3, std::nullopt},
      {"me@example.org", "1234", 0, std::nullopt},
      {"me@example.org", "1234", 1,
       "This will reconnect your printer to Halcy Cloud. Printing in progress may be interrupted."},
      {"me@example.org", "1234", 3,
       "This will reconnect all 3 printers to Halcy Cloud. Printing in progress may be interrupted."},
  };
  for (const Case& c : cases) {
    FakeBridgeManager manager;
    store(manager, c.email, c.pin, c.printers);
    CredentialsPageModel model(manager);
    EXPECT_EQ(model.confirmationText(), c.text) << c.printers;
  }
}

TEST(CredentialsPageModel, SaveStoresTrimmedTextsThenRestartsAndShowsThePanel) {
  for (const int printers : {0, 2}) {
    SCOPED_TRACE(printers);
    FakeBridgeManager manager;
    store(manager, "", "", printers);
    CredentialsPageModel model(manager);
    model.setFields(" me@example.org ", " 1234 ");
    Confirmation confirmation;
    runDetached(model.save(confirmation.fn()));
    EXPECT_EQ(confirmation.asked, 0) << "first credentials need no confirmation";
    EXPECT_TRUE(model.saving());
    EXPECT_EQ(model.saveButton(), (Button{Look::filled, "Saving\u2026", false}));

    FakeCall* save = manager.last("saveCredentials");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->args, (QStringList{"me@example.org", "1234", QStringLiteral(HALCY_CLOUD_SERVER)}));
    EXPECT_EQ(manager.last("restartAll"), nullptr) << "restart only after the save";
    save->complete(true);
    ASSERT_TRUE(waitUntil([&] { return manager.last("restartAll") != nullptr; }));
    EXPECT_TRUE(model.saving());
    manager.last("restartAll")->complete();
    ASSERT_TRUE(waitUntil([&] { return !model.saving(); }));

    EXPECT_TRUE(model.justSaved());
    EXPECT_EQ(model.savedEmail(), QStringLiteral("me@example.org"));
    EXPECT_EQ(model.saveButton(), (Button{Look::saved, "Saved", false}));
    const auto panel = model.savedPanel();
    EXPECT_EQ(panel.title, QStringLiteral("Credentials saved"));
    EXPECT_EQ(panel.offersAddPrinter, printers == 0);
    EXPECT_EQ(panel.text, printers == 0 ? QStringLiteral("Next step: add your printer. The bridge connects to Halcy "
                                                         "Cloud once your first printer is added.")
                                        : QStringLiteral("Reconnecting your printers to Halcy Cloud\u2026"));
    model.setFields(" me@example.org", " 1234 ");
    EXPECT_FALSE(model.justSaved()) << "typing hides the panel";
  }
}

TEST(CredentialsPageModel, RefusedConfirmationAndFailuresLeaveWhatWasStored) {
  // Cancelled: nothing saved, the typed texts stay.
  {
    FakeBridgeManager manager;
    store(manager, "me@example.org", "1234", 1);
    CredentialsPageModel model(manager);
    model.setFields("you@example.org", "1234");
    Confirmation no(false);
    runTask(model.save(no.fn()));
    EXPECT_EQ(no.asked, 1);
    EXPECT_TRUE(manager.calls.empty());
    EXPECT_EQ(model.email(), QStringLiteral("you@example.org"));
    EXPECT_EQ(model.saveButton().label, QStringLiteral("Update credentials"));
  }
  // A failure of either step: a notice, the stored values kept, the button back.
  for (const QString& failing : {QStringLiteral("saveCredentials"), QStringLiteral("restartAll")}) {
    SCOPED_TRACE(failing.toStdString());
    FakeBridgeManager manager;
    store(manager, "me@example.org", "1234", 1);
    manager.onCall = [&](FakeCall& call) {
      if (call.operation == failing) {
        call.fail(QStringLiteral("Keychain is locked"));
      } else {
        call.complete();
      }
    };
    CredentialsPageModel model(manager);
    QStringList notices;
    QObject::connect(&model, &CredentialsPageModel::noticeRequested, [&](const QString& t) { notices << t; });
    model.setFields("you@example.org", "1234");
    Confirmation yes;
    runTask(model.save(yes.fn()));
    EXPECT_EQ(notices, QStringList{"Could not save credentials: Keychain is locked"});
    EXPECT_EQ(manager.callsTo("restartAll").size(), failing == "restartAll" ? 1 : 0);
    EXPECT_EQ(model.savedEmail(), QStringLiteral("me@example.org"));
    EXPECT_FALSE(model.justSaved());
    EXPECT_EQ(model.saveButton(), (Button{Look::filled, "Update credentials", true}));
  }
}

TEST(CredentialsPage, EnterMovesToThePinAndSavesOnlyWhenTheButtonWould) {
  Page p;
  QTest::keyClicks(p.page->emailField(), QStringLiteral("me@example.org"));
  QTest::keyClick(p.page->emailField(), Qt::Key_Return);
  EXPECT_TRUE(p.page->pinField()->hasFocus());
  EXPECT_TRUE(p.manager.calls.empty()) << "Enter in the e-mail field only moves on";

  QTest::keyClick(p.page->pinField(), Qt::Key_Return);
  EXPECT_TRUE(p.manager.calls.empty()) << "no PIN yet: the button is disabled";
  EXPECT_FALSE(p.page->saveButton()->isEnabled());
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Save"));

  QTest::keyClicks(p.page->pinField(), QStringLiteral("1234"));
  EXPECT_EQ(p.page->pinField()->displayText(), QStringLiteral("\u2022\u2022\u2022\u2022"));
  QTest::keyClick(p.page->pinField(), Qt::Key_Return);
  ASSERT_EQ(p.manager.callsTo("saveCredentials").size(), 1);
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Saving\u2026"));
  QTest::keyClick(p.page->pinField(), Qt::Key_Return);
  EXPECT_EQ(p.manager.callsTo("saveCredentials").size(), 1) << "not twice while saving";

  p.manager.last("saveCredentials")->complete(true);
  ASSERT_TRUE(waitUntil([&] { return p.manager.last("restartAll") != nullptr; }));
  p.manager.last("restartAll")->complete();
  ASSERT_TRUE(waitUntil([&] { return p.page->savedPanel()->isVisible(); }));
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Saved"));
  QTest::mouseClick(p.page->savedPanel()->findChild<QPushButton*>(QStringLiteral("savedPanelAddPrinter")),
                    Qt::LeftButton);
  EXPECT_EQ(p.addPrinter, 1);

  QTest::keyClicks(p.page->pinField(), QStringLiteral("5"));
  EXPECT_FALSE(p.page->savedPanel()->isVisible());
}

TEST(CredentialsPage, ConfirmationDialogAnswersAndAFailureShowsANotice) {
  Page p(QStringLiteral("me@example.org"), QStringLiteral("1234"), 3);
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Saved"));
  EXPECT_FALSE(p.page->saveButton()->isEnabled());
  EXPECT_FALSE(p.page->savedPanel()->isVisible());
  // "Saved" is disabled yet green, its check too (not the theme's dimmed grey).
  const QImage check = p.page->saveButton()->icon().pixmap(p.page->saveButton()->iconSize(), QIcon::Disabled).toImage();
  bool green = false;
  for (int y = 0; y < check.height() && !green; ++y) {
    for (int x = 0; x < check.width() && !green; ++x) {
      const QColor pixel = check.pixelColor(x, y);
      green = pixel.alpha() > 160 && pixel.green() > 2 * pixel.red();
    }
  }
  EXPECT_TRUE(green);
  p.page->emailField()->setText(QStringLiteral("you@example.org"));

  // A click beside the dialog says no.
  QTest::mouseClick(p.page->saveButton(), Qt::LeftButton);
  ModalSheet* sheet = ModalSheet::topIn(&p.window);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
            QStringLiteral("Change Halcy Cloud credentials?"));
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
            QStringLiteral("This will reconnect all 3 printers to Halcy Cloud. Printing in progress may be "
                           "interrupted."));
  QTest::mouseClick(p.window.windowHandle(), Qt::LeftButton, {}, QPoint(4, 4));
  spin(10ms);
  EXPECT_EQ(ModalSheet::topIn(&p.window), nullptr);
  EXPECT_TRUE(p.manager.calls.empty());
  EXPECT_EQ(p.page->emailField()->text(), QStringLiteral("you@example.org"));

  QTest::mouseClick(p.page->saveButton(), Qt::LeftButton);
  QTest::mouseClick(ModalSheet::topIn(&p.window)->findChild<QPushButton*>(QStringLiteral("confirmChange")),
                    Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return p.manager.last("saveCredentials") != nullptr; }));
  p.manager.last("saveCredentials")->fail(QStringLiteral("Keychain is locked"));
  ASSERT_TRUE(waitUntil([&] { return p.page->saveButton()->isEnabled(); }));
  NoticeHost* notices = NoticeHost::find(&p.window);
  ASSERT_NE(notices, nullptr);
  EXPECT_EQ(notices->text(), QStringLiteral("Could not save credentials: Keychain is locked"));
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Update credentials"));
}

TEST(CredentialsPage, ClosingThePageThenCompletingTheSaveStillRestartsAndTouchesNothing) {
  Page p(QStringLiteral("me@example.org"), QStringLiteral("1234"), 0);
  p.page->pinField()->setText(QStringLiteral("9999"));
  QTest::mouseClick(p.page->saveButton(), Qt::LeftButton);
  ASSERT_NE(p.manager.last("saveCredentials"), nullptr);
  delete p.page.data();

  p.manager.last("saveCredentials")->complete(true);
  ASSERT_TRUE(waitUntil([&] { return p.manager.last("restartAll") != nullptr; }))
      << "the manager's work runs to its end";
  p.manager.last("restartAll")->fail(QStringLiteral("late failure"));
  spin(20ms);
  EXPECT_EQ(NoticeHost::find(&p.window), nullptr) << "nothing shown for a page that is gone";
}

TEST(CredentialsPage, AddPrinterFromTheSavedPanelOpensTheWizardThroughTheShell) {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  manager.autoComplete = true;
  int wizard = 0;
  ShellPages pages = ShellPages::standard();
  pages.openAddPrinterWizard = [&](AppShell&) { ++wizard; };
  QWidget window;
  window.resize(1100, 720);
  auto* layout = new QVBoxLayout(&window);
  auto* shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr}, pages, &window);
  layout->addWidget(shell);
  window.show();

  shell->select(0);
  auto* page = qobject_cast<CredentialsPage*>(shell->page());
  ASSERT_NE(page, nullptr);
  page->emailField()->setText(QStringLiteral("me@example.org"));
  page->pinField()->setText(QStringLiteral("1234"));
  // The fake stores nothing by itself: what the manager would hold after the save.
  manager.onCall = [&](FakeCall& call) {
    if (call.operation == "saveCredentials") manager.storedCredentials = Credentials{call.args[0], call.args[1]};
  };
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page->savedPanel()->isVisible(); }));
  QTest::mouseClick(page->savedPanel()->findChild<QPushButton*>(QStringLiteral("savedPanelAddPrinter")),
                    Qt::LeftButton);
  EXPECT_EQ(shell->index(), 1);
  EXPECT_EQ(wizard, 1);
}
