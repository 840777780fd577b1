#include "core/outcome_log.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

OutcomeLog::OutcomeLog(Writer emitLine, Label label, QString operation, Writer emitProblem,
                       Writer emitRecovery, const Clock& clock)
    : _emit(std::move(emitLine)),
      _label(std::move(label)),
      _operation(std::move(operation)),
      _emitProblem(emitProblem ? std::move(emitProblem) : _emit),
      _emitRecovery(emitRecovery ? std::move(emitRecovery) : _emit),
      _clock(&clock) {}

void OutcomeLog::ok(qint64 bytes, std::chrono::milliseconds elapsed) {
  const TimePoint now = _clock->now();
  if (!_windowStart) _windowStart = now;
  ++_okCount;
  const qint64 ms = elapsed.count();
  _totalMs += ms;
  ++_timedCount;
  _maxMs = std::max(_maxMs, ms);
  _totalBytes += bytes;
  ++_sizedCount;

  if (_failingSince) {
    _emitRecovery(_prefix() + QStringLiteral(" recovered after ") + _since(now, *_failingSince) +
                  QStringLiteral(" (") + QString::number(_sum(_outageFailures)) +
                  QStringLiteral(" failed: ") + _describeCounts(_outageFailures) + u')');
    _failingSince.reset();
    _lastFailureReason.reset();
    _outageFailures.clear();
  }
  _lastSuccessAt = now;
  _maybeSummarize(now);
}

void OutcomeLog::fail(const QString& reason, const QString& detail) {
  const TimePoint now = _clock->now();
  if (!_windowStart) _windowStart = now;
  ++_failCount;
  _bump(_windowFailures, reason);
  _bump(_outageFailures, reason);
  const QString detailPart = detail.isEmpty() ? QString() : QStringLiteral(" — ") + detail;

  if (!_failingSince) {
    _failingSince = now;
    _lastFailureReason = reason;
    const QString lastSuccess =
        _lastSuccessAt ? _since(now, *_lastSuccessAt) + QStringLiteral(" ago") : QStringLiteral("none yet");
    _emitProblem(_prefix() + QStringLiteral(" FAILING: ") + reason + detailPart +
                 QStringLiteral(" (last success: ") + lastSuccess + u')');
  } else if (reason != _lastFailureReason) {
    _lastFailureReason = reason;
    _emitProblem(_prefix() + QStringLiteral(" still failing, now: ") + reason + detailPart +
                 QStringLiteral(" (down ") + _since(now, *_failingSince) + u')');
  }
  _maybeSummarize(now);
}

void OutcomeLog::note(const QString& text) {
  if (!_windowStart) _windowStart = _clock->now();
  _bump(_notes, text);
}

void OutcomeLog::_maybeSummarize(TimePoint now) {
  if (!_windowStart || now - *_windowStart < window) return;

  QStringList parts{QStringLiteral("%1 ok").arg(_okCount)};
  if (_timedCount > 0) {
    parts << QStringLiteral("avg %1ms, max %2ms").arg(_totalMs / _timedCount).arg(_maxMs);
  }
  if (_sizedCount > 0) {
    const double kb = static_cast<double>(_totalBytes) / static_cast<double>(_sizedCount) / 1024.0;
    parts << QStringLiteral("avg %1KB").arg(std::llround(kb));
  }
  parts << (_failCount > 0 ? QString::number(_failCount) + QStringLiteral(" failed (") +
                                 _describeCounts(_windowFailures) + u')'
                           : QStringLiteral("0 failed"));
  for (const auto& [note, count] : _notes) parts << QString::number(count) + u' ' + note;

  // Texts from outside (labels, reasons, notes) are joined, never passed through arg(),
  // so a "%1" inside them stays as written.
  _emit(_prefix() + QStringLiteral(" last ") + _since(now, *_windowStart) + QStringLiteral(": ") +
        parts.join(QStringLiteral(", ")));

  // The outage record carries over; only the window starts afresh.
  _windowStart = now;
  _okCount = _failCount = 0;
  _windowFailures.clear();
  _notes.clear();
  _totalMs = _timedCount = _maxMs = _totalBytes = _sizedCount = 0;
}

QString OutcomeLog::formatDuration(std::chrono::milliseconds duration) {
  // A wall clock set back must not produce "-3s".
  const qint64 seconds = std::max<qint64>(0, duration.count() / 1000);
  if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
  if (seconds < 3600) {
    const qint64 rest = seconds % 60;
    return QStringLiteral("%1m").arg(seconds / 60) + (rest ? QStringLiteral("%1s").arg(rest) : QString());
  }
  const qint64 minutes = (seconds % 3600) / 60;
  return QStringLiteral("%1h").arg(seconds / 3600) +
         (minutes ? QStringLiteral("%1m").arg(minutes) : QString());
}

void OutcomeLog::_bump(Counts& counts, const QString& key) {
  for (auto& [k, count] : counts) {
    if (k == key) {
      ++count;
      return;
    }
  }
  counts.emplace_back(key, 1);
}

qint64 OutcomeLog::_sum(const Counts& counts) {
  qint64 total = 0;
  for (const auto& entry : counts) total += entry.second;
  return total;
}

QString OutcomeLog::_describeCounts(const Counts& counts) {
  QStringList items;
  for (const auto& [key, count] : counts) {
    items << (count == 1 ? key : key + QStringLiteral(" ×") + QString::number(count));
  }
  return items.join(QStringLiteral(", "));
}

QString OutcomeLog::_since(TimePoint now, TimePoint then) {
  return formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(now - then));
}

QString OutcomeLog::_prefix() const { return _label() + u' ' + _operation; }
