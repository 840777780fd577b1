#include "services/desktop_agent.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/logger.h"

DesktopAgent::DesktopAgent(WindowService& window, TrayService& tray, LaunchAtLoginService& launchAtLogin,
                           QObject* parent)
    : QObject(parent), _window(window), _tray(tray), _launchAtLogin(launchAtLogin) {}

QCoro::Task<> DesktopAgent::initialize() {
  co_await _window.ensureInitialized();
  _window.prepare(WindowOptions{windowSize, minimumWindowSize, windowTitle});
  _window.setListener(this);

  try {
    _tray.setIcon(trayIconResource);
    _tray.setToolTip(QStringLiteral("Ventrix Bridge v") + AppConfig::version);
    _tray.setListener(this);
    // Without a Dock or application menu, the tray's menu is where the user quits.
    _tray.setContextMenu({{showItem, QStringLiteral("Show Ventrix Bridge")}, {quitItem, QStringLiteral("Quit")}});
    _trayInPlace = true;
  } catch (...) {
    _trayInPlace = false;
  }
  _window.setQuitOnClose(!_trayInPlace);

  co_await _launchAtLogin.setUp();
}

void DesktopAgent::show() {
  _window.show();
  _window.focus();
}

QCoro::Task<> DesktopAgent::setLaunchAtLogin(bool enabled) {
  const bool current = co_await _launchAtLogin.isEnabled();
  if (current == enabled) co_return;
  if (enabled) {
    co_await _launchAtLogin.enable();
  } else {
    co_await _launchAtLogin.disable();
  }
}

QCoro::Task<bool> DesktopAgent::launchAtLogin() { co_return co_await _launchAtLogin.isEnabled(); }

void DesktopAgent::onWindowClose() { _window.hide(); }

void DesktopAgent::onTrayIconMouseDown() {
  if (_window.isVisible()) {
    _window.hide();
  } else {
    show();
  }
}

void DesktopAgent::onTrayIconRightMouseDown() { _tray.popUpContextMenu(); }

void DesktopAgent::onTrayMenuItemClick(const QString& key) {
  if (key == showItem) show();
  if (key == quitItem) _window.quitApplication();
}

QCoro::Task<> openUrl(QString url) {
  try {
    co_await UrlOpener::current().open(url);
  } catch (...) {
    appLog().error(QStringLiteral("Could not open ") + url + QStringLiteral(": ") +
                   describeException(std::current_exception()));
  }
}
