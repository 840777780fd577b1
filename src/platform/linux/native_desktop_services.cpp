#include "platform/desktop_services.h"
#include "platform/linux/qt_tray_service.h"
#include "platform/linux/qt_window_service.h"
#include "platform/linux/xdg_autostart.h"

NativeDesktopServices nativeDesktopServices(QWidget* window) {
  NativeDesktopServices services;
  services.window = std::make_unique<QtWindowService>(window);
  services.tray = std::make_unique<QtTrayService>();
  services.launchAtLogin = std::make_unique<XdgAutostart>();
  return services;
}
