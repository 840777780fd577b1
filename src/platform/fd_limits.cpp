#include "platform/fd_limits.h"

#include <QString>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/os_error.h"

namespace {

constexpr qint64 finiteHardCeiling = 2147483647;  // 2^31 - 1
constexpr qint64 noRaiseAbove = FdLimits::preferredSoftLimit - 1;
// An unlimited soft limit would make the descriptor scan endless; no kernel hands out
// descriptor numbers this high with default settings.
constexpr qint64 maxScannedDescriptors = qint64(1) << 20;

}  // namespace

std::optional<FdLimits::Limits> FdLimits::_read(FdLimitOs& os) {
  const auto raw = os.readNoFileLimit();
  if (!raw) return std::nullopt;
  Limits limits{raw->soft, raw->hard, std::nullopt};
  if (raw->hard > 0 && raw->hard < finiteHardCeiling) limits.finiteHard = raw->hard;
  return limits;
}

bool FdLimits::_write(FdLimitOs& os, qint64 soft, qint64 hard) { return os.writeNoFileLimit(soft, hard); }

std::optional<qint64> FdLimits::softLimit(FdLimitOs& os) {
  const auto limits = _read(os);
  if (!limits) return std::nullopt;
  return limits->soft;
}

std::optional<FdLimits::RaiseResult> FdLimits::raiseSoftLimit(FdLimitOs& os) {
  const auto limits = _read(os);
  if (!limits) return std::nullopt;
  if (limits->soft > noRaiseAbove) return RaiseResult{limits->soft, limits->soft};

  const qint64 first = !limits->finiteHard || *limits->finiteHard > noRaiseAbove
                           ? preferredSoftLimit
                           : *limits->finiteHard;
  for (const qint64 target : {first, fallbackSoftLimit}) {
    if (limits->soft >= target) continue;
    if (!_write(os, target, limits->hard)) continue;
    const auto now = _read(os);
    return RaiseResult{limits->soft, now ? now->soft : target};
  }
  return std::nullopt;
}

std::optional<qint64> FdLimits::openCount(FdLimitOs& os) {
  const auto soft = softLimit(os);
  if (!soft) return std::nullopt;
  const qint64 end = std::min(*soft, maxScannedDescriptors);
  // A listing costs a call per open descriptor; asking about each number costs one per
  // number below the limit (tens of thousands, once a minute for the watchdog).
  if (const auto listed = os.countOpenBelow(end)) return listed;
  qint64 count = 0;
  for (qint64 fd = 0; fd < end; ++fd) {
    if (os.isDescriptorOpen(static_cast<int>(fd))) ++count;
  }
  return count;
}

bool FdLimits::isExhaustion(const std::exception& error) {
  if (const auto* os = dynamic_cast<const OsError*>(&error)) return os->errorCode() == EMFILE;
  // std::filesystem::filesystem_error is one of these too.
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    return sys->code() == std::errc::too_many_files_open;
  }
  return QString::fromUtf8(error.what()).contains(QLatin1String("Too many open files"));
}

bool FdLimits::isExhaustion(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isExhaustion(e);
  } catch (...) {
    return false;
  }
}
