#pragma once

#include <QStringList>
#include <optional>

#include "core/errors.h"
#include "platform/desktop_services.h"

// Desktop services that record what they are asked and hold their state in public
// fields. Each can be told to fail.

class FakeWindowService : public WindowService {
 public:
  QStringList calls;  // in order: "prepare", "show", "hide", "focus", "quit"
  std::optional<WindowOptions> prepared;
  WindowListener* listener = nullptr;
  bool visible = false;
  std::optional<bool> quitOnClose;
  bool failInitialize = false;

  QCoro::Task<> ensureInitialized() override {
    if (failInitialize) throw BridgeException(QStringLiteral("window service not ready"));
    co_return;
  }
  void prepare(const WindowOptions& options) override {
    calls << QStringLiteral("prepare");
    prepared = options;
  }
  void setListener(WindowListener* l) override { listener = l; }
  void show() override {
    calls << QStringLiteral("show");
    visible = true;
  }
  void hide() override {
    calls << QStringLiteral("hide");
    visible = false;
  }
  void focus() override { calls << QStringLiteral("focus"); }
  bool isVisible() const override { return visible; }
  void setQuitOnClose(bool quit) override { quitOnClose = quit; }
  void quitApplication() override { calls << QStringLiteral("quit"); }
};

class FakeTrayService : public TrayService {
 public:
  bool available = true;
  QString icon;
  QString toolTip;
  TrayListener* listener = nullptr;
  QList<TrayMenuItem> menu;
  int popUps = 0;

  void setIcon(const QString& path) override {
    if (!available) throw BridgeException(QStringLiteral("This desktop has no system tray"));
    icon = path;
  }
  void setToolTip(const QString& text) override { toolTip = text; }
  void setListener(TrayListener* l) override { listener = l; }
  void setContextMenu(const QList<TrayMenuItem>& items) override { menu = items; }
  void popUpContextMenu() override { ++popUps; }
};

class FakeLaunchAtLogin : public LaunchAtLoginService {
 public:
  bool enabled = false;
  QStringList calls;  // "setUp", "isEnabled", "enable", "disable"
  std::optional<QString> failure;  // every call but setUp fails with it

  QCoro::Task<> setUp() override {
    calls << QStringLiteral("setUp");
    co_return;
  }
  QCoro::Task<bool> isEnabled() override {
    calls << QStringLiteral("isEnabled");
    if (failure) throw BridgeException(*failure);
    co_return enabled;
  }
  QCoro::Task<> enable() override {
    calls << QStringLiteral("enable");
    if (failure) throw BridgeException(*failure);
    enabled = true;
    co_return;
  }
  QCoro::Task<> disable() override {
    calls << QStringLiteral("disable");
    if (failure) throw BridgeException(*failure);
    enabled = false;
    co_return;
  }
};

// Records the addresses it is asked to open instead of opening them; made the current
// opener while it lives.
class FakeUrlOpener : public UrlOpener {
 public:
  FakeUrlOpener() : _previous(UrlOpener::setCurrent(this)) {}
  ~FakeUrlOpener() override { UrlOpener::setCurrent(_previous); }

  QStringList opened;
  std::optional<QString> failure;

  QCoro::Task<> open(QString url) override {
    opened << url;
    if (failure) throw BridgeException(*failure);
    co_return;
  }

 private:
  UrlOpener* _previous;
};

// The three services an agent needs.
struct FakeDesktopServices {
  FakeWindowService window;
  FakeTrayService tray;
  FakeLaunchAtLogin launchAtLogin;
};
