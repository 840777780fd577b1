#pragma once

// Stand-in for FdLimits until it is merged; start-up uses only these two calls.
#include <sys/resource.h>

#include <QtGlobal>
#include <optional>
#include <utility>

namespace fd_limits_interim {

inline std::optional<std::pair<qint64, qint64>> readLimits() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  return std::make_pair(static_cast<qint64>(r.rlim_cur), static_cast<qint64>(r.rlim_max));
}

inline std::optional<qint64> softLimit() {
  auto limits = readLimits();
  if (!limits) return std::nullopt;
  return limits->first;
}

// (soft before, soft after), or none when nothing could be raised.
inline std::optional<std::pair<qint64, qint64>> raiseSoftLimit() {
  auto limits = readLimits();
  if (!limits) return std::nullopt;
  const auto [soft, hard] = *limits;
  if (soft > 10239) return std::make_pair(soft, soft);
  const bool finiteHard = hard > 0 && hard < 2147483647;
  const qint64 first = (!finiteHard || hard > 10239) ? 10240 : hard;
  for (qint64 target : {first, qint64{4096}}) {
    if (soft >= target) continue;
    rlimit r{};
    r.rlim_cur = static_cast<rlim_t>(target);
    r.rlim_max = static_cast<rlim_t>(hard);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) continue;
    auto after = softLimit();
    return std::make_pair(soft, after.value_or(target));
  }
  return std::nullopt;
}

}  // namespace fd_limits_interim
