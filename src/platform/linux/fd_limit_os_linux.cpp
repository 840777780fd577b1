#include <fcntl.h>
#include <sys/resource.h>

#include <limits>

#include "platform/fd_limits.h"

namespace {

constexpr qint64 unlimited = std::numeric_limits<qint64>::max();

qint64 toSigned(rlim_t value) {
  if (value == RLIM_INFINITY || value > static_cast<rlim_t>(unlimited)) return unlimited;
  return static_cast<qint64>(value);
}

rlim_t toRlim(qint64 value) {
  return value == unlimited || value < 0 ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

class LinuxFdLimitOs final : public FdLimitOs {
 public:
  std::optional<RawLimits> readNoFileLimit() override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return RawLimits{toSigned(limit.rlim_cur), toSigned(limit.rlim_max)};
  }

  bool writeNoFileLimit(qint64 soft, qint64 hard) override {
    struct rlimit limit {};
    limit.rlim_cur = toRlim(soft);
    limit.rlim_max = toRlim(hard);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

  bool isDescriptorOpen(int fd) override { return ::fcntl(fd, F_GETFD) != -1; }
};

}  // namespace

FdLimitOs& FdLimitOs::native() {
  static LinuxFdLimitOs os;
  return os;
}
