#pragma once

#include <QObject>
#include <memory>

#include "platform/desktop_services.h"

class QMenu;
class QSystemTrayIcon;

// The tray service over QSystemTrayIcon. The desktop shows the context menu itself on
// a right click, so popping it up by hand does nothing here.
class QtTrayService : public QObject, public TrayService {
  Q_OBJECT
 public:
  QtTrayService();
  ~QtTrayService() override;

  void setIcon(const QString& resourcePath) override;
  void setToolTip(const QString& text) override;
  void setListener(TrayListener* listener) override { _listener = listener; }
  void setContextMenu(const QList<TrayMenuItem>& items) override;
  void popUpContextMenu() override {}

 private:
  void _requireIcon() const;

  std::unique_ptr<QMenu> _menu;
  QSystemTrayIcon* _icon = nullptr;
  TrayListener* _listener = nullptr;
};
