#include "services/fd_watchdog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/logger.h"

namespace {

struct Tally {
  QString key;
  int count = 0;
};

void countInto(std::vector<Tally>& tallies, const QString& key) {
  for (Tally& t : tallies) {
    if (t.key == key) {
      ++t.count;
      return;
    }
  }
  tallies.push_back(Tally{key, 1});
}

// Highest counts first; equal counts keep the order in which they were first met.
QStringList top(std::vector<Tally> tallies, size_t n, const QString& separator) {
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const Tally& a, const Tally& b) { return a.count > b.count; });
  QStringList out;
  for (size_t i = 0; i < tallies.size() && i < n; ++i) {
    out << tallies[i].key + separator + QString::number(tallies[i].count);
  }
  return out;
}

// The system's own listing, for when lsof cannot run.
std::optional<QString> describeOwnListing() {
  const auto own = OpenDescriptors::listOwn();
  return own ? FdWatchdog::_formatBreakdown(*own) : std::nullopt;
}

QCoro::Task<std::optional<QString>> describeWithLsof(std::chrono::milliseconds limit) {
  const QString program = OpenDescriptors::lsofProgram();
  if (!QFileInfo(program).isExecutable()) co_return describeOwnListing();
  QProcess process;
  process.setProgram(program);
  process.setArguments({QStringLiteral("-n"), QStringLiteral("-P"), QStringLiteral("-p"),
                        QString::number(QCoreApplication::applicationPid())});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer elapsed;
  elapsed.start();
  process.start(QIODevice::ReadOnly);
  if (process.state() == QProcess::Starting) {
    SignalWait started(limit);
    started.on(&process, &QProcess::started).on(&process, &QProcess::errorOccurred);
    co_await started;
  }
  if (process.state() != QProcess::Running) {
    // Out of descriptors or no lsof after all: the system's own listing may still work.
    co_return describeOwnListing();
  }
  const auto left = std::max<std::chrono::milliseconds>(limit - std::chrono::milliseconds(elapsed.elapsed()),
                                                         std::chrono::milliseconds(1));
  SignalWait finished(left);
  finished.on(&process, &QProcess::finished);
  if (process.state() != QProcess::NotRunning && !co_await finished) {
    process.kill();
    process.waitForFinished(1000);
    co_return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) co_return std::nullopt;
  co_return FdWatchdog::_formatBreakdown(
      FdWatchdog::_parseLsof(QString::fromUtf8(process.readAllStandardOutput())));
}

}  // namespace

QCoro::Task<std::optional<QString>> describeOpenDescriptors(std::chrono::milliseconds limit) {
  try {
    co_return co_await describeWithLsof(limit);
  } catch (...) {
    co_return std::nullopt;
  }
}

bool relaunchCurrentApp() { return AppRelauncher::native().relaunch(); }

std::vector<DescriptorUse> FdWatchdog::_parseLsof(const QString& output) {
  std::vector<DescriptorUse> uses;
  const QStringList lines = output.split(QLatin1Char('\n'));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
    if (fields.size() < 5) continue;
    DescriptorUse use{fields[4], {}};
    const qsizetype arrow = line.indexOf(QStringLiteral("->"));
    if (arrow >= 0 && use.type.startsWith(QLatin1String("IPv"))) use.peer = line.mid(arrow + 2).trimmed();
    uses.push_back(use);
  }
  return uses;
}

std::optional<QString> FdWatchdog::_formatBreakdown(const std::vector<DescriptorUse>& uses) {
  std::vector<Tally> types;
  std::vector<Tally> peers;
  for (const DescriptorUse& use : uses) {
    countInto(types, use.type);
    if (!use.peer.isEmpty()) countInto(peers, use.peer);
  }
  if (types.empty()) return std::nullopt;
  QString text = top(types, 6, QStringLiteral(" ")).join(QStringLiteral(", "));
  if (!peers.empty()) {
    text += QStringLiteral(" · top: ") + top(peers, 3, QStringLiteral(" ×")).join(QStringLiteral(", "));
  }
  return text;
}

