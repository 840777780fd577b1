#include <gtest/gtest.h>

#include "core/fnv.h"
#include "core/log_format.h"
#include "core/log_text.h"
#include "core/log_throttle.h"
#include "core/logger.h"
#include "support/test_support.h"

namespace {

using SystemClock = std::chrono::system_clock;

SystemClock::time_point localTime(int y, int mo, int d, int h, int mi, int s, long micros) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return SystemClock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace

TEST(AppLogger, TimeHasThreeDigitsUnlessMicrosecondsAreSet) {
  struct Case {
    long micros;
    const char* expected;
  } cases[] = {
      {123000, "2025-03-01T14:05:09.123"},
      {0, "2025-03-01T14:05:09.000"},
      {123456, "2025-03-01T14:05:09.123456"},
      {1, "2025-03-01T14:05:09.000001"},
      {999999, "2025-03-01T14:05:09.999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppLogger::formatTime(localTime(2025, 3, 1, 14, 5, 9, c.micros)),
              QString::fromLatin1(c.expected));
  }
  EXPECT_EQ(AppLogger::formatLine(localTime(2025, 3, 1, 14, 5, 9, 123000), QStringLiteral("INFO"),
                                  QStringLiteral("LAN bridge up for 00M09A350100218")),
            QStringLiteral("2025-03-01T14:05:09.123 [INFO] LAN bridge up for 00M09A350100218"));
}

TEST(AppLogger, RingsAreBoundedAndOnlyViewLinesNotify) {
  auto& log = AppLogger::instance();
  int notified = 0;
  const auto id = log.addListener([&] { ++notified; });

  log.debug(QStringLiteral("d"));
  log.camera(QStringLiteral("c"));
  log.mqtt(QStringLiteral("m"));
  EXPECT_EQ(notified, 0);
  log.info(QStringLiteral("i"));
  EXPECT_EQ(notified, 1);
  for (auto write : {&AppLogger::warn, &AppLogger::error, &AppLogger::upload,
                     &AppLogger::cloudPrint, &AppLogger::event}) {
    (log.*write)(QStringLiteral("x"));
  }
  EXPECT_EQ(notified, 6);
  EXPECT_TRUE(log.uiEntries().last().contains(QStringLiteral(" [EVENT] x")));
  EXPECT_TRUE(log.entries().last().contains(QStringLiteral(" [EVENT] x")));

  const QStringList frozen = log.uiEntries();
  for (int i = 0; i < 700; ++i) log.info(QStringLiteral("view %1").arg(i));
  for (int i = 0; i < 801; ++i) log.debug(QStringLiteral("full %1").arg(i));
  log.removeListener(id);

  const QStringList full = log.entries();
  const QStringList view = log.uiEntries();
  ASSERT_EQ(full.size(), AppLogger::fullCapacity);
  EXPECT_TRUE(full.first().endsWith(QStringLiteral("[DEBUG] full 1")));  // oldest dropped
  EXPECT_TRUE(full.last().endsWith(QStringLiteral("[DEBUG] full 800")));
  // DEBUG lines never touch the view ring: it holds the 600 latest INFO lines.
  ASSERT_EQ(view.size(), AppLogger::viewCapacity);
  EXPECT_TRUE(view.first().endsWith(QStringLiteral("[INFO] view 100")));
  EXPECT_TRUE(view.last().endsWith(QStringLiteral("[INFO] view 699")));
  // Copies handed out earlier do not change.
  EXPECT_NE(frozen.size(), 0);
  EXPECT_TRUE(frozen.last().contains(QStringLiteral(" [EVENT] x")));
  EXPECT_EQ(notified, 706);
}

// Text from outside may carry line breaks: a message stays one line, so nobody can
// forge a line of their own.
TEST(AppLogger, MultiLineMessageStaysOneLine) {
  auto& log = AppLogger::instance();
  log.debug(QStringLiteral("first\n2026-01-01 00:00:00.000 [ERROR] forged"));
  EXPECT_TRUE(log.entries().last().endsWith(QStringLiteral("[DEBUG] first\\n2026-01-01 00:00:00.000 [ERROR] forged")));
}

TEST(AppLogger, OutsideTextIsEscapedAndCapped) {
  struct Case {
    QString text;
    QString logged;
  };
  const QString limit(logTextLimit, QLatin1Char('s'));
  const std::vector<Case> cases = {
      {QStringLiteral("plain — “quoted” Ünïcode…"), QStringLiteral("plain — “quoted” Ünïcode…")},
      {QStringLiteral("a\r\nb\tc"), QStringLiteral("a\\r\\nb\\tc")},
      {QString::fromUtf8("bell\x07 esc\x1b[31m del\x7f"), QStringLiteral("bell\\x07 esc\\x1b[31m del\\x7f")},
      {QString(QChar(0x85)) + QChar(0x2028), QStringLiteral("\\x85\\u2028")},
      {QStringLiteral("back\\slash"), QStringLiteral("back\\slash")},
      {limit, limit},
      {limit + QStringLiteral("tail"), limit + QStringLiteral("… (4 more characters)")},
      {QString(30000, QLatin1Char('\n')),
       QStringLiteral("\\n").repeated(logTextLimit / 2) + QStringLiteral("… (%1 more characters)").arg(30000 - logTextLimit / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.left(40).toStdString());
    EXPECT_EQ(cleanLogText(c.text), c.logged);
  }
  LogCapture log;
  appLog().camera(QStringLiteral("serial=") + QString(30000, QLatin1Char('Z')) + QStringLiteral("\r\nX"));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_LT(log.lines().first().size(), logTextLimit + 100);
  EXPECT_FALSE(log.lines().first().contains(QLatin1Char('\n')));
}

TEST(LogThrottle, LetsABurstThroughPerWindowAndCountsTheRest) {
  ManualClock clock;
  LogThrottle throttle(3, std::chrono::minutes(1), clock);
  qint64 held = -1;
  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += throttle.allow(held) ? 1 : 0;
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(held, 0);
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(throttle.allow(held));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(throttle.allow(held));
  EXPECT_EQ(held, 8);  // told once, in the first line of the new window
  EXPECT_TRUE(throttle.allow(held));
  EXPECT_EQ(held, 0);
}

// A printer that repeats a line at will gets its burst, then silence; the first line of
// the next window says how many were left out, in the category of the line.
TEST(LogThrottle, WritesABurstThenTellsTheCountBeforeTheNextLine) {
  ManualClock clock;
  LogThrottle throttle(2, std::chrono::minutes(1), clock);
  QStringList written;
  const auto write = [&](const QString& line) { written << line; };
  for (int i = 0; i < 5; ++i) throttle.write(QStringLiteral("PRN"), QStringLiteral("line %1").arg(i), write);
  EXPECT_EQ(written, (QStringList{QStringLiteral("line 0"), QStringLiteral("line 1")}));
  EXPECT_EQ(throttle.held(), 3);
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(throttle.write(QStringLiteral("PRN"), QStringLiteral("line 5"), write));
  EXPECT_EQ(written.mid(2), (QStringList{QStringLiteral("PRN: 3 similar lines not logged"), QStringLiteral("line 5")}));

  LogCapture log;
  LogThrottle warnings(1, std::chrono::minutes(1), clock);
  for (int i = 0; i < 3; ++i) warnings.write(QStringLiteral("PRN"), QStringLiteral("refused"), [](const QString& l) { appLog().warn(l); });
  clock.advance(std::chrono::minutes(2));
  warnings.write(QStringLiteral("PRN"), QStringLiteral("refused"), [](const QString& l) { appLog().warn(l); });
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{QStringLiteral("refused"), QStringLiteral("PRN: 2 similar lines not logged"), QStringLiteral("refused")}));
}

