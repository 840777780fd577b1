#include "platform/linux/qt_tray_service.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "core/errors.h"

QtTrayService::QtTrayService() = default;

QtTrayService::~QtTrayService() {
  // The icon refers to the menu; it goes first.
  delete _icon;
}

void QtTrayService::setIcon(const QString& resourcePath) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    throw BridgeException(QStringLiteral("This desktop has no system tray"));
  }
  const QIcon icon(resourcePath);
  if (icon.isNull()) throw BridgeException(QStringLiteral("Tray icon not found: ") + resourcePath);
  if (!_icon) {
    _icon = new QSystemTrayIcon;
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (!_listener) return;
      if (reason == QSystemTrayIcon::Trigger) _listener->onTrayIconMouseDown();
      if (reason == QSystemTrayIcon::Context) _listener->onTrayIconRightMouseDown();
    });
  }
  _icon->setIcon(icon);
  _icon->show();
}

void QtTrayService::setToolTip(const QString& text) {
  _requireIcon();
  _icon->setToolTip(text);
}

void QtTrayService::setContextMenu(const QList<TrayMenuItem>& items) {
  _requireIcon();
  auto menu = std::make_unique<QMenu>();
  for (const TrayMenuItem& item : items) {
    QAction* action = menu->addAction(item.label);
    const QString key = item.key;
    connect(action, &QAction::triggered, this, [this, key] {
      if (_listener) _listener->onTrayMenuItemClick(key);
    });
  }
  _icon->setContextMenu(menu.get());
  _menu = std::move(menu);
}

void QtTrayService::_requireIcon() const {
  if (!_icon) throw BridgeException(QStringLiteral("The tray icon is not in place"));
}
