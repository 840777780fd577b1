#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "core/json.h"

// Works out from the printer's reports whether its Developer Mode is on (true), off
// (false) or not yet known (none), and builds the harmless probe that asks the printer
// when the reports do not say.
class BambuDevModeDetector {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Timings {
    std::chrono::milliseconds probeDelay{5000};     // after the session began to connect
    std::chrono::milliseconds probeTimeout{10000};  // an unanswered probe counts as lost
  };

  static constexpr quint64 funBit = 0x20000000;
  static constexpr int maxProbes = 2;
  static constexpr int fullReportKeys = 30;
  static inline const QString hmsVerifyFailedCode = QStringLiteral("0500050000010007");

  BambuDevModeDetector();
  explicit BambuDevModeDetector(Timings timings) : _timings(timings) {}

  std::optional<bool> developerMode;
  QString reason;

  const Timings& timings() const { return _timings; }

  void reset();
  void recheck();
  void checkProbeTimeout(TimePoint now);
  // True when `developerMode` changed.
  bool onReport(const Json& report);
  bool shouldProbe(const Json& report) const;
  Json buildProbe(const QString& sequenceId, const Json& externalSpool, TimePoint now);

  static std::optional<quint64> parseFun(const Json& value);
  static bool hmsHasVerifyFailed(const Json& list);

  bool probeSent() const { return _probeSent; }
  bool rechecking() const { return _rechecking; }
  std::optional<QString> probeSequenceId() const { return _probeSequenceId; }
  int probeTimeouts() const { return _probeTimeouts; }

 private:
  void _set(std::optional<bool> value, const QString& why);
  void _onCommandResponse(const Json& print);

  Timings _timings;
  bool _hmsVerifyFailed = false;
  bool _rechecking = false;
  bool _probeSent = false;
  std::optional<QString> _probeSequenceId;
  std::optional<TimePoint> _probeSentAt;
  int _probeTimeouts = 0;
};
