#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <qcoro/qcorotask.h>

#include "platform/desktop_services.h"

// The application's one link to the desktop around its window: prepares the main
// window, puts the tray icon in place, shows the window when the application is ready,
// toggles it from the tray icon, and switches launch at login on and off.
//
// Closing the window hides it while a tray icon keeps the application reachable; on a
// desktop without a tray, closing ends the application (else it would run on with no
// way back to it).
class DesktopAgent : public QObject, public WindowListener, public TrayListener {
  Q_OBJECT
 public:
  static inline const QSize windowSize{1100, 720};
  static inline const QSize minimumWindowSize{900, 600};
  static inline const QString windowTitle = QStringLiteral("Ventrix Bridge");
  static inline const QString trayIconResource = QStringLiteral(":/assets/tray_icon.svg");
  // Keys of the tray menu's entries.
  static inline const QString showItem = QStringLiteral("show");
  static inline const QString quitItem = QStringLiteral("quit");

  DesktopAgent(WindowService& window, TrayService& tray, LaunchAtLoginService& launchAtLogin,
               QObject* parent = nullptr);

  // Prepares the window (not shown), listens to it, puts the tray icon in place (its
  // failures ignored) and gets launch at login ready. Fails at the first failing step
  // other than the tray's.
  QCoro::Task<> initialize();
  // Shows the window, then focuses it.
  void show();
  // Asks the launch-at-login service for its state and changes it only when it differs
  // from `enabled`. Failures reach the caller.
  QCoro::Task<> setLaunchAtLogin(bool enabled);
  // Whether the application starts at login now.
  QCoro::Task<bool> launchAtLogin();
  // The tray icon is in place, so a closed window can be brought back from it.
  bool trayInPlace() const { return _trayInPlace; }

  void onWindowClose() override;
  void onTrayIconMouseDown() override;
  void onTrayIconRightMouseDown() override;
  void onTrayMenuItemClick(const QString& key) override;

 private:
  WindowService& _window;
  TrayService& _tray;
  LaunchAtLoginService& _launchAtLogin;
  bool _trayInPlace = false;
};

// Opens `url` with the system's opener (UrlOpener::current()). Never fails: when the
// opener cannot be started it logs ERROR "Could not open <url>: <error>".
QCoro::Task<> openUrl(QString url);
