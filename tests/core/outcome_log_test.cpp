#include <gtest/gtest.h>

#include <QStringList>

#include "core/clock.h"
#include "core/outcome_log.h"

using namespace std::chrono_literals;

namespace {

// One OutcomeLog on a hand-moved clock, with each writer recording its own lines.
struct Fixture {
  ManualClock clock;
  QStringList summaries, problems, recoveries;
  QString label = QStringLiteral("X1C (VTX01)");
  OutcomeLog log{[this](const QString& l) { summaries << l; }, [this] { return label; },
                 QStringLiteral("camera"), [this](const QString& l) { problems << l; },
                 [this](const QString& l) { recoveries << l; }, clock};
};

}  // namespace

TEST(OutcomeLog, FirstFailureEverSaysNoSuccessYet) {
  Fixture f;
  f.log.fail(QStringLiteral("timeout"), QStringLiteral("no frame in 10 s"));
  EXPECT_EQ(f.problems, QStringList{QStringLiteral(
                            "X1C (VTX01) camera FAILING: timeout — no frame in 10 s (last success: none yet)")});
}

TEST(OutcomeLog, OutageWritesFailingReasonChangeAndRecovery) {
  Fixture f;
  f.log.ok(1000, 20ms);
  f.clock.advance(90s);
  for (int i = 0; i < 10; ++i) {
    f.log.fail(QStringLiteral("timeout"));
    f.clock.advance(5s);
  }
  f.log.fail(QStringLiteral("refused"), QStringLiteral("port 322"));
  f.log.fail(QStringLiteral("refused"));  // same reason again: nothing
  f.clock.advance(10s);
  f.label = QStringLiteral("X1C (VTX02)");  // asked anew for each line
  f.log.ok(1000, 20ms);

  EXPECT_EQ(f.problems,
            (QStringList{
                QStringLiteral("X1C (VTX01) camera FAILING: timeout (last success: 1m30s ago)"),
                QStringLiteral("X1C (VTX01) camera still failing, now: refused — port 322 (down 50s)"),
            }));
  EXPECT_EQ(f.recoveries, QStringList{QStringLiteral(
                              "X1C (VTX02) camera recovered after 1m (12 failed: timeout ×10, refused ×2)")});
  EXPECT_TRUE(f.summaries.isEmpty());

  // A new outage starts afresh.
  f.log.fail(QStringLiteral("refused"));
  f.clock.advance(1s);
  f.log.ok(10, 1ms);
  EXPECT_EQ(f.problems.last(), QStringLiteral("X1C (VTX02) camera FAILING: refused (last success: 0s ago)"));
  EXPECT_EQ(f.recoveries.last(), QStringLiteral("X1C (VTX02) camera recovered after 1s (1 failed: refused)"));
}

TEST(OutcomeLog, ElevenFailuresCountPart) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.log.fail(QStringLiteral("timeout"));
  f.log.fail(QStringLiteral("refused"));
  f.log.ok(0, 0ms);
  ASSERT_EQ(f.recoveries.size(), 1);
  EXPECT_TRUE(f.recoveries[0].endsWith(QStringLiteral("(11 failed: timeout ×10, refused)")))
      << f.recoveries[0].toStdString();
  EXPECT_EQ(f.problems.size(), 2);
}

TEST(OutcomeLog, SummaryCoversTheWindowAndRestartsIt) {
  Fixture f;
  f.log.note(QStringLiteral("paused for print upload"));  // the window starts here
  f.clock.advance(100s);
  f.log.ok(2048, 100ms);
  f.log.ok(1024, 301ms);
  f.log.fail(QStringLiteral("timeout"));
  f.log.fail(QStringLiteral("timeout"));
  f.log.fail(QStringLiteral("http 500"));
  f.log.note(QStringLiteral("paused for print upload"));
  f.log.note(QStringLiteral("skipped"));
  f.clock.advance(500s);
  f.log.note(QStringLiteral("skipped"));  // notes alone never summarise
  EXPECT_TRUE(f.summaries.isEmpty());
  f.clock.advance(1s);
  f.log.ok(3072, 99ms);  // 601 s after the first event

  ASSERT_EQ(f.summaries.size(), 1);
  EXPECT_EQ(f.summaries[0],
            QStringLiteral("X1C (VTX01) camera last 10m1s: 3 ok, avg 166ms, max 301ms, avg 2KB, "
                           "3 failed (timeout ×2, http 500), 2 paused for print upload, 2 skipped"));

  // The window restarted at that moment: the next summary needs another 600 s.
  f.clock.advance(599s);
  f.log.fail(QStringLiteral("timeout"));
  EXPECT_EQ(f.summaries.size(), 1);
  f.clock.advance(2h);  // a pause longer than the window is covered whole
  f.log.fail(QStringLiteral("timeout"));
  ASSERT_EQ(f.summaries.size(), 2);
  EXPECT_EQ(f.summaries[1], QStringLiteral("X1C (VTX01) camera last 2h9m: 0 ok, 2 failed (timeout ×2)"));

  f.clock.advance(600s);
  f.log.ok(1536, 7ms);
  ASSERT_EQ(f.summaries.size(), 3);
  EXPECT_EQ(f.summaries[2], QStringLiteral("X1C (VTX01) camera last 10m: 1 ok, avg 7ms, max 7ms, avg 2KB, 0 failed"));
}

TEST(OutcomeLog, ProblemAndRecoveryDefaultToTheSummaryWriter) {
  ManualClock clock;
  QStringList lines;
  OutcomeLog log([&](const QString& l) { lines << l; }, [] { return QStringLiteral("P"); },
                 QStringLiteral("snapshot upload"), {}, {}, clock);
  log.fail(QStringLiteral("a%1"), QStringLiteral("%2"));
  log.ok(1, 1ms);
  EXPECT_EQ(lines, (QStringList{
                       QStringLiteral("P snapshot upload FAILING: a%1 — %2 (last success: none yet)"),
                       QStringLiteral("P snapshot upload recovered after 0s (1 failed: a%1)")}));
}

TEST(OutcomeLog, FormatDuration) {
  const struct {
    std::chrono::milliseconds duration;
    const char* text;
  } cases[] = {
      {0ms, "0s"},       {59900ms, "59s"},  {60s, "1m"},    {90s, "1m30s"},  {300s, "5m"},
      {3599s, "59m59s"}, {3600s, "1h"},     {3660s, "1h1m"}, {3659s, "1h"},  {8100s, "2h15m"},
      {49h, "49h"},      {-3s, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeLog::formatDuration(c.duration), QString::fromUtf8(c.text)) << c.text;
  }
}
