#include "platform/linux/epoll_event_dispatcher.h"

#include <errno.h>
#include <glib.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cstring>

// Readiness bits: epoll, poll and GLib share their values.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP);
static_assert(G_IO_IN == POLLIN && G_IO_OUT == POLLOUT && G_IO_PRI == POLLPRI && G_IO_ERR == POLLERR &&
              G_IO_HUP == POLLHUP && G_IO_NVAL == POLLNVAL);

namespace {

constexpr std::int64_t nsPerMs = 1000 * 1000;
constexpr std::int64_t nsPerSecond = 1000 * nsPerMs;
constexpr int readyBatch = 256;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * nsPerSecond + ts.tv_nsec;
}

// What each notifier type waits for, and which results wake it (as poll() reports).
constexpr std::uint32_t epollWanted[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr std::uint32_t epollWakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                         EPOLLPRI | EPOLLHUP | EPOLLERR};

const char* notifierTypeName(int type) {
  switch (type) {
    case QSocketNotifier::Read: return "Read";
    case QSocketNotifier::Write: return "Write";
    default: return "Exception";
  }
}

// A coarse timer's deadline moved by at most 5 % of its interval so that timers meet on
// shared boundaries of the second (whole, half, quarter, ... down to 25 ms) and wake
// the loop together: Qt's own rule, kept so every timer behaves as it always has.
std::int64_t coarseDeadline(std::int64_t deadline, std::int64_t interval, std::int64_t now) {
  const auto intervalMs = static_cast<std::uint32_t>(interval);
  std::int64_t seconds = deadline / nsPerSecond;
  auto msec = static_cast<std::uint32_t>((deadline % nsPerSecond) / nsPerMs);
  const std::uint32_t absMaxRounding = intervalMs / 20;

  if (intervalMs < 100 && intervalMs != 25 && intervalMs != 50 && intervalMs != 75) {
    if (intervalMs < 50) {
      // Even milliseconds, rounded towards multiples of 50 ms.
      const bool roundUp = (msec % 50) >= 25;
      msec >>= 1;
      msec |= static_cast<std::uint32_t>(roundUp);
      msec <<= 1;
    } else {
      // Multiples of 4 ms, rounded towards multiples of 100 ms.
      const bool roundUp = (msec % 100) >= 50;
      msec >>= 2;
      msec |= static_cast<std::uint32_t>(roundUp);
      msec <<= 2;
    }
  } else {
    const std::uint32_t min = msec > absMaxRounding ? msec - absMaxRounding : 0;
    const std::uint32_t max = std::min(1000u, msec + absMaxRounding);
    if (min == 0) {
      msec = 0;
    } else if (max == 1000) {
      msec = 1000;
    } else {
      std::uint32_t boundary = 25;
      bool decided = false;
      if (intervalMs % 500 == 0) {
        if (intervalMs >= 5000) {
          msec = msec >= 500 ? max : min;
          decided = true;
        } else {
          boundary = 500;
        }
      } else if (intervalMs % 50 == 0) {
        const std::uint32_t fifties = intervalMs / 50;
        if (fifties % 4 == 0) {
          boundary = 200;
        } else if (fifties % 2 == 0) {
          boundary = 100;
        } else if (fifties % 5 == 0) {
          boundary = 250;
        } else {
          boundary = 50;
        }
      }
      if (!decided) {
        const std::uint32_t base = msec / boundary * boundary;
        const std::uint32_t middle = base + boundary / 2;
        msec = msec < middle ? std::max(base, min) : std::min(base + boundary, max);
      }
    }
  }
  if (msec == 1000) {
    ++seconds;
    msec = 0;
  }
  std::int64_t result = seconds * nsPerSecond + static_cast<std::int64_t>(msec) * nsPerMs;
  if (result < now) result += interval * nsPerMs;
  return result;
}

}  // namespace

struct EpollEventDispatcher::Timer {
  int id = 0;
  qint64 interval = 0;  // milliseconds; whole seconds for a very coarse timer
  Qt::TimerType type = Qt::CoarseTimer;
  QObject* object = nullptr;
  std::int64_t deadline = 0;
  std::multimap<std::int64_t, Timer*>::iterator slot;
  // Set while its event is being delivered: points at the deliverer's own pointer to
  // it, which is cleared when the timer goes away meanwhile.
  Timer** activeRef = nullptr;
};

