#include <QGuiApplication>
#include <QMainWindow>
#include <gtest/gtest.h>

#include "core/config.h"
#include "platform/linux/qt_window_service.h"
#include "platform/linux/xdg_opener.h"
#include "services/desktop_agent.h"
#include "support/fake_desktop.h"
#include "support/test_support.h"

namespace {

struct Agent {
  FakeDesktopServices services;
  DesktopAgent agent{services.window, services.tray, services.launchAtLogin};
};

// Restores Qt's default after a test changed it through the window service.
struct QuitOnLastWindowClosedGuard {
  ~QuitOnLastWindowClosedGuard() { QGuiApplication::setQuitOnLastWindowClosed(true); }
};

}  // namespace

TEST(DesktopAgent, InitializePreparesTheHiddenWindowAndTheTrayWhenThereIsOne) {
  for (const bool trayAvailable : {true, false}) {
    SCOPED_TRACE(trayAvailable ? "with a tray" : "without a tray");
    Agent a;
    a.services.tray.available = trayAvailable;
    runTask(a.agent.initialize());

    const FakeWindowService& window = a.services.window;
    ASSERT_TRUE(window.prepared.has_value());
    EXPECT_EQ(window.prepared->size, QSize(1100, 720));
    EXPECT_EQ(window.prepared->minimumSize, QSize(900, 600));
    EXPECT_EQ(window.prepared->title, QStringLiteral("Ventrix Bridge"));
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("prepare")}) << "not shown";
    EXPECT_EQ(window.listener, &a.agent);
    EXPECT_EQ(a.services.launchAtLogin.calls, QStringList{QStringLiteral("setUp")});

    EXPECT_EQ(a.agent.trayInPlace(), trayAvailable);
    // Only a tray keeps a closed window reachable; without one, closing quits.
    EXPECT_EQ(window.quitOnClose, std::optional<bool>(!trayAvailable));
    if (trayAvailable) {
      EXPECT_EQ(a.services.tray.icon, DesktopAgent::trayIconResource);
      EXPECT_EQ(a.services.tray.toolTip, QStringLiteral("Ventrix Bridge v") + AppConfig::version);
      EXPECT_EQ(a.services.tray.listener, &a.agent);
      ASSERT_EQ(a.services.tray.menu.size(), 2);
      EXPECT_EQ(a.services.tray.menu[0].label, QStringLiteral("Show Ventrix Bridge"));
      EXPECT_EQ(a.services.tray.menu[1].label, QStringLiteral("Quit"));
    }
  }

  // A window service that never gets ready stops initialisation before the tray.
  Agent broken;
  broken.services.window.failInitialize = true;
  EXPECT_EQ(failureOf(broken.agent.initialize()), QStringLiteral("window service not ready"));
  EXPECT_FALSE(broken.services.window.prepared.has_value());
  EXPECT_TRUE(broken.services.tray.icon.isEmpty());
}

TEST(DesktopAgent, ClosingTheRealWindowHidesItAndQuitsOnlyWithoutATray) {
  QuitOnLastWindowClosedGuard restore;
  for (const bool trayAvailable : {true, false}) {
    SCOPED_TRACE(trayAvailable ? "with a tray" : "without a tray");
    QMainWindow window;
    int quits = 0;
    QtWindowService service(&window, [&] { ++quits; });
    FakeTrayService tray;
    tray.available = trayAvailable;
    FakeLaunchAtLogin launch;
    DesktopAgent agent(service, tray, launch);
    runTask(agent.initialize());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(1100, 720));
    EXPECT_EQ(window.minimumSize(), QSize(900, 600));

    agent.show();
    EXPECT_TRUE(window.isVisible());
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(QGuiApplication::quitOnLastWindowClosed(), !trayAvailable);
    EXPECT_EQ(quits, 0) << "the close itself ends the application, not a quit request";

    // Back from the tray with a click.
    if (trayAvailable) {
      agent.onTrayIconMouseDown();
      EXPECT_TRUE(window.isVisible());
    }
  }
}

