#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "core/log_text.h"
#include "core/errors.h"
#include "core/logger.h"
#include "main.h"
#include "services/desktop_agent.h"
#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "ui/shell/app_shell.h"
#include "support/test_support.h"

using namespace startup;

namespace {

class FakeOs : public FdLimitOs {
 public:
  qint64 soft = 0;
  qint64 hard = 0;
  bool readable = true;
  std::set<qint64> refusedSoft;

  std::optional<RawLimits> readNoFileLimit() override {
    if (!readable) return std::nullopt;
    return RawLimits{soft, hard};
  }
  bool writeNoFileLimit(qint64 newSoft, qint64 newHard) override {
    if (refusedSoft.count(newSoft)) return false;
    soft = newSoft;
    hard = newHard;
    return true;
  }
  bool isDescriptorOpen(int) override { return false; }
};

QCoro::Task<ManagerSide> failingManager() {
  co_await sleepFor(5ms);
  throw StateError(QStringLiteral("Could not open the credential store"));
}

// An event the view fails to handle, as a view failing to lay itself out would.
class FailingView : public QWidget {
 public:
  static inline const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());

 protected:
  bool event(QEvent* e) override {
    if (e->type() == kind) throw StateError(QStringLiteral("layout broke"));
    return QWidget::event(e);
  }
};

class FailingObject : public QObject {
 protected:
  bool event(QEvent* e) override {
    if (e->type() == FailingView::kind) throw StateError(QStringLiteral("timer work broke"));
    return QObject::event(e);
  }
};

}  // namespace

TEST(Startup, OpenFileLimitLogRules) {
  constexpr qint64 unlimited = std::numeric_limits<qint64>::max();
  struct Case {
    qint64 soft;
    qint64 hard;
    bool readable;
    std::set<qint64> refused;
    QString expected;  // empty: nothing logged
  };
  const Case cases[] = {
      {256, unlimited, true, {}, QStringLiteral("[INFO] Open-file limit raised from 256 to 10240")},
      {256, unlimited, true, {10240}, QStringLiteral("[INFO] Open-file limit raised from 256 to 4096")},
      {12000, unlimited, true, {}, QString()},
      {8000, 8000, true, {}, QStringLiteral("[WARN] Could not raise open-file limit (currently 8000)")},
      {5000, unlimited, true, {10240}, QStringLiteral("[WARN] Could not raise open-file limit (currently 5000)")},
      {256, unlimited, false, {}, QStringLiteral("[WARN] Could not raise open-file limit (currently null)")},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.soft = c.soft;
    os.hard = c.hard;
    os.readable = c.readable;
    os.refusedSoft = c.refused;
    LogCapture log;
    _raiseOpenFileLimit(os);
    const QStringList lines = log.lines();
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    } else {
      ASSERT_EQ(lines.size(), 1) << c.expected.toStdString();
      EXPECT_TRUE(lines[0].endsWith(c.expected)) << lines[0].toStdString();
    }
  }
}

