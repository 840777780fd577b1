#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"
#include "core/os_error.h"
#include "platform/fd_limits.h"

namespace {

constexpr qint64 kUnlimited = std::numeric_limits<qint64>::max();

// An operating system whose limits, refusals and open descriptors the test sets.
class FakeOs : public FdLimitOs {
 public:
  qint64 soft = 0;
  qint64 hard = kUnlimited;
  bool readable = true;
  bool readableAfterWrite = true;
  std::set<qint64> refusedSoft;
  std::set<int> open;
  std::vector<std::pair<qint64, qint64>> writes;

  std::optional<RawLimits> readNoFileLimit() override {
    if (!readable) return std::nullopt;
    return RawLimits{soft, hard};
  }
  bool writeNoFileLimit(qint64 newSoft, qint64 newHard) override {
    writes.emplace_back(newSoft, newHard);
    if (refusedSoft.count(newSoft)) return false;
    soft = newSoft;
    hard = newHard;
    readable = readableAfterWrite;
    return true;
  }
  bool isDescriptorOpen(int fd) override { return open.count(fd) > 0; }
};

}  // namespace

TEST(FdLimits, RaiseRules) {
  using R = std::optional<std::pair<qint64, qint64>>;
  const struct {
    const char* name;
    qint64 soft, hard;
    std::set<qint64> refused;
    R result;
    qint64 softAfter;
  } cases[] = {
      {"unlimited hard", 256, kUnlimited, {}, std::pair{256, 10240}, 10240},
      {"finite hard below target", 256, 8000, {}, std::pair{256, 8000}, 8000},
      {"first target refused", 256, kUnlimited, {10240}, std::pair{256, 4096}, 4096},
      {"already high", 12000, kUnlimited, {}, std::pair{12000, 12000}, 12000},
      {"exactly 10240", 10240, kUnlimited, {}, std::pair{10240, 10240}, 10240},
      {"soft equals hard", 8000, 8000, {}, std::nullopt, 8000},
      {"fallback below soft", 5000, kUnlimited, {10240}, std::nullopt, 5000},
      {"every target refused", 256, kUnlimited, {10240, 4096}, std::nullopt, 256},
      {"hard 0 is no finite hard", 256, 0, {}, std::pair{256, 10240}, 10240},
      {"hard 2^31-1 is no finite hard", 256, 2147483647, {}, std::pair{256, 10240}, 10240},
      {"large finite hard", 256, 2147483646, {}, std::pair{256, 10240}, 10240},
      {"hard just below target", 256, 10239, {}, std::pair{256, 10239}, 10239},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    os.soft = c.soft;
    os.hard = c.hard;
    os.refusedSoft = c.refused;
    const auto result = FdLimits::raiseSoftLimit(os);
    EXPECT_EQ(result ? R(std::pair{result->before, result->after}) : R(), c.result);
    EXPECT_EQ(os.soft, c.softAfter);
    // The hard limit is always written back exactly as read.
    for (const auto& [s, h] : os.writes) EXPECT_EQ(h, c.hard);
  }
}

TEST(FdLimits, NothingWrittenWhenNothingToRaise) {
  FakeOs high;
  high.soft = 12000;
  FdLimits::raiseSoftLimit(high);
  EXPECT_TRUE(high.writes.empty());

  FakeOs equal;
  equal.soft = equal.hard = 8000;
  FdLimits::raiseSoftLimit(equal);
  EXPECT_TRUE(equal.writes.empty());
}

TEST(FdLimits, UnreadableLimits) {
  FakeOs os;
  os.readable = false;
  EXPECT_EQ(FdLimits::softLimit(os), std::nullopt);
  EXPECT_FALSE(FdLimits::raiseSoftLimit(os).has_value());
  EXPECT_EQ(FdLimits::openCount(os), std::nullopt);
  EXPECT_TRUE(os.writes.empty());

  // Unreadable after a successful write: the target stands in for the new value.
  FakeOs later;
  later.soft = 256;
  later.readableAfterWrite = false;
  const auto result = FdLimits::raiseSoftLimit(later);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->after, 10240);
}

