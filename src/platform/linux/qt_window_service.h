#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/desktop_services.h"

// The window service over a Qt top-level widget. It tells its listener of a close and
// lets the close go on: the window then hides, and the application ends when it was
// asked to quit on close.
class QtWindowService : public QObject, public WindowService {
  Q_OBJECT
 public:
  // `quit` defaults to leaving the application's event loop.
  explicit QtWindowService(QWidget* window, std::function<void()> quit = {});

  QCoro::Task<> ensureInitialized() override;
  void prepare(const WindowOptions& options) override;
  void setListener(WindowListener* listener) override { _listener = listener; }
  void show() override;
  void hide() override;
  void focus() override;
  bool isVisible() const override;
  void setQuitOnClose(bool quit) override;
  void quitApplication() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> _window;
  std::function<void()> _quit;
  WindowListener* _listener = nullptr;
};
