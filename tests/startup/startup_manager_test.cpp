#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "main.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "platform/linux/qt_window_service.h"
#include "services/bridge_manager.h"
#include "services/desktop_agent.h"
#include "support/fake_desktop.h"
#include "ui/shell/app_shell.h"
#include "support/test_support.h"

using namespace startup;

// Start-up with the real credential store and manager: the views get the manager that
// loaded the store and the watchdog it started.
TEST(StartupManager, RootViewGetsTheInitialisedManagerAndItsWatchdog) {
  QTemporaryDir base;
  auto secrets = std::make_shared<MemorySecretStore>();
  {
    CredentialStore seed(secrets, base.path());
    runTask(seed.saveCredentials(Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321")}));
  }
  LogCapture log;
  QMainWindow window;
  StartupHooks hooks;
  hooks.startManager = [&] { return startBridgeManager(secrets, base.path()); };
  hooks.showWindow = [](DesktopAgent*, QMainWindow*) -> QCoro::Task<> { co_return; };
  runTask(startBridge(&window, hooks));

  auto* root = qobject_cast<HalcyBridgeApp*>(window.centralWidget());
  ASSERT_NE(root, nullptr);
  auto* manager = qobject_cast<BridgeManager*>(root->context().manager);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(root->context().fdWatchdog, &manager->fdWatchdog());
  EXPECT_NE(manager->fdWatchdog().pressure(), FdPressure::unknown);
  EXPECT_EQ(manager->credentials().email, QStringLiteral("me@example.org"));
  EXPECT_TRUE(manager->hasCloudCredentials());
  EXPECT_FALSE(log.contains(QStringLiteral("Startup failed")));
}

TEST(StartupManager, AnUnreadableStoreShowsTheErrorScreen) {
  QTemporaryDir base;
  QDir().mkpath(base.filePath(QStringLiteral("ventrix_bridge")));
  QFile file(base.filePath(QStringLiteral("ventrix_bridge/secure_store.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  file.close();

  LogCapture log;
  QMainWindow window;
  StartupHooks hooks;
  hooks.startManager = [&] { return startBridgeManager(std::make_shared<MemorySecretStore>(), base.path()); };
  hooks.showWindow = [](DesktopAgent*, QMainWindow*) -> QCoro::Task<> { co_return; };
  runTask(startBridge(&window, hooks));

  auto* view = qobject_cast<StartupErrorApp*>(window.centralWidget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Startup failed: ") + view->error()), 1);
  QFile kept(file.fileName());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("{not json"));
}

// Start-up as the launcher wires it: the agent prepares the hidden window, the real
// manager starts, and the agent shows the window with the shell in it.
TEST(StartupManager, TheAgentShowsTheShellOverTheRealManager) {
  QTemporaryDir base;
  QMainWindow window;
  QtWindowService windowService(&window);
  FakeTrayService tray;
  tray.available = false;
  FakeLaunchAtLogin launchAtLogin;
  DesktopAgent agent(windowService, tray, launchAtLogin);
  StartupHooks hooks;
  hooks.createDesktopAgent = [&](QMainWindow*) { return &agent; };
  hooks.initializeDesktopAgent = [](DesktopAgent* a) { return a->initialize(); };
  hooks.startManager = [&] { return startBridgeManager(std::make_shared<MemorySecretStore>(), base.path()); };
  runTask(startBridge(&window, hooks));
  EXPECT_FALSE(window.isVisible()) << "hidden until the view is laid out";

  ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
  auto* shell = window.findChild<AppShell*>();
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->isVisible());
  EXPECT_EQ(shell->index(), 1);
  EXPECT_EQ(window.size(), QSize(1100, 720));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Ventrix Bridge"));
  QGuiApplication::setQuitOnLastWindowClosed(true);
}
