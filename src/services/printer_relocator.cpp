#include "services/printer_relocator.h"

#include <QTimer>

#include "services/bridge_manager_helpers.h"

void PrinterRelocator::startWatch(QObject* parent, std::chrono::milliseconds interval, std::function<void()> tick) {
  if (_watch) {
    _watch->stop();
    _watch->deleteLater();
    _watch = nullptr;
  }
  _watch = new QTimer(parent);
  _watch->setInterval(interval);
  QObject::connect(_watch, &QTimer::timeout, parent, std::move(tick));
  _watch->start();
}

std::optional<bool> PrinterRelocator::dueSearch(const QString& id, const QDateTime& now, const Rules& rules) {
  if (!_offlineSince.contains(id)) _offlineSince.insert(id, now);
  if (now < _offlineSince.value(id).addMSecs(rules.offlineGrace.count())) return std::nullopt;
  const auto last = _lastAttempt.constFind(id);
  if (last != _lastAttempt.cend() && now < last->addMSecs(rules.cooldown.count())) return std::nullopt;
  return !_sweptThisOutage.contains(id);
}

bool PrinterRelocator::begin(const QString& id, const QDateTime& now, bool fullSweep) {
  if (_running.contains(id)) return false;
  _running.insert(id);
  _lastAttempt.insert(id, now);
  if (fullSweep) _sweptThisOutage.insert(id);
  return true;
}

void PrinterRelocator::end(const QString& id) { _running.remove(id); }

void PrinterRelocator::markSwept(const QString& id) { _sweptThisOutage.insert(id); }

bool PrinterRelocator::forget(const QString& id) {
  _offlineSince.remove(id);
  _lastAttempt.remove(id);
  _sweptThisOutage.remove(id);
  return setStatus(id, std::nullopt);
}

std::optional<PrinterSearchStatus> PrinterRelocator::status(const QString& id) const {
  const auto it = _status.constFind(id);
  if (it == _status.constEnd()) return std::nullopt;
  return *it;
}

bool PrinterRelocator::setStatus(const QString& id, std::optional<PrinterSearchStatus> status) {
  if (this->status(id) == status) return false;
  if (status) {
    _status.insert(id, *status);
  } else {
    _status.remove(id);
  }
  return true;
}

SharedTask<QList<DiscoveredDevice>> PrinterRelocator::sharedSearch(
    const QString& key, const std::function<QCoro::Task<QList<DiscoveredDevice>>()>& start) {
  return manager_detail::joinInFlight(_shared, key, start);
}

QList<SharedTask<QList<DiscoveredDevice>>> PrinterRelocator::pendingSearches() const {
  QList<SharedTask<QList<DiscoveredDevice>>> pending;
  for (const auto& run : _shared) {
    if (!run.isFinished()) pending << run;
  }
  return pending;
}
