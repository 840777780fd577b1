#include "printers/gcode_info.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "support/test_support.h"

TEST(GcodeInfo, ReadsTheFirstFilamentTotalOfEachForm) {
  struct Case {
    const char* text;
    std::optional<qint64> mm;
  };
  const std::vector<Case> cases = {
      {"; filament used [mm] = 1499.6\n", 1500},
      {"; Filament used: 1.5m\n", 1500},
      {"FILAMENT   USED[MM]=12.5", 13},
      {"; filament used [mm] = 0.4", 0},
      // The millimetre form wins over an earlier metre form.
      {"; filament used: 3m\n; filament used [mm] = 10", 10},
      // Zero or an unreadable number falls back to the metre form.
      {"; filament used [mm] = 0\n; filament used: 2m", 2000},
      {"; filament used [mm] = 1.2.3\n; filament used: 0.25m", 250},
      {"; filament used [mm] = .\n", std::nullopt},
      // Only the first match of a form counts.
      {"; filament used [mm] = 0\n; filament used [mm] = 50", std::nullopt},
      // Millimetres written with the unit mm are not metres.
      {"; filament used: 1500mm", std::nullopt},
      {"; filament used [mm] = 99999999999999999999999", std::nullopt},
      {"G1 X1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = GcodeInfo::parse(QString::fromUtf8(c.text), 42);
    EXPECT_EQ(info.filamentMm(), c.mm);
    EXPECT_EQ(info.fileSize(), 42);
  }
}

TEST(GcodeInfo, FilamentUsedAtProgress) {
  EXPECT_EQ(GcodeInfo(1000, 1).filamentUsedMm(1.25), 1000);
  EXPECT_EQ(GcodeInfo(1000, 1).filamentUsedMm(-0.1), 0);
  EXPECT_EQ(GcodeInfo(1001, 1).filamentUsedMm(0.5), 501);
  EXPECT_EQ(GcodeInfo(1000, 1).filamentUsedMm(std::nullopt), std::nullopt);
  EXPECT_EQ(GcodeInfo(1000, 1).filamentUsedMm(std::nan("")), std::nullopt);
  EXPECT_EQ(GcodeInfo().filamentUsedMm(0.5), std::nullopt);
}

TEST(GcodeInfo, FromFileSearchesOnlyHeadAndTail) {
  QTemporaryDir dir;
  // 200,000 bytes: the head states metres, the middle a decoy that must not be read,
  // the tail millimetres (which win).
  QByteArray content(200000, 'G');
  auto put = [&](qsizetype at, const QByteArray& text) { content.replace(at, text.size(), text); };
  put(100, "\n;Filament used: 1.5m\n");
  put(65536 + 1000, "\n; filament used [mm] = 9999\n");
  put(200000 - 1000, "\n; filament used [mm] = 1499.6\n");
  put(50, "\xff\xfe bad utf-8 \xc3\n");
  const auto info = runTask(GcodeInfo::fromFile(writeFile(dir, "big.gcode", content)));
  EXPECT_EQ(info, GcodeInfo(1500, 200000));

  // A file of at most 128 KiB is read whole.
  QByteArray small(100000, 'G');
  small.replace(65000, 29, "\n; filament used [mm] = 77\n\n\n");
  EXPECT_EQ(runTask(GcodeInfo::fromFile(writeFile(dir, "small.gcode", small))),
            GcodeInfo(77, 100000));

  EXPECT_EQ(runTask(GcodeInfo::fromFile(writeFile(dir, "empty.gcode", {}))),
            GcodeInfo(std::nullopt, 0));
  EXPECT_EQ(runTask(GcodeInfo::fromFile(dir.filePath("missing.gcode"))), GcodeInfo());
  EXPECT_EQ(runTask(GcodeInfo::fromFile(dir.path())), GcodeInfo());
}
