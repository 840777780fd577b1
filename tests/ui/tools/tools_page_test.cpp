#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "lan/discovery_cancellation.h"
#include "services/desktop_agent.h"
#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/tools/tools_page.h"
#include "ui/theme.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/toggle_switch.h"

namespace {

// A log the test fills by hand: a ring of at most 600 visible lines like the app's.
struct TestLog {
  ChangeNotifier notifier;
  QStringList lines;
  int next = 1;

  void add(int count) {
    for (int i = 0; i < count; ++i) {
      lines << QStringLiteral("2026-03-04T05:06:07.000 [INFO] line %1").arg(next++);
      if (lines.size() > AppLogger::viewCapacity) lines.removeFirst();
      notifier.notifyListeners();
    }
  }
  LogFeed feed() {
    return {&notifier, [this] { return lines; }, [this] { return lines; }};
  }
};

// The tools page alone in a 1100x720 window.
struct Page {
  FakeBridgeManager manager;
  FakeDesktopServices services;
  DesktopAgent agent{services.window, services.tray, services.launchAtLogin};
  FakeUrlOpener opener;
  QWidget window;
  QPointer<ToolsPage> page;

  explicit Page(std::optional<LogFeed> feed = {}, bool autostart = false) {
    AppTheme::apply(*qApp);
    services.launchAtLogin.enabled = autostart;
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new ToolsPage(manager, &agent, feed ? *feed : LogFeed::app(), &window);
    layout->addWidget(page);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
  }

  LogView* log() const { return page->logView(); }
  QScrollBar* bar() const { return log()->list()->verticalScrollBar(); }
  // Lets the pending refresh, the scroll request and the 120 ms glide run out.
  void settle() {
    QCoreApplication::processEvents();
    QTest::qWait(LogView::animationMs + 60);
  }
  QString notice() const {
    const NoticeHost* host = NoticeHost::find(&window);
    return host ? host->text() : QString();
  }
};

}  // namespace

TEST(ToolsPageLog, BurstOfLinesRefreshesOncePerTurnAndEndsAtTheBottom) {
  Page p;  // the application's own log
  p.settle();
  const int refreshes = p.log()->refreshCount();
  const int animations = p.log()->scrollAnimations();

  for (int i = 0; i < 1000; ++i) appLog().info(QStringLiteral("burst line %1").arg(i));
  EXPECT_EQ(p.log()->refreshCount(), refreshes);  // nothing yet: the refresh waits for the loop

  QCoreApplication::processEvents();
  EXPECT_EQ(p.log()->refreshCount(), refreshes + 1);
  EXPECT_LE(p.log()->scrollAnimations(), animations + 1);

  p.settle();
  EXPECT_EQ(p.log()->scrollAnimations(), animations + 1);
  EXPECT_EQ(p.log()->lines(), appLog().uiEntries());
  EXPECT_EQ(p.log()->lines().size(), AppLogger::viewCapacity);
  EXPECT_TRUE(p.log()->lines().last().endsWith(QStringLiteral("burst line 999")));
  EXPECT_GT(p.bar()->maximum(), 0);
  EXPECT_TRUE(waitUntil([&] { return p.bar()->value() == p.bar()->maximum(); }));
  EXPECT_TRUE(p.log()->follow().following());
  EXPECT_TRUE(p.log()->resumeButton()->isHidden());

  // Lines keep arriving into a full ring: the view still follows them to the end.
  for (int i = 0; i < 5; ++i) appLog().info(QStringLiteral("more %1").arg(i));
  p.settle();
  EXPECT_TRUE(p.log()->lines().last().endsWith(QStringLiteral("more 4")));
  EXPECT_TRUE(waitUntil([&] { return p.bar()->value() == p.bar()->maximum(); }));
}

