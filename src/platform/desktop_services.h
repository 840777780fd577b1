#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

// The desktop around the application's window, one small interface per service. The
// desktop agent drives them; each operating system has its own implementation, and
// tests give fakes.

// How the main window looks before it is first shown.
struct WindowOptions {
  QSize size;
  QSize minimumSize;
  QString title;
};

// Hears of the user closing the window.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowClose() = 0;
};

// The application's one main window.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // Done when the service can take the calls below.
  virtual QCoro::Task<> ensureInitialized() = 0;
  // Applies the size, then centres the window on the display that holds the mouse
  // pointer (the primary one when none does), then the minimum size and the title.
  // Does not show the window.
  virtual void prepare(const WindowOptions& options) = 0;
  virtual void setListener(WindowListener* listener) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void focus() = 0;
  // Shown and not minimised.
  virtual bool isVisible() const = 0;
  // Whether closing the window ends the application (it does unless something else,
  // such as a tray icon, keeps the application reachable).
  virtual void setQuitOnClose(bool quit) = 0;
  virtual void quitApplication() = 0;
};

// One entry of the tray icon's context menu.
struct TrayMenuItem {
  QString key;
  QString label;
};

// Hears of clicks on the tray icon and its menu.
class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayIconMouseDown() = 0;
  virtual void onTrayIconRightMouseDown() = 0;
  virtual void onTrayMenuItemClick(const QString& key) = 0;
};

// The application's icon in the system tray (the menu bar on macOS).
class TrayService {
 public:
  virtual ~TrayService() = default;
  // Puts the icon in place; fails when the desktop has no tray.
  virtual void setIcon(const QString& resourcePath) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setListener(TrayListener* listener) = 0;
  virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;
  virtual void popUpContextMenu() = 0;
};

// Starting the application when the user logs in.
class LaunchAtLoginService {
 public:
  virtual ~LaunchAtLoginService() = default;
  // Gets the service ready on this system.
  virtual QCoro::Task<> setUp() = 0;
  virtual QCoro::Task<bool> isEnabled() = 0;
  virtual QCoro::Task<> enable() = 0;
  virtual QCoro::Task<> disable() = 0;
};

// Opens a web address or a file with the system's default application.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Fails when the opener cannot be started; what the opened application makes of
  // the address is not looked at.
  virtual QCoro::Task<> open(QString url) = 0;

  // This operating system's opener.
  static UrlOpener& native();
  // The opener `openUrl` uses: the native one unless another was set.
  static UrlOpener& current();
  // Makes `opener` the current one (null: the native one); gives the one it replaces.
  static UrlOpener* setCurrent(UrlOpener* opener);
};

class QWidget;

// This operating system's services for the main window `window`.
struct NativeDesktopServices {
  std::unique_ptr<WindowService> window;
  std::unique_ptr<TrayService> tray;
  std::unique_ptr<LaunchAtLoginService> launchAtLogin;
};
NativeDesktopServices nativeDesktopServices(QWidget* window);