EpollEventDispatcher::EpollEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
  _epoll = epoll_create1(EPOLL_CLOEXEC);
  _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_epoll < 0 || _wakeFd < 0) qFatal("EpollEventDispatcher: cannot create the epoll set: %s", strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = _wakeFd;
  if (epoll_ctl(_epoll, EPOLL_CTL_ADD, _wakeFd, &event) != 0) {
    qFatal("EpollEventDispatcher: cannot watch the wake-up descriptor: %s", strerror(errno));
  }
  _glib = g_main_context_default();
  g_main_context_ref(_glib);
  _glibPoll.resize(8);
}

EpollEventDispatcher::~EpollEventDispatcher() {
  // The companion's GLib sources leave the context with it.
  _glibCompanion.storeRelease(nullptr);
  delete _companion.data();
  for (auto& [id, timer] : _timers) {
    if (timer->activeRef) *timer->activeRef = nullptr;
  }
  g_main_context_unref(_glib);
  close(_wakeFd);
  close(_epoll);
}

void EpollEventDispatcher::adoptCompanion(QAbstractEventDispatcher* companion) {
  if (!companion || companion == _companion) return;
  _glibCompanion.storeRelease(nullptr);
  delete _companion.data();
  companion->setParent(this);
  _companion = companion;
  _companionUsesGlib = companion->inherits("QEventDispatcherGlib");
  // Its sources (the display connection's among them) run only after a wake-up of its
  // own, so every wake-up goes through it from now on.
  if (_companionUsesGlib) _glibCompanion.storeRelease(companion);
  wakeUp();
}

// ---------------------------------------------------------------- the loop

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  _interrupted.storeRelaxed(0);
  emit awake();
  QCoreApplication::sendPostedEvents();

  const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
  const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
  const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) && !_interrupted.loadRelaxed();
  if (mayWait) emit aboutToBlock();
  if (_interrupted.loadRelaxed()) return false;

  int glibTimeoutMs = -1;
  const bool glibAcquired = _glibPrepare(glibTimeoutMs);

  std::int64_t waitNs = 0;
  if (mayWait && _unpollable.empty()) {
    std::int64_t timerNs = -1;
    waitNs = includeTimers && _timerWait(timerNs) ? timerNs : -1;
    if (glibTimeoutMs >= 0 && (waitNs < 0 || glibTimeoutMs * nsPerMs < waitNs)) waitNs = glibTimeoutMs * nsPerMs;
  }
  const int timeoutMs =
      waitNs < 0 ? -1 : static_cast<int>(std::min<std::int64_t>((waitNs + nsPerMs - 1) / nsPerMs, INT32_MAX));

  bool woken = false;
  _wait(timeoutMs, includeNotifiers, woken);

  int handled = woken ? 1 : 0;
  if (glibAcquired) {
    if (g_main_context_check(_glib, _glibMaxPriority, _glibPoll.data(), _glibPollCount)) {
      g_main_context_dispatch(_glib);
      ++handled;
    }
    g_main_context_release(_glib);
  }
  if (_companion && !_companionUsesGlib) {
    if (_companion->processEvents(flags & ~QEventLoop::WaitForMoreEvents)) ++handled;
  }
  if (includeNotifiers) handled += _activateSocketNotifiers();
  if (includeTimers) handled += _activateTimers();
  return handled > 0;
}

void EpollEventDispatcher::_wait(int timeoutMs, bool includeNotifiers, bool& woken) {
  if (includeNotifiers) {
    epoll_event ready[readyBatch];
    int count = epoll_wait(_epoll, ready, readyBatch, timeoutMs);
    if (count < 0) {
      if (errno != EINTR) qWarning("EpollEventDispatcher: epoll_wait failed: %s", strerror(errno));
      count = 0;
    }
    for (int i = 0; i < count; ++i) _takeReady(ready[i].data.fd, ready[i].events, true, woken);
    if (!_unpollable.empty()) {
      std::vector<pollfd> files;
      files.reserve(_unpollable.size());
      for (const int fd : _unpollable) {
        const auto found = _fds.find(fd);
        if (found != _fds.end()) files.push_back({fd, static_cast<short>(_wantedEvents(found->second)), 0});
      }
      if (poll(files.data(), files.size(), 0) > 0) {
        for (const pollfd& file : files) {
          if (file.revents) _takeReady(file.fd, static_cast<std::uint32_t>(file.revents), true, woken);
        }
      }
    }
    return;
  }
  // Socket notifiers left out: wait for a wake-up, GLib and the timers only, as Qt does.
  std::vector<pollfd> fds;
  fds.push_back({_wakeFd, POLLIN, 0});
  for (const auto& [fd, events] : _glibWatched) fds.push_back({fd, static_cast<short>(events), 0});
  if (poll(fds.data(), fds.size(), timeoutMs) > 0) {
    for (const pollfd& file : fds) {
      if (file.revents) _takeReady(file.fd, static_cast<std::uint32_t>(file.revents), false, woken);
    }
  }
}

