#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "platform/desktop_services.h"

struct QtWindowServiceTimings {
  // How long the window stays put away before what it holds is handed back.
  std::chrono::milliseconds putAwaySettle{2000};
};

// The window service over a Qt top-level widget. It tells its listener of a close and
// lets the close go on: the window then hides, and the application ends when it was
// asked to quit on close. A window put away (hidden, not minimised) gives back what
// only its drawing needs once it has stayed away a moment: the pixel buffer behind it
// (rebuilt and repainted whole when it shows again), and the pages of code the quiet
// program no longer runs.
class QtWindowService : public QObject, public WindowService {
  Q_OBJECT
 public:
  // `quit` defaults to leaving the application's event loop.
  using Timings = QtWindowServiceTimings;

  explicit QtWindowService(QWidget* window, std::function<void()> quit = {}, Timings timings = {});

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
  void _releasePutAwayWindow();

  QPointer<QWidget> _window;
  std::function<void()> _quit;
  WindowListener* _listener = nullptr;
  QTimer _putAway;
};