TEST(Startup, UiErrorIsLoggedTwiceAndTheToolkitStillHandlesIt) {
  std::vector<QString> toolkitSaw;
  auto saved = BridgeApplication::setUiErrorHandler(
      [&](const std::exception_ptr& e) { toolkitSaw.push_back(describeException(e)); });
  _logUncaughtErrors();

  {
    LogCapture log;
    FailingView view;
    QEvent event(FailingView::kind);
    const bool handled = BridgeApplication::deliverGuarded(
        &view, [&] { return QApplication::instance()->notify(&view, &event); });
    EXPECT_FALSE(handled);
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("[ERROR] Uncaught UI error: layout broke")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("[DEBUG] Uncaught UI error stack: #0 ")));
    ASSERT_EQ(toolkitSaw.size(), 1u);
    EXPECT_EQ(toolkitSaw[0], QStringLiteral("layout broke"));
  }

  // Not a view: the handler for uncaught errors of detached work, and not the toolkit's.
  {
    LogCapture log;
    FailingObject object;
    QEvent event(FailingView::kind);
    BridgeApplication::deliverGuarded(
        &object, [&] { return QApplication::instance()->notify(&object, &event); });
    EXPECT_EQ(log.count(QStringLiteral("[ERROR] Uncaught error: timer work broke")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[DEBUG] Uncaught error stack: ")), 1);
    EXPECT_EQ(toolkitSaw.size(), 1u);
  }

  // A normal delivery passes its result through.
  FailingView view;
  EXPECT_TRUE(BridgeApplication::deliverGuarded(&view, [] { return true; }));

  BridgeApplication::setUiErrorHandler(saved);
}

TEST(Startup, ManagerFailureShowsTheErrorScreen) {
  LogCapture log;
  QMainWindow window;
  int showCalls = 0;
  StartupHooks hooks;
  hooks.startManager = failingManager;
  hooks.showWindow = [&](DesktopAgent* agent, QMainWindow* w) {
    ++showCalls;
    return showWindowDirectly(agent, w);
  };
  runTask(startBridge(&window, hooks));

  auto* view = qobject_cast<StartupErrorApp*>(window.centralWidget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->error(), QStringLiteral("Could not open the credential store"));
  EXPECT_TRUE(view->stackTrace().startsWith(QStringLiteral("#0 "))) << view->stackTrace().toStdString();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Ventrix Bridge"));

  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Startup failed: Could not open the credential store")), 1);
  // The log keeps it on one line, its breaks escaped; the screen shows it as it is.
  EXPECT_EQ(log.count(QStringLiteral("[DEBUG] Startup failure stack: ") + cleanLogText(view->stackTrace())), 1);

  // Shown once the loop has run, although start-up failed.
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(waitUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(showCalls, 1);
}

TEST(Startup, RunsTheRootViewWithWhatStartedAndIgnoresAgentFailures) {
  LogCapture log;
  QMainWindow window;
  StartupHooks hooks;
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  FakeDesktopServices services;
  DesktopAgent agentObject(services.window, services.tray, services.launchAtLogin);
  DesktopAgent* agent = &agentObject;
  hooks.createDesktopAgent = [&](QMainWindow*) { return agent; };
  hooks.initializeDesktopAgent = [](DesktopAgent*) -> QCoro::Task<> {
    co_await sleepFor(1ms);
    throw BridgeException(QStringLiteral("no window service"));
  };
  hooks.startManager = [&]() -> QCoro::Task<ManagerSide> {
    co_return ManagerSide{&manager, &watchdog.watchdog};
  };
  DesktopAgent* shownWith = nullptr;
  hooks.showWindow = [&](DesktopAgent* a, QMainWindow*) -> QCoro::Task<> {
    shownWith = a;
    throw BridgeException(QStringLiteral("show failed"));
  };
  runTask(startBridge(&window, hooks));

  auto* root = qobject_cast<HalcyBridgeApp*>(window.centralWidget());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->context().manager, &manager);
  EXPECT_EQ(root->context().fdWatchdog, &watchdog.watchdog);
  EXPECT_EQ(root->context().desktopAgent, agent);
  EXPECT_NE(root->findChild<AppShell*>(), nullptr);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Ventrix Bridge"));
  EXPECT_EQ(root->locale(), QLocale(QLocale::English, QLocale::UnitedStates));

  EXPECT_TRUE(waitUntil([&] { return shownWith != nullptr; }));
  EXPECT_EQ(shownWith, agent);
  spin(20ms);
  EXPECT_FALSE(log.contains(QStringLiteral("Startup failed")));
  EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]")));
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Ventrix Bridge ")));
}

TEST(Startup, WithoutAManagerTheRootShowsAnEmptyHome) {
  QMainWindow window;
  StartupHooks hooks;
  hooks.showWindow = [](DesktopAgent*, QMainWindow*) -> QCoro::Task<> { co_return; };
  runTask(startBridge(&window, hooks));

  auto* root = qobject_cast<HalcyBridgeApp*>(window.centralWidget());
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->home(), nullptr);
  EXPECT_EQ(root->findChild<AppShell*>(), nullptr);
  window.show();
  spin(20ms);
}

TEST(Startup, ErrorScreenTextsAreSelectableAsOne) {
  const QString error = QStringLiteral("Bad <config> & \"more\"");
  const QString stack = QStringLiteral("#0 main.cpp:12\n#1 launcher.cpp:3");
  StartupErrorApp screen(error, stack);
  screen.resize(700, 500);
  screen.show();

  EXPECT_EQ(screen.windowTitle(), QStringLiteral("Ventrix Bridge"));
  EXPECT_EQ(screen.findChildren<QAbstractButton*>().size(), 0);
  QTextEdit* text = screen.textView();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_TRUE(text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));

  const QString all = QStringLiteral(
                          "Ventrix Bridge could not start\n"
                          "Please send this message to Ventrix support, then quit and reopen the app.\n") +
                      error + QStringLiteral("\n\n") + stack;
  EXPECT_EQ(text->document()->toPlainText(), all);

  text->selectAll();
  text->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), all);

  // The error block is monospaced at 12 px.
  QTextCursor cursor(text->document()->findBlock(text->document()->toPlainText().indexOf(error)));
  cursor.movePosition(QTextCursor::NextCharacter);
  const QFont font = cursor.charFormat().font();
  EXPECT_EQ(font.families().value(0), QStringLiteral("Menlo"));
  EXPECT_EQ(font.pixelSize(), 12);
}
