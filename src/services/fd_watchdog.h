#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/change_notifier.h"
#include "core/clock.h"
#include "core/models.h"
#include "platform/app_relauncher.h"
#include "platform/fd_limits.h"
#include "platform/open_descriptors.h"

// A census of this process's open descriptors ("IPv4 38, REG 21, ... · top: peer ×12"),
// or none when it cannot be taken. Tries lsof first and falls back on the system's own
// listing when lsof cannot be started.
QCoro::Task<std::optional<QString>> describeOpenDescriptors(
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts a new instance of the application and ends this one; false when no new instance
// can be scheduled.
bool relaunchCurrentApp();

struct FdWatchdogTimings {
  std::chrono::milliseconds checkInterval = std::chrono::seconds(60);
  std::chrono::milliseconds warningRepeat = std::chrono::minutes(30);
  std::chrono::milliseconds relaunchAfter = std::chrono::seconds(120);
  std::chrono::milliseconds censusLimit = std::chrono::seconds(10);
};

// The open-file watchdog's view of the system; tests swap any of them.
struct FdWatchdogEnvironment {
  FdLimitOs* os = &FdLimitOs::native();
  const Clock* clock = &Clock::system();
  std::function<QCoro::Task<std::optional<QString>>(std::chrono::milliseconds)> describe =
      [](std::chrono::milliseconds limit) { return describeOpenDescriptors(limit); };
  AppRelauncher* relauncher = &AppRelauncher::native();
};

// Keeps the bridge from dying of descriptor exhaustion: compares the open descriptors
// with the soft limit once a minute, publishes the pressure, warns with a census when it
// rises, restarts every session once per critical episode and relaunches the application
// when that did not help.
class FdWatchdog : public ChangeNotifier {
  Q_OBJECT
 public:
  using Timings = FdWatchdogTimings;
  using Environment = FdWatchdogEnvironment;

  using RestartAll = std::function<QCoro::Task<>()>;
  using ActivePrint = std::function<bool()>;

  static constexpr double warningRatio = 0.7;
  static constexpr double criticalRatio = 0.9;
  static constexpr double nearlyExhaustedRatio = 0.97;

  FdWatchdog(RestartAll restartAll, ActivePrint activePrint, Timings timings = {},
             Environment environment = {}, QObject* parent = nullptr);

  std::optional<qint64> open() const { return _open; }
  std::optional<qint64> limit() const { return _limit; }
  FdPressure pressure() const { return _pressure; }
  std::optional<QString> breakdown() const { return _breakdown; }
  const Timings& timings() const { return _timings; }

  // Checks at once and then every minute; a second call does nothing.
  void start();
  // One check; returns at once while another is running.
  QCoro::Task<> check();

  // The census text of lsof-style entries: the six most frequent types and, when any
  // internet socket has a remote end, the three most frequent peers.
  static std::optional<QString> _formatBreakdown(const std::vector<DescriptorUse>& uses);
  // Entries of an "lsof -n -P -p <pid>" listing (headings in the first line).
  static std::vector<DescriptorUse> _parseLsof(const QString& output);

 private:
  QCoro::Task<> _check();

  RestartAll _restartAll;
  ActivePrint _activePrint;
  Timings _timings;
  Environment _env;

  std::optional<qint64> _open;
  std::optional<qint64> _limit;
  FdPressure _pressure = FdPressure::unknown;
  std::optional<QString> _breakdown;
  QTimer* _timer = nullptr;
  bool _checking = false;
  std::optional<Clock::TimePoint> _lastWarning;
  std::optional<Clock::TimePoint> _restartedAt;
  bool _waitingLogged = false;
};
