#include "printers/cloud_status_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.h"

TEST(CloudStatusFigures, ReadingsOutsideWhatAPrinterCanHaveAreUnknown) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Reading {
    std::optional<double> value;
    std::optional<double> celsius, percent;
    std::optional<qint64> seconds, millimetres;
  };
  const Reading readings[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {0.0, 0.0, 0.0, 0, 0},
      {-0.4, -0.4, std::nullopt, 0, 0},  // rounds to no time at all
      {-0.6, -0.6, std::nullopt, std::nullopt, std::nullopt},
      {-50.0, -50.0, std::nullopt, std::nullopt, std::nullopt},
      {-50.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {100.0, 100.0, 100.0, 100, 100},
      {100.5, 100.5, std::nullopt, 101, 101},
      {600.0, 600.0, std::nullopt, 600, 600},
      {600.5, std::nullopt, std::nullopt, 601, 601},
      {31622400.0, std::nullopt, std::nullopt, 31622400, 31622400},  // a year
      {31622400.5, std::nullopt, std::nullopt, std::nullopt, 31622401},
      {1e9, std::nullopt, std::nullopt, std::nullopt, 1'000'000'000},
      {1e10, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {1e308, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {-1e308, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {nan, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.value ? std::to_string(*r.value) : std::string("none"));
    EXPECT_EQ(bounded::celsius(r.value), r.celsius);
    EXPECT_EQ(bounded::percent(r.value), r.percent);
    EXPECT_EQ(bounded::seconds(r.value), r.seconds);
    EXPECT_EQ(bounded::millimetres(r.value), r.millimetres);
  }
  EXPECT_EQ(bounded::seconds(std::optional<qint64>(-1)), std::nullopt);
  EXPECT_EQ(bounded::seconds(std::optional<qint64>(bounded::longestSeconds)), bounded::longestSeconds);
  EXPECT_EQ(bounded::seconds(std::numeric_limits<qint64>::max()), std::nullopt);
  EXPECT_EQ(bounded::bytes(-1), std::nullopt);
  EXPECT_EQ(bounded::bytes(0), 0);
  EXPECT_EQ(bounded::bytes(std::numeric_limits<qint64>::max()), std::numeric_limits<qint64>::max());
}

TEST(CloudStatusFigures, AStartTimeCountsBackOnlyTheTimeOfARunningJob) {
  const Clock::TimePoint now{std::chrono::seconds(1750000000)};
  using std::chrono::seconds;
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::printing, 600), now - seconds(600));
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::canceling, 600), now - seconds(600));
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::clearPlate, 600), now);
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::printing, std::nullopt), now);
  // Far beyond a year, or negative: no time to count back (and nothing that could
  // leave the clock's range, which ends 9.2e9 seconds after the epoch).
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::printing, 10'000'000'000), now);
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::printing, std::numeric_limits<qint64>::max()), now);
  EXPECT_EQ(CloudStatusFigures::startedAt(now, CloudStatus::paused, -600), now);
}

TEST(CloudStatusFigures, TheStatusDetailTellsTheProgressOfAPrintingJob) {
  CloudStatusFigures f;
  f.status = CloudStatus::printing;
  f.statusWord = QStringLiteral("Job Printing");
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Job Printing"));
  f.percent = 42.46;
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Printing Job: local Percent Complete: 42.5%"));
  f.jobName = QStringLiteral("job-9");
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Printing Job: job-9 Percent Complete: 42.5%"));
  // Paused: the word, unless the family tells progress in every active status.
  f.status = CloudStatus::paused;
  f.statusWord = QStringLiteral("Paused");
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Paused"));
  f.style.progressWhileActive = true;
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Printing Job: job-9 Percent Complete: 42.5%"));
  // Active without a percent: the printer's task name when it gave one.
  f.percent.reset();
  f.taskName = QStringLiteral("Benchy");
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Benchy"));
  f.status = CloudStatus::clearPlate;
  f.statusWord = QStringLiteral("Clear build plate");
  EXPECT_EQ(f.statusDetail(), QStringLiteral("Clear build plate"));
}