FdWatchdog::FdWatchdog(RestartAll restartAll, ActivePrint activePrint, Timings timings,
                       Environment environment, QObject* parent)
    : ChangeNotifier(parent),
      _restartAll(std::move(restartAll)),
      _activePrint(std::move(activePrint)),
      _timings(timings),
      _env(std::move(environment)) {}

void FdWatchdog::start() {
  if (_timer) return;
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, [this] { runDetached(check()); });
  runDetached(check());
  _timer->start(_timings.checkInterval);
}

QCoro::Task<> FdWatchdog::check() {
  if (_checking) co_return;
  _checking = true;
  QPointer<FdWatchdog> self(this);
  try {
    co_await _check();
  } catch (const OwnerGone&) {
    co_return;
  } catch (...) {
    if (!self) co_return;
    appLog().error(QStringLiteral("Open-file watchdog check failed: ") +
                   describeException(std::current_exception()));
  }
  if (self) _checking = false;
}

QCoro::Task<> FdWatchdog::_check() {
  const auto count = FdLimits::openCount(*_env.os);
  const auto limit = FdLimits::softLimit(*_env.os);
  if (!count || !limit || *limit <= 0) co_return;

  const double ratio = static_cast<double>(*count) / static_cast<double>(*limit);
  const FdPressure next = ratio >= criticalRatio  ? FdPressure::critical
                          : ratio >= warningRatio ? FdPressure::warning
                                                  : FdPressure::ok;
  const FdPressure previous = _pressure;
  const bool changed = next != _pressure || count != _open || limit != _limit;
  _pressure = next;
  _open = count;
  _limit = limit;
  QPointer<FdWatchdog> self(this);
  if (changed) {
    notifyListeners();
    ensureAlive(self);
  }

  const QString figures = QString::number(*count) + QStringLiteral(" of ") + QString::number(*limit);
  if (next == FdPressure::ok) {
    if (previous == FdPressure::warning || previous == FdPressure::critical) {
      appLog().info(QStringLiteral("Open files back to normal: ") + figures);
    }
    _restartedAt.reset();
    _waitingLogged = false;
    co_return;
  }

  const auto warnedAt = _env.clock->now();
  if (next != previous || !_lastWarning || warnedAt - *_lastWarning >= _timings.warningRepeat) {
    _lastWarning = warnedAt;
    const auto census = co_await _env.describe(_timings.censusLimit);
    ensureAlive(self);
    _breakdown = census;
    QString line = QStringLiteral("Bridge is running low on open files: ") + figures + QStringLiteral(" (") +
                   QString::number(std::llround(ratio * 100.0)) + QStringLiteral("%)");
    if (census) line += QStringLiteral(" — ") + *census;
    appLog().warn(line);
  }

  if (next != FdPressure::critical) co_return;
  const auto now = _env.clock->now();
  if (!_activePrint() || ratio >= nearlyExhaustedRatio) {
    if (!_restartedAt) {
      appLog().error(QStringLiteral("Open files critical (") + figures +
                     QStringLiteral(") — restarting all bridges"));
      _restartedAt = now;
      co_await _restartAll();
      ensureAlive(self);
    } else if (now - *_restartedAt >= _timings.relaunchAfter) {
      appLog().error(QStringLiteral("Open files still critical (") + figures +
                     QStringLiteral(") after restarting bridges — relaunching Ventrix Bridge"));
      if (!_env.relauncher->relaunch()) {
        appLog().error(QStringLiteral("Relaunch failed — will retry"));
        _restartedAt = _env.clock->now();
      }
    }
  } else if (!_waitingLogged) {
    _waitingLogged = true;
    appLog().warn(QStringLiteral("Open files critical (") + figures +
                  QStringLiteral(") — waiting for the active print to finish before restarting bridges"));
  }
}
