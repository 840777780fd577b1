#pragma once

#include <QtGlobal>
#include <exception>
#include <optional>

// The three calls the open-file rules need from the operating system, behind one
// interface so the rules can be tried against any limits.
class FdLimitOs {
 public:
  struct RawLimits {
    // "No limit" reads as the largest positive value.
    qint64 soft = 0;
    qint64 hard = 0;
  };

  virtual ~FdLimitOs() = default;
  // The open-files limits, or none when they cannot be read.
  virtual std::optional<RawLimits> readNoFileLimit() = 0;
  // True when the system accepted the new limits.
  virtual bool writeNoFileLimit(qint64 soft, qint64 hard) = 0;
  // Whether the descriptor number is in use.
  virtual bool isDescriptorOpen(int fd) = 0;
  // How many descriptors below `end` are in use, read from a listing of them in one
  // go; none where there is no such listing, and each number is asked about instead.
  virtual std::optional<qint64> countOpenBelow(qint64 end) {
    (void)end;
    return std::nullopt;
  }

  // This process's operating system.
  static FdLimitOs& native();
};

// The process's open-file limit: raised once at start-up, read by the open-file
// watchdog and the diagnostics, and used to recognise descriptor exhaustion.
// Nothing here throws; failures give none or false and leave the limits as they were.
class FdLimits {
 public:
  static constexpr qint64 preferredSoftLimit = 10240;
  static constexpr qint64 fallbackSoftLimit = 4096;

  struct Limits {
    qint64 soft = 0;
    qint64 hard = 0;
    std::optional<qint64> finiteHard;  // the hard limit when it is in (0, 2^31 - 1)
  };

  struct RaiseResult {
    qint64 before = 0;
    qint64 after = 0;
  };

  static std::optional<qint64> softLimit(FdLimitOs& os = FdLimitOs::native());
  // Raises the soft limit to 10240 (or the lower finite hard limit), else 4096; never
  // touches the hard limit. None when the limits cannot be read or no raise worked.
  static std::optional<RaiseResult> raiseSoftLimit(FdLimitOs& os = FdLimitOs::native());
  // Descriptors in use below the soft limit.
  static std::optional<qint64> openCount(FdLimitOs& os = FdLimitOs::native());

  // Whether the error means the process has no descriptor left (EMFILE): by its error
  // number when it carries one, otherwise by the text "Too many open files".
  static bool isExhaustion(const std::exception_ptr& error);
  static bool isExhaustion(const std::exception& error);

 private:
  static std::optional<Limits> _read(FdLimitOs& os);
  static bool _write(FdLimitOs& os, qint64 soft, qint64 hard);
};
