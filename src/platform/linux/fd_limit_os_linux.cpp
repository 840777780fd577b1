#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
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

  std::optional<qint64> countOpenBelow(qint64 end) override {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    // The listing's own descriptor is open only while it is read: not counted.
    const int own = ::dirfd(dir);
    qint64 count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      char* rest = nullptr;
      errno = 0;
      const long long fd = std::strtoll(entry->d_name, &rest, 10);
      if (rest == entry->d_name || *rest != '\0' || errno != 0) continue;  // "." and ".."
      if (fd != own && fd >= 0 && fd < end) ++count;
    }
    ::closedir(dir);
    return count;
  }
};

}  // namespace

FdLimitOs& FdLimitOs::native() {
  static LinuxFdLimitOs os;
  return os;
}
