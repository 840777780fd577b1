#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/web_addresses.h"
#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/shell_model.h"
#include "ui/theme.h"
#include "ui/shell/cloud_status_pill.h"
#include "ui/shell/local_network_banner.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/shell/resource_banner.h"
#include "ui/shell/sidebar_nav.h"

namespace {

// A page that records how often it was built.
struct CountingPages {
  int built[4] = {0, 0, 0, 0};
  int wizardOpened = 0;

  ShellPages pages() {
    ShellPages p;
    auto page = [this](int index) {
      return [this, index](AppShell&) -> QWidget* {
        ++built[index];
        auto* w = new QWidget;
        w->setObjectName(QStringLiteral("page%1").arg(index));
        return w;
      };
    };
    p.credentials = page(0);
    p.printers = page(1);
    p.tools = page(2);
    p.about = page(3);
    p.openAddPrinterWizard = [this](AppShell&) { ++wizardOpened; };
    return p;
  }
};

// The shell in a shown, active window of the offscreen screen.
struct Shell {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  CountingPages counting;
  QWidget window;
  AppShell* shell;

  explicit Shell(bool standardPages = false) {
    AppTheme::apply(*qApp);
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr},
                         standardPages ? ShellPages::standard() : counting.pages(), &window);
    layout->addWidget(shell);
    window.show();
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
  }

  void pressCtrlN() { QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier); }
  void flushDeletes() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

}  // namespace

TEST(ShellModel, PagesBannerAndAddPrinterRules) {
  using shell::Page;
  const std::pair<int, Page> pages[] = {{-1, Page::printers}, {0, Page::credentials}, {1, Page::printers},
                                        {2, Page::tools},     {3, Page::about},       {4, Page::printers}};
  for (const auto& [index, page] : pages) EXPECT_EQ(shell::pageFor(index), page) << index;
  QStringList labels;
  for (const auto& entry : shell::sidebarEntries()) labels << entry.label;
  EXPECT_EQ(labels, (QStringList{"Credentials", "Printers", "Tools", "About / FAQ"}));
  EXPECT_EQ(shell::startIndex, 1);

  struct BannerCase {
    FdPressure pressure;
    std::optional<QColor> color;
    QString text;
  };
  const BannerCase banners[] = {
      {FdPressure::unknown, std::nullopt, {}},
      {FdPressure::ok, std::nullopt, {}},
      {FdPressure::warning, ThemeColors::amber,
       "Ventrix Bridge is running low on system resources. It will restart its printer connections automatically "
       "if this gets worse. (750 of 1000 open files)"},
      {FdPressure::critical, ThemeColors::red,
       "Ventrix Bridge is almost out of system resources and is restarting its printer connections to recover. "
       "(750 of 1000 open files)"},
  };
  for (const BannerCase& c : banners) {
    const auto banner = shell::resourceBanner(c.pressure, 750, 1000);
    ASSERT_EQ(banner.has_value(), c.color.has_value());
    if (!banner) continue;
    EXPECT_EQ(banner->color, *c.color);
    EXPECT_EQ(banner->text, c.text);
  }

  // The stored texts as they are: blanks count as given.
  struct CredentialsCase {
    QString email;
    QString pin;
    shell::AddPrinterStep step;
  };
  const CredentialsCase steps[] = {
      {"", "", shell::AddPrinterStep::loginRequired},
      {"me@example.org", "", shell::AddPrinterStep::loginRequired},
      {"", "1234", shell::AddPrinterStep::loginRequired},
      {" ", " ", shell::AddPrinterStep::wizard},
      {"me@example.org", "1234", shell::AddPrinterStep::wizard},
  };
  for (const auto& c : steps) {
    EXPECT_EQ(shell::addPrinterStep(Credentials{c.email, c.pin}), c.step) << c.email.toStdString();
  }
  EXPECT_EQ(shell::loginRequiredText(QStringLiteral("halcy.example")),
            QStringLiteral("Enter your Halcy Cloud account email and PIN under Credentials before adding a printer. "
                           "That account is used to register the printer on halcy.example."));
}

