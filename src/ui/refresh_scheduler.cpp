#include "ui/refresh_scheduler.h"

#include <algorithm>

#include "core/change_notifier.h"
#include "services/bridge_manager_api.h"

namespace {
// Up to this many printers every report redraws at the next turn.
constexpr qsizetype fewPrinters = 20;
}  // namespace

RefreshScheduler::RefreshScheduler(QObject* owner, std::function<void()> refresh)
    : QObject(owner), _refresh(std::move(refresh)) {
  _later.setSingleShot(true);
  connect(&_later, &QTimer::timeout, this, &RefreshScheduler::_run);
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
  _pending = false;
  _lastRun.start();
  if (_refresh) _refresh();
}
