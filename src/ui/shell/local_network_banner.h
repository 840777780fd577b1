#pragma once

#include <QWidget>

class BridgeManagerApi;
class QPushButton;

// Tells the user the system refuses the bridge access to the local network, with a
// button to the system's privacy settings. Shown only while the manager reports it
// (no printer on the LAN and at least one refused); follows its notifications.
class LocalNetworkBanner : public QWidget {
  Q_OBJECT
 public:
  static inline const QString settingsAddress =
      QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork");

  explicit LocalNetworkBanner(BridgeManagerApi* manager, QWidget* parent = nullptr);

  void refresh();

 private:
  BridgeManagerApi* _manager;
  QPushButton* _openSettings = nullptr;
};
