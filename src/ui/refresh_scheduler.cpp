#include "ui/refresh_scheduler.h"

#include "core/change_notifier.h"

RefreshScheduler::RefreshScheduler(QObject* owner, std::function<void()> refresh)
    : QObject(owner), _refresh(std::move(refresh)) {}

void RefreshScheduler::request() {
  if (_pending) return;
  _pending = true;
  // Queued on this object, so the call is dropped with it.
  QMetaObject::invokeMethod(this, &RefreshScheduler::_run, Qt::QueuedConnection);
}

void RefreshScheduler::listenTo(ChangeNotifier* notifier) {
  if (notifier) connect(notifier, &ChangeNotifier::changed, this, &RefreshScheduler::request);
}

void RefreshScheduler::_run() {
  _pending = false;
  if (_refresh) _refresh();
}
