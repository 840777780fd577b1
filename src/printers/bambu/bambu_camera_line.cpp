#include "printers/bambu/bambu_camera_line.h"

#include <algorithm>
#include <cmath>

#include "core/async.h"

QHash<QString, std::shared_ptr<CameraGate>>& BambuCameraLine::_tail() {
  static QHash<QString, std::shared_ptr<CameraGate>> tail;
  return tail;
}

QHash<QString, QString>& BambuCameraLine::_holder() {
  static QHash<QString, QString> holder;
  return holder;
}

QHash<QString, std::chrono::steady_clock::time_point>& BambuCameraLine::_lastRelease() {
  static QHash<QString, std::chrono::steady_clock::time_point> lastRelease;
  return lastRelease;
}

bool BambuCameraLine::isBusy(const QString& host) { return _tail().contains(host); }

BambuCameraLine::Turn BambuCameraLine::_queue(const QString& host) {
  Turn turn;
  turn.previous = _tail().value(host);
  turn.mine = CameraGate::create();
  _tail().insert(host, turn.mine);
  return turn;
}

void BambuCameraLine::_release(const QString& host, const std::shared_ptr<CameraGate>& gate) {
  gate->open();
  auto it = _tail().find(host);
  if (it != _tail().end() && it.value() == gate) _tail().erase(it);
}

QCoro::Task<> BambuCameraLine::_waitTurn(QString host, Turn turn, std::optional<std::chrono::milliseconds> maxWait) {
  if (turn.previous && !turn.previous->isOpen()) {
    const bool free = co_await turn.previous->wait(maxWait);
    if (!free) {
      // Hand our place on when the line frees up, so later holders keep their order.
      // The connection lives on the previous gate, so the chain of handed-on places
      // stays alive until the holder in front lets go.
      QObject::connect(turn.previous.get(), &CameraGate::completed, turn.previous.get(),
                       [host, mine = turn.mine] { _release(host, mine); });
      throw CameraLineBusy(_holder().value(host, QStringLiteral("another connection")));
    }
  }
  // Timers may fire a little early; the printer must get its full pause.
  while (true) {
    const auto last = _lastRelease().find(host);
    if (last == _lastRelease().end()) break;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - last.value());
    if (since >= cooldown) break;
    co_await sleepFor(cooldown - since);
  }
}

void BambuCameraLine::_begin(const QString& host, const QString& purpose) { _holder().insert(host, purpose); }

void BambuCameraLine::_end(const QString& host, const std::shared_ptr<CameraGate>& mine) {
  _holder().remove(host);
  _lastRelease().insert(host, std::chrono::steady_clock::now());
  _release(host, mine);
}

QHash<QString, Clock::TimePoint>& BambuCameraCaptureSemaphore::_lastSeen() {
  static QHash<QString, Clock::TimePoint> lastSeen;
  return lastSeen;
}

std::deque<std::shared_ptr<CameraGate>>& BambuCameraCaptureSemaphore::_waiters() {
  static std::deque<std::shared_ptr<CameraGate>> waiters;
  return waiters;
}

int BambuCameraCaptureSemaphore::limit() {
  const Clock::TimePoint cutoff = clock() - window;
  auto& seen = _lastSeen();
  for (auto it = seen.begin(); it != seen.end();) {
    it = it.value() < cutoff ? seen.erase(it) : std::next(it);
  }
  const int n = static_cast<int>(seen.size());
  return std::clamp((n + 4) / 5, 1, 8);
}

void BambuCameraCaptureSemaphore::forgetPrinters() { _lastSeen().clear(); }

QCoro::Task<> BambuCameraCaptureSemaphore::_acquire(QString key) {
  _lastSeen().insert(key, clock());
  if (_waiters().empty() && _active < limit()) {
    ++_active;
    co_return;
  }
  auto gate = CameraGate::create();
  _waiters().push_back(gate);
  co_await gate->wait();  // the releaser has counted us in _active
}

void BambuCameraCaptureSemaphore::_release() {
  --_active;
  auto& waiters = _waiters();
  while (!waiters.empty() && _active < limit()) {
    auto gate = waiters.front();
    waiters.pop_front();
    if (!gate->isOpen()) {
      ++_active;
      gate->open();
    }
  }
}