TEST(AppShell, StartsOnPrintersAndReselectingKeepsThePageWhileOthersStartFresh) {
  Shell s;
  EXPECT_EQ(s.shell->index(), 1);
  EXPECT_EQ(s.shell->page()->objectName(), QStringLiteral("page1"));
  EXPECT_TRUE(s.shell->sidebar()->entry(1)->isChecked());
  EXPECT_FALSE(s.shell->sidebar()->entry(0)->isChecked());

  QPointer<QWidget> printers = s.shell->page();
  QTest::mouseClick(s.shell->sidebar()->entry(2), Qt::LeftButton);
  s.flushDeletes();
  EXPECT_EQ(s.shell->index(), 2);
  EXPECT_TRUE(printers.isNull()) << "a page left is deleted, not hidden";
  QPointer<QWidget> tools = s.shell->page();
  QTest::mouseClick(s.shell->sidebar()->entry(2), Qt::LeftButton);
  s.flushDeletes();
  EXPECT_EQ(s.shell->page(), tools.data()) << "tapping the selected entry keeps its page";
  EXPECT_TRUE(s.shell->sidebar()->entry(2)->isChecked());
  EXPECT_EQ(s.counting.built[2], 1);

  QTest::mouseClick(s.shell->sidebar()->entry(1), Qt::LeftButton);
  EXPECT_EQ(s.counting.built[1], 2) << "selected again, built afresh";
  s.shell->select(7);
  EXPECT_EQ(s.shell->page()->objectName(), QStringLiteral("page1")) << "an unknown index shows the printers";
}

TEST(AppShell, CtrlNOpensTheWizardOnlyWithCredentialsElseExplainsWhy) {
  {
    Shell s;
    s.manager.storedCredentials = Credentials{QStringLiteral("me@example.org"), QStringLiteral("1234")};
    s.shell->select(2);
    s.pressCtrlN();
    EXPECT_EQ(s.shell->index(), 1);
    EXPECT_EQ(s.counting.wizardOpened, 1);
    EXPECT_EQ(ModalSheet::topIn(&s.window), nullptr);
  }
  {
    Shell s;
    s.manager.storedCredentials = Credentials{QStringLiteral("me@example.org"), QString()};
    s.shell->select(2);
    s.pressCtrlN();
    EXPECT_EQ(s.shell->index(), 1);
    EXPECT_EQ(s.counting.wizardOpened, 0);
    ModalSheet* sheet = ModalSheet::topIn(&s.window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
              QStringLiteral("Halcy Cloud login required"));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
              shell::loginRequiredText(web::cloudWebDomain()));
    // The open dialog keeps Ctrl+N from stacking another.
    s.pressCtrlN();
    EXPECT_EQ(ModalSheet::openIn(&s.window).size(), 1);

    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("loginRequiredOpenCredentials")),
                      Qt::LeftButton);
    EXPECT_EQ(s.shell->index(), 0);

    s.shell->select(2);
    s.pressCtrlN();
    QTest::mouseClick(ModalSheet::topIn(&s.window)->findChild<QPushButton*>(QStringLiteral("loginRequiredCancel")),
                      Qt::LeftButton);
    EXPECT_EQ(s.shell->index(), 1);
  }
}