TEST(FdLimits, OpenCountScansBelowTheSoftLimit) {
  FakeOs os;
  os.soft = 10;
  os.open = {0, 1, 2, 7, 10, 12};
  EXPECT_EQ(FdLimits::openCount(os), 4);
  EXPECT_EQ(FdLimits::softLimit(os), 10);

  FakeOs unlimited;  // no soft limit must not mean an endless scan
  unlimited.soft = kUnlimited;
  unlimited.open = {0, 5000};
  EXPECT_EQ(FdLimits::openCount(unlimited), 2);
}

TEST(FdLimits, Exhaustion) {
  const char* tooMany = "accept failed: Too many open files";
  EXPECT_TRUE(FdLimits::isExhaustion(OsError(QStringLiteral("socket failed"), EMFILE)));
  // A code decides, whatever the text says.
  EXPECT_FALSE(FdLimits::isExhaustion(OsError(QString::fromUtf8(tooMany), ECONNREFUSED)));
  EXPECT_FALSE(FdLimits::isExhaustion(OsError(QString::fromUtf8(tooMany))));
  EXPECT_TRUE(FdLimits::isExhaustion(std::system_error(EMFILE, std::generic_category())));
  EXPECT_TRUE(FdLimits::isExhaustion(std::system_error(EMFILE, std::system_category())));
  EXPECT_TRUE(FdLimits::isExhaustion(
      std::filesystem::filesystem_error("open", std::error_code(EMFILE, std::generic_category()))));
  EXPECT_FALSE(FdLimits::isExhaustion(std::filesystem::filesystem_error(
      tooMany, std::error_code(ENOENT, std::generic_category()))));
  // Anything else only by its text.
  EXPECT_TRUE(FdLimits::isExhaustion(std::runtime_error(tooMany)));
  EXPECT_TRUE(FdLimits::isExhaustion(StateError(QString::fromUtf8(tooMany))));
  EXPECT_FALSE(FdLimits::isExhaustion(std::runtime_error("too many open files")));
  EXPECT_FALSE(FdLimits::isExhaustion(std::runtime_error("errno 24")));

  EXPECT_TRUE(FdLimits::isExhaustion(std::make_exception_ptr(OsError(QStringLiteral("x"), EMFILE))));
  EXPECT_FALSE(FdLimits::isExhaustion(std::make_exception_ptr(42)));
  EXPECT_FALSE(FdLimits::isExhaustion(std::exception_ptr()));
}

TEST(FdLimitsNative, ReadsTheProcessLimitsAndCountsItsDescriptors) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto soft = FdLimits::softLimit();
  ASSERT_TRUE(soft);
  const qint64 expected = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max()
                                                         : static_cast<qint64>(limit.rlim_cur);
  EXPECT_EQ(*soft, expected);

  const auto before = FdLimits::openCount();
  ASSERT_TRUE(before);
  // The same count as asking about every number below the limit.
  qint64 asked = 0;
  for (int fd = 0; fd < std::min<qint64>(*soft, 1 << 20); ++fd) {
    if (FdLimitOs::native().isDescriptorOpen(fd)) ++asked;
  }
  EXPECT_EQ(*before, asked);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int third = dup(fds[0]);
  const auto after = FdLimits::openCount();
  close(fds[0]);
  close(fds[1]);
  close(third);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before + 3);
}

// The real raise runs in a child process, so this test program's own limit is never
// changed.
TEST(FdLimitsNative, RaisesTheSoftLimitOfAChildProcess) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 300) GTEST_SKIP() << "hard limit too low";
  const rlim_t expected =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 10239 ? 10240 : limit.rlim_max;
  FdLimitOs& os = FdLimitOs::native();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit low = limit;
    low.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    const auto result = FdLimits::raiseSoftLimit(os);
    if (!result) _exit(11);
    if (result->before != 256) _exit(12);
    if (result->after != static_cast<qint64>(expected)) _exit(13);
    struct rlimit now {};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != expected) _exit(14);
    if (now.rlim_max != limit.rlim_max) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  struct rlimit mine {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  EXPECT_EQ(mine.rlim_cur, limit.rlim_cur);
}