TEST(DesktopAgent, TrayClicksToggleTheWindowAndTheMenuShowsOrQuits) {
  Agent a;
  runTask(a.agent.initialize());
  FakeWindowService& window = a.services.window;
  window.calls.clear();

  a.agent.onTrayIconMouseDown();
  EXPECT_EQ(window.calls, (QStringList{QStringLiteral("show"), QStringLiteral("focus")}));
  a.agent.onTrayIconMouseDown();
  EXPECT_EQ(window.calls.last(), QStringLiteral("hide"));
  EXPECT_FALSE(window.visible);

  a.agent.onTrayIconRightMouseDown();
  EXPECT_EQ(a.services.tray.popUps, 1);

  window.calls.clear();
  a.agent.onTrayMenuItemClick(DesktopAgent::showItem);
  EXPECT_EQ(window.calls, (QStringList{QStringLiteral("show"), QStringLiteral("focus")}));
  a.agent.onWindowClose();
  EXPECT_EQ(window.calls.last(), QStringLiteral("hide"));
  a.agent.onTrayMenuItemClick(DesktopAgent::quitItem);
  EXPECT_EQ(window.calls.last(), QStringLiteral("quit"));
}

TEST(DesktopAgent, LaunchAtLoginChangesOnlyWhatDiffersAndPassesFailuresOn) {
  struct Case {
    bool current;
    bool wanted;
    QStringList calls;
  };
  const Case cases[] = {
      {true, true, {QStringLiteral("isEnabled")}},
      {false, false, {QStringLiteral("isEnabled")}},
      {false, true, {QStringLiteral("isEnabled"), QStringLiteral("enable")}},
      {true, false, {QStringLiteral("isEnabled"), QStringLiteral("disable")}},
  };
  for (const Case& c : cases) {
    Agent a;
    a.services.launchAtLogin.enabled = c.current;
    runTask(a.agent.setLaunchAtLogin(c.wanted));
    EXPECT_EQ(a.services.launchAtLogin.calls, c.calls) << c.current << " -> " << c.wanted;
    EXPECT_EQ(a.services.launchAtLogin.enabled, c.wanted);
    EXPECT_EQ(runTask(a.agent.launchAtLogin()), c.wanted);
  }

  Agent failing;
  failing.services.launchAtLogin.failure = QStringLiteral("read-only home");
  EXPECT_EQ(failureOf(failing.agent.setLaunchAtLogin(true)), QStringLiteral("read-only home"));
}

TEST(DesktopAgent, OpenUrlLogsOnlyAnOpenerThatCannotStart) {
  struct Case {
    const char* name;
    QString program;
    bool logged;
  };
  const Case cases[] = {
      {"missing opener", QStringLiteral("/nonexistent/xdg-open"), true},
      {"opener that rejects the address", QStringLiteral("/bin/false"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdgOpener opener(c.program);
    UrlOpener* previous = UrlOpener::setCurrent(&opener);
    LogCapture log;
    runTask(openUrl(QStringLiteral("https://halcy.example/a b")));
    UrlOpener::setCurrent(previous);
    const QStringList errors = log.messages(QStringLiteral("ERROR"));
    if (c.logged) {
      ASSERT_EQ(errors.size(), 1);
      EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Could not open https://halcy.example/a b: ")))
          << errors[0].toStdString();
      EXPECT_GT(errors[0].size(), QStringLiteral("Could not open https://halcy.example/a b: ").size());
    } else {
      EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    }
  }

  FakeUrlOpener fake;
  fake.failure = QStringLiteral("no browser");
  LogCapture log;
  runTask(openUrl(QStringLiteral("https://halcy.example")));
  EXPECT_EQ(fake.opened, QStringList{QStringLiteral("https://halcy.example")});
  EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
            QStringList{QStringLiteral("Could not open https://halcy.example: no browser")});
}