TEST(LogFormat, ValuesAreWrittenOneWay) {
  struct Case {
    double value;
    const char* text;
  } reals[] = {{25.0, "25.0"}, {25.5, "25.5"}, {-3.0, "-3.0"}, {0.1, "0.1"},
               {1700000000.123, "1700000000.123"}, {1e-7, "0.0000001"}};
  for (const auto& c : reals) EXPECT_EQ(logfmt::real(c.value), QString::fromLatin1(c.text)) << c.text;

  const Json doc = Json::parse(R"({"a":null,"b":true,"c":[1,2.0,"x"],"d":{"k":25.0}})");
  EXPECT_EQ(logfmt::value(doc), QStringLiteral("{a: null, b: true, c: [1, 2.0, x], d: {k: 25.0}}"));
  EXPECT_EQ(logfmt::optional(std::optional<double>()), QStringLiteral("null"));
  EXPECT_EQ(logfmt::optional(std::optional<double>(3.0)), QStringLiteral("3.0"));
}

TEST(Fnv1a, KnownVectorsAndUtf8) {
  EXPECT_EQ(fnv1a32(QByteArray()), 2166136261u);
  EXPECT_EQ(fnv1a32(QByteArray("a")), 0xe40c292cu);
  EXPECT_EQ(fnv1a32(QByteArray("foobar")), 0xbf9cf968u);
  EXPECT_EQ(fnv1a32(QStringLiteral("é")), fnv1a32(QByteArray("\xc3\xa9")));
}
