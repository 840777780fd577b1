#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"

// Keeps the log readable for an operation that repeats every few seconds for hours
// (snapshot grabs, uploads): one line when it starts failing, one when the reason
// changes, one when it recovers, and a summary per ten-minute window instead of one
// line per attempt. The owner supplies the writers, and so chooses the categories.
class OutcomeLog {
 public:
  using Writer = std::function<void(const QString&)>;
  using Label = std::function<QString()>;

  static constexpr std::chrono::seconds window{600};

  // `emitLine` writes summaries, and problem and recovery lines unless their own
  // writers are given. `label` is asked anew for every line.
  OutcomeLog(Writer emitLine, Label label, QString operation, Writer emitProblem = {},
             Writer emitRecovery = {}, const Clock& clock = Clock::system());

  void ok(qint64 bytes, std::chrono::milliseconds elapsed);
  // `reason` is a short stable key (it is counted); `detail` is free text, may be empty.
  void fail(const QString& reason, const QString& detail = {});
  // Counts a side event for the next summary; writes nothing.
  void note(const QString& text);

  // Whole units, truncated: 42s, 5m, 5m30s, 2h, 2h15m.
  static QString formatDuration(std::chrono::milliseconds duration);

 private:
  using Counts = std::vector<std::pair<QString, qint64>>;  // in order of first occurrence
  using TimePoint = Clock::TimePoint;

  static void _bump(Counts& counts, const QString& key);
  static qint64 _sum(const Counts& counts);
  static QString _describeCounts(const Counts& counts);
  static QString _since(TimePoint now, TimePoint then);
  QString _prefix() const;
  void _maybeSummarize(TimePoint now);

  Writer _emit;
  Label _label;
  QString _operation;
  Writer _emitProblem;
  Writer _emitRecovery;
  const Clock* _clock;

  // Outage record.
  std::optional<TimePoint> _lastSuccessAt;
  std::optional<TimePoint> _failingSince;
  std::optional<QString> _lastFailureReason;
  Counts _outageFailures;

  // Summary window.
  std::optional<TimePoint> _windowStart;
  qint64 _okCount = 0;
  qint64 _failCount = 0;
  Counts _windowFailures;
  qint64 _totalMs = 0;
  qint64 _timedCount = 0;
  qint64 _maxMs = 0;
  qint64 _totalBytes = 0;
  qint64 _sizedCount = 0;
  Counts _notes;
};
