#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct _GMainContext;
struct _GPollFD;

// An event dispatcher over one epoll set: a wake-up costs in proportion to what became
// ready, not to every descriptor the process watches. Timers keep Qt's meaning
// (precise, coarse within 5 % rounded to shared boundaries, very coarse in whole
// seconds; a timer does not fire again while its own handler still runs) in an ordered
// queue instead of a list scanned on every start. GLib's default main context is driven
// from the same wait, so GLib sources (the secret store's replies, the platform
// plugin's window-system and display sources) run as they do under Qt's GLib
// dispatcher. Belongs to one thread; only `wakeUp` and `interrupt` may be called from
// others.
class EpollEventDispatcher final : public QAbstractEventDispatcher {
  Q_OBJECT
 public:
  explicit EpollEventDispatcher(QObject* parent = nullptr);
  ~EpollEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;

  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;

  void wakeUp() override;
  void interrupt() override;

  // Keeps a dispatcher of the platform plugin alive beside this one: its GLib sources
  // (window-system events, the display connection) then run from this dispatcher's
  // GLib iteration; one without GLib is run once, without waiting, per wake-up.
  void adoptCompanion(QAbstractEventDispatcher* companion);

  // Descriptors and timers registered now (for tests and diagnostics).
  int watchedDescriptorCount() const { return static_cast<int>(_fds.size()); }
  int timerCount() const { return static_cast<int>(_timers.size()); }

 private:
  struct Timer;
  struct FdEntry {
    QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
    std::uint32_t glibEvents = 0;  // what GLib polls on this descriptor, when `glib`
    std::uint32_t registered = 0;  // the mask epoll has, when `inEpoll`
    std::uint8_t pending = 0;      // notifier types found ready and not yet activated
    bool glib = false;
    bool inEpoll = false;
    bool unpollable = false;  // epoll refuses it (a plain file): ready at all times, as poll() says
  };

  void _updateFd(int fd, FdEntry& entry);
  void _dropFdIfUnused(int fd);
  std::uint32_t _wantedEvents(const FdEntry& entry) const;

  // GLib: acquires the default context and learns what it polls and how long it may
  // sleep; false when another thread owns the context.
  bool _glibPrepare(int& timeoutMs);
  void _syncGlibFds(const _GPollFD* fds, int count);
  // One wait: epoll (or, without notifiers, only the wake-up and GLib descriptors).
  void _wait(int timeoutMs, bool includeNotifiers, bool& woken);
  void _takeReady(int fd, std::uint32_t events, bool includeNotifiers, bool& woken);

  int _activateSocketNotifiers();
  int _activateTimers();
  // Time until the first timer that may fire; false when none may.
  bool _timerWait(std::int64_t& waitNs);
  void _queueTimer(Timer* timer);
  void _nextTimeout(Timer* timer, std::int64_t now);
  void _dropTimer(Timer* timer);

  int _epoll = -1;
  int _wakeFd = -1;
  QAtomicInt _wakeUps{0};
  QAtomicInt _interrupted{0};

  std::unordered_map<int, FdEntry> _fds;
  // Ready notifiers in the order found, as (descriptor, type); an entry whose pending
  // bit was cleared meanwhile (unregistered) is skipped.
  std::deque<std::pair<int, int>> _pendingNotifiers;
  std::vector<int> _unpollable;

  std::unordered_map<int, std::unique_ptr<Timer>> _timers;
  std::multimap<std::int64_t, Timer*> _timerQueue;  // by deadline; equal deadlines keep their order
  std::unordered_map<QObject*, std::vector<int>> _timersOfObject;
  Timer* _firstTimer = nullptr;  // of the activation pass running now

  _GMainContext* _glib = nullptr;
  int _glibMaxPriority = 0;
  int _glibPollCount = 0;
  std::vector<_GPollFD> _glibPoll;
  std::vector<std::pair<int, std::uint32_t>> _glibWatched;  // what `_fds` holds for GLib
  QPointer<QAbstractEventDispatcher> _companion;
  bool _companionUsesGlib = false;
  // The GLib companion, for wake-ups from any thread: its sources learn of a wake-up
  // through its own `wakeUp`, and GLib's wake-up descriptor is in our set.
  QAtomicPointer<QAbstractEventDispatcher> _glibCompanion;
};
