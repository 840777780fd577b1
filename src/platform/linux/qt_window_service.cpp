#include "platform/linux/qt_window_service.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include "core/errors.h"
#include "platform/freed_memory_return.h"

QtWindowService::QtWindowService(QWidget* window, std::function<void()> quit, Timings timings)
    : _window(window), _quit(std::move(quit)) {
  if (!_quit) _quit = [] { QCoreApplication::quit(); };
  if (_window) _window->installEventFilter(this);
  _putAway.setSingleShot(true);
  _putAway.setInterval(timings.putAwaySettle);
  QObject::connect(&_putAway, &QTimer::timeout, this, &QtWindowService::_releasePutAwayWindow);
}

QCoro::Task<> QtWindowService::ensureInitialized() {
  if (!_window) throw BridgeException(QStringLiteral("The main window is gone"));
  co_return;
}

void QtWindowService::prepare(const WindowOptions& options) {
  if (!_window) throw BridgeException(QStringLiteral("The main window is gone"));
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect();
  // A display smaller than the window gets a window that fits, yet never one below
  // the minimum size.
  QSize size = options.size;
  if (area.isValid()) size = size.boundedTo(area.size()).expandedTo(options.minimumSize);
  _window->resize(size);
  if (area.isValid()) {
    QRect frame(QPoint(), size);
    frame.moveCenter(area.center());
    _window->move(frame.topLeft());
  }
  _window->setMinimumSize(options.minimumSize);
  _window->setWindowTitle(options.title);
}

void QtWindowService::show() {
  if (!_window) return;
  _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
  _window->show();
}

void QtWindowService::hide() {
  if (_window) _window->hide();
}

void QtWindowService::focus() {
  if (!_window) return;
  _window->raise();
  _window->activateWindow();
}

bool QtWindowService::isVisible() const { return _window && _window->isVisible() && !_window->isMinimized(); }

void QtWindowService::setQuitOnClose(bool quit) { QGuiApplication::setQuitOnLastWindowClosed(quit); }

void QtWindowService::quitApplication() { _quit(); }

bool QtWindowService::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window) {
    if (event->type() == QEvent::Close && _listener) _listener->onWindowClose();
    if (event->type() == QEvent::Hide) _putAway.start();
    if (event->type() == QEvent::Show) _putAway.stop();
  }
  return QObject::eventFilter(watched, event);
}

void QtWindowService::_releasePutAwayWindow() {
  if (!_window || _window->isVisible()) return;
  // The repaint manager sizes the buffer to the window again, and paints it whole,
  // before the window is next on screen.
  if (QBackingStore* store = _window->backingStore(); store && store->size() != QSize(1, 1)) {
    store->resize(QSize(1, 1));
  }
  FreedMemoryReturn::returnIdlePages();
}
