#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/gallery.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/about/about_page.h"
#include "ui/credentials/credentials_page.h"
#include "ui/theme.h"
#include "ui/shell/local_network_banner.h"
#include "ui/widgets/modal_sheet.h"

namespace {

PrinterConfig shellPrinter(const QString& id) {
  PrinterConfig config;
  config.id = id;
  config.lanSerial = id;
  return config;
}

// The shell with the application's pages in a 1100x720 window.
struct ShellWindow {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  FakeUrlOpener opener;
  QWidget window;
  AppShell* shell = nullptr;

  explicit ShellWindow(Credentials stored = {}, int printers = 0) {
    AppTheme::apply(*qApp);
    manager.storedCredentials = stored;
    for (int i = 0; i < printers; ++i) manager.printerList << shellPrinter(QStringLiteral("p%1").arg(i));
    manager.statusSummary = stored.isValid()
                                ? QStringLiteral("Connecting to Halcy Cloud\u2026")
                                : QStringLiteral("Not connected \u2014 no Halcy Cloud credentials. Add your account "
                                                 "email and PIN under Credentials.");
    window.setWindowTitle(QStringLiteral("Ventrix Bridge"));
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr}, ShellPages::standard(), &window);
    layout->addWidget(shell);
    window.show();
  }

  CredentialsPage* credentials() {
    shell->select(0);
    return qobject_cast<CredentialsPage*>(shell->page());
  }

  void shoot(const QString& name) { EXPECT_FALSE(gallery::shoot(window, name).isNull()) << name.toStdString(); }
};

const Credentials stored{QStringLiteral("maker@example.org"), QStringLiteral("482913")};

}  // namespace

TEST(Gallery, Shell) {
  {
    ShellWindow w;
    w.shoot(QStringLiteral("shell-start"));
    w.shell->openAddPrinter();
    w.shoot(QStringLiteral("shell-login-required"));
  }
  {
    ShellWindow w(stored, 2);
    w.manager.isCloudConnected = true;
    w.manager.statusSummary = QStringLiteral("Connected to Halcy Cloud (cloud.halcy.example).");
    w.manager.notify();
    runTask(w.watchdog.check(7400, 10240));
    w.shoot(QStringLiteral("shell-resources-warning"));
    runTask(w.watchdog.check(9500, 10240));
    w.shoot(QStringLiteral("shell-resources-critical"));
  }
  {
    FakeBridgeManager manager;
    manager.isLocalNetworkBlocked = true;
    QWidget page;
    page.resize(860, 200);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->addWidget(new LocalNetworkBanner(&manager, &page));
    layout->addStretch(1);
    page.show();
    EXPECT_FALSE(gallery::shoot(page, QStringLiteral("local-network-banner")).isNull());
  }
}

TEST(Gallery, CredentialsPage) {
  {
    ShellWindow w;
    w.credentials();
    w.shoot(QStringLiteral("credentials-empty"));
    CredentialsPage* page = w.credentials();
    page->emailField()->setText(QStringLiteral("maker@example.org"));
    page->pinField()->setText(QStringLiteral("482913"));
    w.shoot(QStringLiteral("credentials-ready-to-save"));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    w.shoot(QStringLiteral("credentials-saving"));
    w.manager.storedCredentials = stored;
    w.manager.last("saveCredentials")->complete(true);
    ASSERT_TRUE(waitUntil([&] { return w.manager.last("restartAll") != nullptr; }));
    w.manager.last("restartAll")->complete();
    ASSERT_TRUE(waitUntil([&] { return page->savedPanel()->isVisible(); }));
    w.shoot(QStringLiteral("credentials-saved-first-printer-next"));
  }
  {
    ShellWindow w(stored, 3);
    CredentialsPage* page = w.credentials();
    w.shoot(QStringLiteral("credentials-stored"));
    page->emailField()->setText(QStringLiteral("workshop@example.org"));
    w.shoot(QStringLiteral("credentials-edited"));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    w.shoot(QStringLiteral("credentials-confirm-change"));
    QTest::mouseClick(ModalSheet::topIn(&w.window)->findChild<QPushButton*>(QStringLiteral("confirmChange")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return w.manager.last("saveCredentials") != nullptr; }));
    w.manager.last("saveCredentials")->fail(QStringLiteral("The desktop's keyring is locked"));
    ASSERT_TRUE(waitUntil([&] { return page->saveButton()->isEnabled(); }));
    w.shoot(QStringLiteral("credentials-save-failed"));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    QTest::mouseClick(ModalSheet::topIn(&w.window)->findChild<QPushButton*>(QStringLiteral("confirmChange")),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return w.manager.callsTo("saveCredentials").size() == 2; }));
    w.manager.last("saveCredentials")->complete(true);
    ASSERT_TRUE(waitUntil([&] { return w.manager.last("restartAll") != nullptr; }));
    w.manager.last("restartAll")->complete();
    ASSERT_TRUE(waitUntil([&] { return page->savedPanel()->isVisible(); }));
    w.shoot(QStringLiteral("credentials-saved-reconnecting"));
  }
}

TEST(Gallery, AboutPage) {
  ShellWindow w(stored, 1);
  w.shell->select(3);
  w.shoot(QStringLiteral("about-collapsed"));
  auto* page = qobject_cast<AboutPage*>(w.shell->page());
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->questionButtons()[1], Qt::LeftButton);
  QTest::mouseClick(page->questionButtons()[4], Qt::LeftButton);
  w.shoot(QStringLiteral("about-two-open"));
}