TEST(AppShell, PillFollowsTheManagerAndShowsItsTooltipAfter300ms) {
  Shell s;
  s.manager.statusSummary = QStringLiteral(
      "Not connected \u2014 no Halcy Cloud credentials. Add your account email and PIN under Credentials.");
  s.manager.notify();
  QCoreApplication::processEvents();
  CloudStatusPill* pill = s.shell->pill();
  EXPECT_FALSE(pill->connected());
  EXPECT_EQ(pill->tooltip(), s.manager.statusSummary);
  EXPECT_EQ(pill->cursor().shape(), Qt::WhatsThisCursor);
  const auto dotColor = [&] {
    const QImage image = pill->grab().toImage();
    return QColor(image.pixel(16, image.height() / 2));
  };
  EXPECT_EQ(dotColor(), ThemeColors::grey);

  s.manager.isCloudConnected = true;
  s.manager.statusSummary = QStringLiteral("Connected to Halcy Cloud (cloud.halcy.example).");
  s.manager.notify();
  QCoreApplication::processEvents();
  EXPECT_TRUE(pill->connected());
  EXPECT_EQ(dotColor(), ThemeColors::green);

  // Printer reports that change nothing the pill shows do not redraw it.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  pill->installEventFilter(&counter);
  for (int i = 0; i < 5; ++i) {
    s.manager.notify();
    spin(10ms);
  }
  EXPECT_EQ(counter.paints, 0);
  s.manager.isCloudConnected = false;
  s.manager.notify();
  EXPECT_TRUE(waitUntil([&] { return counter.paints >= 1; }, 1s));
  pill->removeEventFilter(&counter);
  s.manager.isCloudConnected = true;
  s.manager.notify();
  QCoreApplication::processEvents();

  const QPointF inside(pill->width() / 2.0, pill->height() / 2.0);
  QEnterEvent enter(inside, pill->mapTo(&s.window, inside), pill->mapToGlobal(inside));
  QApplication::sendEvent(pill, &enter);
  QToolTip::hideText();
  spin(150ms);
  EXPECT_FALSE(QToolTip::isVisible()) << "not before 300 ms";
  EXPECT_TRUE(waitUntil([] { return QToolTip::isVisible(); }, 1s));
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Connected to Halcy Cloud (cloud.halcy.example)."));

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(pill, &leave);
  EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }, 1s));
}

TEST(AppShell, ResourceBannerFollowsTheWatchdogAndOpensTheToolsPage) {
  Shell s;
  ResourceBanner* banner = s.shell->resourceBanner();
  EXPECT_TRUE(banner->isHidden());

  runTask(s.watchdog.check(750, 1000));
  QCoreApplication::processEvents();
  EXPECT_FALSE(banner->isHidden());
  EXPECT_EQ(banner->color(), ThemeColors::amber);
  EXPECT_TRUE(banner->text().endsWith(QStringLiteral(" (750 of 1000 open files)"))) << banner->text().toStdString();

  runTask(s.watchdog.check(920, 1000));
  QCoreApplication::processEvents();
  EXPECT_EQ(banner->color(), ThemeColors::red);
  EXPECT_TRUE(banner->text().startsWith(QStringLiteral("Ventrix Bridge is almost out of system resources")));

  QTest::mouseClick(banner->findChild<QPushButton*>(QStringLiteral("resourceBannerDiagnostics")), Qt::LeftButton);
  EXPECT_EQ(s.shell->index(), 2);

  runTask(s.watchdog.check(600, 1000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(banner->isHidden());
}

TEST(LocalNetworkBanner, ShowsWhileBlockedAndOpensTheSystemSettings) {
  FakeBridgeManager manager;
  FakeUrlOpener opener;
  QWidget window;
  auto* banner = new LocalNetworkBanner(&manager, &window);
  window.show();
  EXPECT_TRUE(banner->isHidden());

  manager.isLocalNetworkBlocked = true;
  manager.notify();
  QCoreApplication::processEvents();
  EXPECT_FALSE(banner->isHidden());
  QTest::mouseClick(banner->findChild<QPushButton*>(QStringLiteral("openLocalNetworkSettings")), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }));
  EXPECT_EQ(opener.opened, QStringList{LocalNetworkBanner::settingsAddress});

  manager.isLocalNetworkBlocked = false;
  manager.notify();
  QCoreApplication::processEvents();
  EXPECT_TRUE(banner->isHidden());
}

TEST(AppShell, EveryControlHasAnAccessibleName) {
  Shell s(/*standardPages=*/true);
  for (int index : {0, 1, 2, 3}) {
    s.shell->select(index);
    QCoreApplication::processEvents();
    for (QWidget* widget : s.window.findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(&s.window) || widget->focusPolicy() == Qt::NoFocus) continue;
      const auto* button = qobject_cast<QAbstractButton*>(widget);
      const QString name = !widget->accessibleName().isEmpty() ? widget->accessibleName()
                           : button                             ? button->text()
                                                                : QString();
      if (qobject_cast<QLabel*>(widget)) continue;  // a label reads its own text
      EXPECT_FALSE(name.trimmed().isEmpty())
          << "page " << index << ": " << widget->metaObject()->className() << " "
          << widget->objectName().toStdString();
    }
  }
}