TEST(ToolsPageLog, UserScrollStopsFollowingAndResumeGlidesBack) {
  struct Case {
    const char* name;
    std::function<void(Page&)> scroll;
    bool stopsFollowing;
  };
  const QList<Case> cases = {
      {"wheel up",
       [](Page& p) {
         QWidget* viewport = p.log()->list()->viewport();
         const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
         QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
         QCoreApplication::sendEvent(viewport, &wheel);
       },
       true},
      {"scroll bar page up", [](Page& p) { p.bar()->triggerAction(QAbstractSlider::SliderPageStepSub); }, true},
      {"offset 49 px from the end", [](Page& p) { p.bar()->setValue(p.bar()->maximum() - 49); }, true},
      {"offset 48 px from the end", [](Page& p) { p.bar()->setValue(p.bar()->maximum() - 48); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    log.add(200);
    Page p(log.feed());
    p.settle();
    ASSERT_EQ(p.bar()->value(), p.bar()->maximum());

    c.scroll(p);
    EXPECT_EQ(p.log()->follow().following(), !c.stopsFollowing);
    EXPECT_EQ(p.log()->resumeButton()->isVisible(), c.stopsFollowing);
    if (!c.stopsFollowing) continue;

    // New lines arrive without moving the view.
    const int offset = p.bar()->value();
    log.add(10);
    p.settle();
    EXPECT_EQ(p.log()->lines().size(), 210);
    EXPECT_EQ(p.bar()->value(), offset);

    QPushButton* resume = p.log()->resumeButton();
    const QRect box = p.log()->rect();
    EXPECT_EQ(box.right() - resume->geometry().right(), 16);
    EXPECT_EQ(box.bottom() - resume->geometry().bottom(), 16);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(resume, Qt::LeftButton);
    EXPECT_TRUE(resume->isHidden());
    EXPECT_TRUE(waitUntil([&] { return p.bar()->value() == p.bar()->maximum(); }));
    EXPECT_LT(clock.elapsed(), 1000);  // a glide, not a later jump
    EXPECT_TRUE(p.log()->follow().following());
  }
}

TEST(ToolsPageLog, NothingMovesWhileAllLinesFitAndTheEmptyBoxHasNoResumeButton) {
  TestLog log;
  Page p(log.feed());
  p.settle();
  EXPECT_TRUE(p.log()->emptyText()->isVisible());
  EXPECT_EQ(p.log()->emptyText()->text(),
            QStringLiteral("No log activity yet \u2014 try Discover Printers or send a print."));
  // Even a user scroll on the empty box shows no button.
  p.bar()->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_TRUE(p.log()->resumeButton()->isHidden());

  TestLog few;
  few.add(3);
  Page q(few.feed());
  q.settle();
  const int animations = q.log()->scrollAnimations();
  few.add(1);
  q.settle();
  EXPECT_TRUE(q.log()->list()->isVisible());
  EXPECT_EQ(q.log()->lines().size(), 4);
  EXPECT_EQ(q.bar()->maximum(), 0);
  EXPECT_EQ(q.bar()->value(), 0);
  EXPECT_EQ(q.log()->scrollAnimations(), animations);
}

TEST(ToolsPageStatus, ShowsDiscoveryFromElsewhereAndEachOutcome) {
  using Kind = DiscoveryStatusLine::Kind;
  TestLog log;
  Page p(log.feed());
  EXPECT_EQ(p.page->statusLine(), DiscoveryStatusLine{});
  EXPECT_TRUE(p.page->statusText()->text().isEmpty());

  // A discovery the wizard started.
  p.manager.isDiscovering = true;
  p.manager.notify();
  QCoreApplication::processEvents();
  EXPECT_FALSE(p.page->discoverButton()->isEnabled());
  EXPECT_TRUE(p.page->statusSpinner()->isVisible());
  EXPECT_EQ(p.page->statusText()->text(), QStringLiteral("Scanning the network\u2026"));
  p.manager.phaseText = QStringLiteral("Sweeping 192.168.1.0/24\u2026");
  p.manager.notify();
  QCoreApplication::processEvents();
  EXPECT_EQ(p.page->statusText()->text(), QStringLiteral("Sweeping 192.168.1.0/24\u2026"));
  p.manager.isDiscovering = false;
  p.manager.notify();
  QCoreApplication::processEvents();
  EXPECT_TRUE(p.page->discoverButton()->isEnabled());
  EXPECT_TRUE(p.page->statusText()->text().isEmpty());
  EXPECT_TRUE(p.page->statusSpinner()->isHidden());

  DiscoverySummary good;
  good.found = 2;
  DiscoverySummary missing;
  missing.found = 1;
  missing.notFound = {QStringLiteral("Prusa MK4 (SN1)")};
  struct Case {
    const char* name;
    std::function<void(FakeCall&)> end;
    DiscoveryStatusLine shown;
    QString colour;
  };
  const QList<Case> cases = {
      {"all good", [&](FakeCall& c) { c.complete(good); }, {Kind::success, good.message()}, QStringLiteral("#3ddc97")},
      {"some missing", [&](FakeCall& c) { c.complete(missing); }, {Kind::warning, missing.message()},
       QStringLiteral("#e89b3c")},
      {"failed", [](FakeCall& c) { c.fail(QStringLiteral("No network interface is up")); },
       {Kind::error, QStringLiteral("Scan failed: No network interface is up")}, QStringLiteral("#e89b3c")},
      {"cancelled",
       [](FakeCall& c) { c.failWith(std::make_exception_ptr(DiscoveryCancelledException())); },
       {},
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTest::mouseClick(p.page->discoverButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_TRUE(p.manager.last(QStringLiteral("discoverAndReconnect")));
    // A new run clears the previous outcome at once.
    EXPECT_EQ(p.page->statusLine(), DiscoveryStatusLine{});
    c.end(*p.manager.last(QStringLiteral("discoverAndReconnect")));
    EXPECT_TRUE(waitUntil([&] { return p.page->statusLine() == c.shown; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(p.page->statusText()->text(), c.shown.text);
    if (!c.colour.isEmpty()) { EXPECT_TRUE(p.page->statusText()->styleSheet().contains(c.colour)); }
  }

  // A run that ends after the page is gone touches nothing.
  QTest::mouseClick(p.page->discoverButton(), Qt::LeftButton);
  delete p.page;
  p.manager.last(QStringLiteral("discoverAndReconnect"))->complete(good);
  QCoreApplication::processEvents();
}

TEST(ToolsPageStartup, SwitchShowsTheAutostartStateAndKeepsTheUsersChoice) {
  for (bool autostart : {false, true}) {
    SCOPED_TRACE(autostart);
    TestLog log;
    Page p(log.feed(), autostart);
    ToggleSwitch* toggle = p.page->launchSwitch();
    EXPECT_TRUE(waitUntil([&] { return p.services.launchAtLogin.calls.contains(QStringLiteral("isEnabled")); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(toggle->isChecked(), autostart);

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->isChecked(), !autostart);
    EXPECT_TRUE(waitUntil([&] { return p.services.launchAtLogin.enabled == !autostart; }));
  }

  // A failing service: the switch still keeps the position the user gave it.
  TestLog log;
  Page p(log.feed());
  p.services.launchAtLogin.failure = QStringLiteral("autostart folder is read-only");
  QTest::mouseClick(p.page->launchSwitch(), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(p.page->launchSwitch()->isChecked());
}

TEST(ToolsPageDiagnostics, CopyAndSaveShowTheirNoticesAndSaveGoesOnWhenThePageIsLeft) {
  TestLog log;
  log.add(5);
  Page p(log.feed());
  p.manager.storedCredentials.email = QStringLiteral("ann@example.org");
  QTemporaryDir folder;
  LogExport::Seams seams = p.page->exportSeams();  // the real clipboard and opener
  seams.folders = {folder.path()};
  p.page->setExportSeams(seams);

  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(p.page->copyButton(), Qt::LeftButton);
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith(QStringLiteral("Ventrix Bridge \u2014 diagnostics\n")));
  EXPECT_TRUE(copied.contains(QStringLiteral("Account email: ann@example.org  (PIN excluded)\n")));
  EXPECT_TRUE(copied.endsWith(QStringLiteral("\nRecent log (5 lines):\n") + log.lines.join('\n') + "\n"));
  EXPECT_EQ(p.notice(), QStringLiteral("Diagnostics and recent logs copied \u2014 paste them into an email to support."));

  QTest::mouseClick(p.page->saveButton(), Qt::LeftButton);
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Saving\u2026"));
  EXPECT_FALSE(p.page->saveButton()->isEnabled());
  EXPECT_TRUE(waitUntil([&] { return p.page->saveButton()->isEnabled(); }));
  EXPECT_EQ(p.page->saveButton()->text(), QStringLiteral("Save logs (.zip)"));
  const QStringList saved = QDir(folder.path()).entryList({QStringLiteral("ventrix-bridge-logs-*.zip")});
  ASSERT_EQ(saved.size(), 1);
  const QString path = QDir(folder.path()).filePath(saved.first());
  EXPECT_EQ(p.notice(), QStringLiteral("Saved logs to ") + path);
  EXPECT_EQ(NoticeHost::find(&p.window)->duration(), std::chrono::seconds(6));
  EXPECT_TRUE(waitUntil([&] { return !p.opener.opened.isEmpty(); }));
  EXPECT_EQ(p.opener.opened, QStringList{QUrl::fromLocalFile(folder.path()).toString()});

  // Leaving the page right after the click: the file is still written, no notice shows.
  QFile::remove(path);
  NoticeHost::find(&p.window)->clear();
  QTest::mouseClick(p.page->saveButton(), Qt::LeftButton);
  delete p.page;
  EXPECT_TRUE(waitUntil([&] { return !QDir(folder.path()).entryList({QStringLiteral("*.zip")}).isEmpty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(p.notice(), QString());
}