void EpollEventDispatcher::_takeReady(int fd, std::uint32_t events, bool includeNotifiers, bool& woken) {
  if (fd == _wakeFd) {
    eventfd_t count = 0;
    while (read(_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    _wakeUps.storeRelease(0);
    woken = true;
    return;
  }
  const auto found = _fds.find(fd);
  if (found == _fds.end()) return;
  FdEntry& entry = found->second;
  if (entry.glib) {
    const std::uint32_t seen = events & (entry.glibEvents | POLLERR | POLLHUP | POLLNVAL);
    for (int i = 0; i < _glibPollCount; ++i) {
      GPollFD& poll = _glibPoll[static_cast<size_t>(i)];
      if (poll.fd == fd) poll.revents = static_cast<gushort>(seen & (poll.events | POLLERR | POLLHUP | POLLNVAL));
    }
  }
  if (!includeNotifiers) return;
  for (int type = 0; type < 3; ++type) {
    const auto bit = static_cast<std::uint8_t>(1u << type);
    if (!entry.notifiers[type] || !(events & epollWakes[type]) || (entry.pending & bit)) continue;
    entry.pending |= bit;
    _pendingNotifiers.emplace_back(fd, type);
  }
}

void EpollEventDispatcher::wakeUp() {
  if (QAbstractEventDispatcher* companion = _glibCompanion.loadAcquire()) {
    companion->wakeUp();
    return;
  }
  if (_wakeUps.testAndSetAcquire(0, 1)) {
    const eventfd_t one = 1;
    while (write(_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EpollEventDispatcher::interrupt() {
  _interrupted.storeRelaxed(1);
  wakeUp();
}

// ---------------------------------------------------------------- descriptors

std::uint32_t EpollEventDispatcher::_wantedEvents(const FdEntry& entry) const {
  std::uint32_t events = entry.glib ? entry.glibEvents : 0;
  for (int type = 0; type < 3; ++type) {
    if (entry.notifiers[type]) events |= epollWanted[type];
  }
  return events;
}

void EpollEventDispatcher::_updateFd(int fd, FdEntry& entry) {
  if (entry.unpollable) return;
  const std::uint32_t wanted = _wantedEvents(entry);
  if (entry.inEpoll && wanted == entry.registered) return;
  epoll_event event{};
  event.events = wanted;
  event.data.fd = fd;
  if (entry.inEpoll) {
    if (epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &event) == 0) {
      entry.registered = wanted;
      return;
    }
    entry.inEpoll = false;
    // Closed and opened again under the same number since it was added: the old
    // registration went with the old file, so the new one is added below.
    if (errno != ENOENT) {
      qWarning("EpollEventDispatcher: cannot watch descriptor %d: %s", fd, strerror(errno));
      return;
    }
  }
  if (epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ||
      (errno == EEXIST && epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &event) == 0)) {
    entry.inEpoll = true;
    entry.registered = wanted;
    return;
  }
  if (errno == EPERM) {
    entry.unpollable = true;
    _unpollable.push_back(fd);
    return;
  }
  qWarning("EpollEventDispatcher: cannot watch descriptor %d: %s", fd, strerror(errno));
}

void EpollEventDispatcher::_dropFdIfUnused(int fd) {
  const auto found = _fds.find(fd);
  if (found == _fds.end()) return;
  const FdEntry& entry = found->second;
  if (entry.notifiers[0] || entry.notifiers[1] || entry.notifiers[2] || entry.glib) return;
  // Already closed, the descriptor left the set by itself; the error says so.
  if (entry.inEpoll) epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
  if (entry.unpollable) _unpollable.erase(std::remove(_unpollable.begin(), _unpollable.end(), fd), _unpollable.end());
  _fds.erase(found);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = notifier->type();
  if (fd < 0 || type < 0 || type > 2) return;
  FdEntry& entry = _fds[fd];
  if (entry.notifiers[type] && entry.notifiers[type] != notifier) {
    qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %s", fd, notifierTypeName(type));
  }
  entry.notifiers[type] = notifier;
  entry.pending &= static_cast<std::uint8_t>(~(1u << type));
  _updateFd(fd, entry);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  const int type = notifier->type();
  const auto found = _fds.find(fd);
  if (found == _fds.end() || type < 0 || type > 2 || found->second.notifiers[type] != notifier) return;
  FdEntry& entry = found->second;
  entry.notifiers[type] = nullptr;
  entry.pending &= static_cast<std::uint8_t>(~(1u << type));
  _updateFd(fd, entry);
  _dropFdIfUnused(fd);
}

int EpollEventDispatcher::_activateSocketNotifiers() {
  int activated = 0;
  QEvent event(QEvent::SockAct);
  // Taken one by one from the shared queue: a handler may run a nested loop, which
  // goes on with the same queue.
  while (!_pendingNotifiers.empty()) {
    const auto [fd, type] = _pendingNotifiers.front();
    _pendingNotifiers.pop_front();
    const auto found = _fds.find(fd);
    if (found == _fds.end()) continue;
    FdEntry& entry = found->second;
    const auto bit = static_cast<std::uint8_t>(1u << type);
    QSocketNotifier* notifier = entry.notifiers[type];
    if (!(entry.pending & bit) || !notifier) continue;
    entry.pending &= static_cast<std::uint8_t>(~bit);
    // The entry may change or go while the event is handled; nothing of it is read after.
    QCoreApplication::sendEvent(notifier, &event);
    ++activated;
  }
  return activated;
}

// ---------------------------------------------------------------- GLib

bool EpollEventDispatcher::_glibPrepare(int& timeoutMs) {
  timeoutMs = -1;
  _glibPollCount = 0;
  if (!g_main_context_acquire(_glib)) {
    // Another thread iterates the default context: its descriptors are theirs to watch.
    _syncGlibFds(nullptr, 0);
    return false;
  }
  const bool ready = g_main_context_prepare(_glib, &_glibMaxPriority);
  int count = 0;
  while (true) {
    count = g_main_context_query(_glib, _glibMaxPriority, &timeoutMs, _glibPoll.data(),
                                 static_cast<gint>(_glibPoll.size()));
    if (count <= static_cast<int>(_glibPoll.size())) break;
    _glibPoll.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i) _glibPoll[static_cast<size_t>(i)].revents = 0;
  _glibPollCount = count;
  _syncGlibFds(_glibPoll.data(), count);
  if (ready) timeoutMs = 0;
  return true;
}

void EpollEventDispatcher::_syncGlibFds(const GPollFD* fds, int count) {
  // Mostly the same few descriptors as the last time: then nothing changes.
  std::vector<std::pair<int, std::uint32_t>> now;
  now.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    auto same = std::find_if(now.begin(), now.end(), [&](const auto& e) { return e.first == fds[i].fd; });
    if (same != now.end()) {
      same->second |= fds[i].events;
    } else {
      now.emplace_back(fds[i].fd, fds[i].events);
    }
  }
  if (now == _glibWatched) return;
  for (const auto& [fd, events] : _glibWatched) {
    const auto found = _fds.find(fd);
    if (found == _fds.end()) continue;
    found->second.glib = false;
    found->second.glibEvents = 0;
  }
  for (const auto& [fd, events] : now) {
    FdEntry& entry = _fds[fd];
    entry.glib = true;
    entry.glibEvents = events;
  }
  for (const auto& [fd, events] : _glibWatched) {
    const auto found = _fds.find(fd);
    if (found == _fds.end()) continue;
    _updateFd(fd, found->second);
    _dropFdIfUnused(fd);
  }
  for (const auto& [fd, events] : now) _updateFd(fd, _fds[fd]);
  _glibWatched = std::move(now);
}

// ---------------------------------------------------------------- timers

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
  if (timerId <= 0 || interval < 0 || !object) {
    qWarning("EpollEventDispatcher::registerTimer: invalid arguments");
    return;
  }
  if (_timers.count(timerId)) unregisterTimer(timerId);
  auto owned = std::make_unique<Timer>();
  Timer* timer = owned.get();
  timer->id = timerId;
  timer->interval = interval;
  timer->type = timerType;
  timer->object = object;
  const std::int64_t now = monotonicNs();
  const std::int64_t expected = now + interval * nsPerMs;
  bool veryCoarse = timerType == Qt::VeryCoarseTimer;
  if (timerType == Qt::PreciseTimer) {
    timer->deadline = expected;
  } else if (timerType == Qt::CoarseTimer) {
    // Below 20 ms, 5 % is less than a millisecond; above 20 s, more than a second.
    if (interval >= 20000) {
      veryCoarse = true;
    } else if (interval <= 20) {
      timer->type = Qt::PreciseTimer;
      timer->deadline = expected;
    } else {
      timer->deadline = coarseDeadline(expected, interval, now);
    }
  }
  if (veryCoarse) {
    timer->type = Qt::VeryCoarseTimer;
    timer->interval = ((interval / 500) + 1) >> 1;  // whole seconds, rounded
    std::int64_t seconds = now / nsPerSecond + timer->interval;
    if (now % nsPerSecond > 500 * nsPerMs) ++seconds;
    timer->deadline = seconds * nsPerSecond;
  }
  _timers.emplace(timerId, std::move(owned));
  _timersOfObject[object].push_back(timerId);
  _queueTimer(timer);
}

void EpollEventDispatcher::_queueTimer(Timer* timer) { timer->slot = _timerQueue.emplace(timer->deadline, timer); }

void EpollEventDispatcher::_nextTimeout(Timer* timer, std::int64_t now) {
  if (timer->type == Qt::VeryCoarseTimer) {
    std::int64_t seconds = timer->deadline / nsPerSecond + timer->interval;
    if (seconds <= now / nsPerSecond) seconds = now / nsPerSecond + timer->interval;
    timer->deadline = seconds * nsPerSecond;
    return;
  }
  timer->deadline += timer->interval * nsPerMs;
  if (timer->deadline < now) timer->deadline = now + timer->interval * nsPerMs;
  if (timer->type == Qt::CoarseTimer) timer->deadline = coarseDeadline(timer->deadline, timer->interval, now);
}

void EpollEventDispatcher::_dropTimer(Timer* timer) {
  _timerQueue.erase(timer->slot);
  if (_firstTimer == timer) _firstTimer = nullptr;
  if (timer->activeRef) *timer->activeRef = nullptr;
  const auto owner = _timersOfObject.find(timer->object);
  if (owner != _timersOfObject.end()) {
    std::vector<int>& ids = owner->second;
    ids.erase(std::remove(ids.begin(), ids.end(), timer->id), ids.end());
    if (ids.empty()) _timersOfObject.erase(owner);
  }
  _timers.erase(timer->id);
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
  const auto found = _timers.find(timerId);
  if (found == _timers.end()) return false;
  _dropTimer(found->second.get());
  return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
  const auto owner = _timersOfObject.find(object);
  if (owner == _timersOfObject.end()) return false;
  const std::vector<int> ids = owner->second;
  for (const int id : ids) unregisterTimer(id);
  return true;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> list;
  const auto owner = _timersOfObject.find(object);
  if (owner == _timersOfObject.end()) return list;
  for (const int id : owner->second) {
    const Timer& timer = *_timers.at(id);
    const qint64 interval = timer.type == Qt::VeryCoarseTimer ? timer.interval * 1000 : timer.interval;
    list.append(TimerInfo(timer.id, static_cast<int>(interval), timer.type));
  }
  return list;
}

int EpollEventDispatcher::remainingTime(int timerId) {
  const auto found = _timers.find(timerId);
  if (found == _timers.end()) return -1;
  const std::int64_t left = found->second->deadline - monotonicNs();
  if (left <= 0) return 0;
  return static_cast<int>((left + nsPerMs - 1) / nsPerMs);
}

bool EpollEventDispatcher::_timerWait(std::int64_t& waitNs) {
  // The first timer that is not being delivered right now (its handler may be running
  // a nested loop, which must not fire it again).
  for (const auto& [deadline, timer] : _timerQueue) {
    if (timer->activeRef) continue;
    waitNs = std::max<std::int64_t>(0, deadline - monotonicNs());
    return true;
  }
  return false;
}

int EpollEventDispatcher::_activateTimers() {
  if (_timerQueue.empty()) return 0;
  const std::int64_t now = monotonicNs();
  int due = 0;
  for (auto it = _timerQueue.begin(); it != _timerQueue.end() && it->first <= now; ++it) ++due;

  int activated = 0;
  _firstTimer = nullptr;
  while (due-- > 0 && !_timerQueue.empty()) {
    Timer* timer = _timerQueue.begin()->second;
    if (now < timer->deadline) break;
    // A timer that comes round again in this pass (an interval of zero) waits for the
    // next one; so does everything after it.
    if (!_firstTimer) {
      _firstTimer = timer;
    } else if (_firstTimer == timer) {
      break;
    } else if (timer->interval <= _firstTimer->interval) {
      _firstTimer = timer;
    }
    _timerQueue.erase(timer->slot);
    _nextTimeout(timer, now);
    _queueTimer(timer);
    if (timer->interval > 0) ++activated;
    if (timer->activeRef) continue;
    // The timer may go (killTimer, its object deleted) while its event is handled.
    timer->activeRef = &timer;
    QTimerEvent event(timer->id);
    QCoreApplication::sendEvent(timer->object, &event);
    if (timer) timer->activeRef = nullptr;
  }
  _firstTimer = nullptr;
  return activated;
}
