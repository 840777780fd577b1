#include "ui/refresh_scheduler.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>

#include "core/change_notifier.h"
#include "services/bridge_manager_api.h"

namespace {
// Up to this many printers every report redraws at the next turn.
constexpr qsizetype fewPrinters = 20;
}  // namespace

RefreshScheduler::RefreshScheduler(QObject* owner, std::function<void()> refresh)
    : QObject(owner), _refresh(std::move(refresh)), _view(qobject_cast<QWidget*>(owner)) {
  _later.setSingleShot(true);
  connect(&_later, &QTimer::timeout, this, &RefreshScheduler::_run);
}

bool RefreshScheduler::_putAway() const {
  if (!_view) return false;
  const QWidget* window = _view->window();
  // Shown or hidden on purpose at least once; a window never shown has neither.
  return !window->isVisible() && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

bool RefreshScheduler::eventFilter(QObject* watched, QEvent* event) {
  // Up to date before the window's first paint.
  if (watched == _hiddenWindow && event->type() == QEvent::Show && _pending && !_later.isActive()) _run();
  return false;
}

void RefreshScheduler::request() {
  if (_pending) return;
  _pending = true;
  std::chrono::milliseconds gap = _minimumGap;
  if (_printers) {
    const qsizetype count = _printers->printerCount();
    gap = std::max(gap, std::chrono::milliseconds(count > fewPrinters ? count : 0));
  }
  const qint64 wait = gap.count() > 0 && _lastRun.isValid() ? gap.count() - _lastRun.elapsed() : 0;
  if (wait > 0) {
    _later.start(std::chrono::milliseconds(wait));
    return;
  }
  // Queued on this object, so the call is dropped with it.
  QMetaObject::invokeMethod(this, &RefreshScheduler::_run, Qt::QueuedConnection);
}

void RefreshScheduler::listenTo(ChangeNotifier* notifier) {
  if (notifier) connect(notifier, &ChangeNotifier::changed, this, &RefreshScheduler::request);
}

void RefreshScheduler::listenToPrinters(BridgeManagerApi* manager) {
  _printers = manager;
  listenTo(manager);
}

void RefreshScheduler::_run() {
  if (!_pending) return;
  if (_putAway()) {
    QWidget* window = _view->window();
    if (_hiddenWindow != window) {
      if (_hiddenWindow) _hiddenWindow->removeEventFilter(this);
      _hiddenWindow = window;
      window->installEventFilter(this);
    }
    return;
  }
  _pending = false;
  _lastRun.start();
  if (_refresh) _refresh();
}
