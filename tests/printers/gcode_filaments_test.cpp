#include "printers/gcode_filaments.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "core/errors.h"
#include "support/test_support.h"

namespace {

using Map = QMap<int, QString>;

}  // namespace

TEST(GcodeFilaments, ToolWordsAndUsedFilament) {
  struct Case {
    QStringList lines;
    QList<int> tools;
  };
  const std::vector<Case> cases = {
      {{}, {0}},
      {{"G1 X1 Y2", "; nothing here"}, {0}},
      {{"G1 X1 ; T1"}, {0}},
      {{"T16", "M104 T2 S210", "T3*45", "t4", "\tT5", "XT6", "T7a", "T8;comment", "T"},
       {2, 3, 4, 5, 8}},
      {{"T1 T1 T0"}, {0, 1}},
      // A number too large for any integer is no tool, and certainly not tool 0.
      {{"T99999999999999999999999", "T1"}, {1}},
      {{"T000000000000000000000009"}, {9}},
      {{"; filament used [mm] = 0.00, 120.5, 0, 33"}, {1, 3}},
      {{"; filament used [mm] = x;-5;1e2"}, {2}},
      {{"T1", "; filament used [mm] = 5"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.join(" | ").toStdString());
    EXPECT_EQ(GcodeFilaments::parseLines(c.lines).tools(), c.tools);
  }
}

TEST(GcodeFilaments, ColoursAndMaterialsFromSlicerComments) {
  struct Case {
    QStringList lines;
    Map colors;
    Map materials;
  };
  const std::vector<Case> cases = {
      {{"; filament_colour = #ff8000aa;ff8000;\"#00AE42\""}, {{0, "#FF8000"}, {2, "#00AE42"}}, {}},
      {{"; filament_color = #123456,#12345"}, {{0, "#123456"}}, {}},
      {{"; filament_type = PLA;;\" PETG\" ; ASA "}, {}, {{0, "PLA"}, {2, " PETG"}, {3, "ASA"}}},
      // Keys are compared exactly.
      {{"; Filament_type = PLA", "; filament_types = PLA", ";filament_type=TPU"}, {}, {{0, "TPU"}}},
      // A later line overwrites element by element.
      {{"; filament_colour = #111111;#222222", "; filament_colour = bad;#333333"},
       {{0, "#111111"}, {1, "#333333"}},
       {}},
      {{"T0 ; filament_type = PLA"}, {}, {{0, "PLA"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.join(" | ").toStdString());
    const auto f = GcodeFilaments::parseLines(c.lines);
    EXPECT_EQ(f.colors(), c.colors);
    EXPECT_EQ(f.materials(), c.materials);
  }

  // Only the first 16 elements count.
  QStringList many;
  for (int i = 0; i < 20; ++i) many << QStringLiteral("M%1").arg(i);
  const auto f = GcodeFilaments::parseLines({"; filament_type = " + many.join(';')});
  EXPECT_EQ(f.materials().size(), 16);
  EXPECT_EQ(f.materials().lastKey(), 15);
}

TEST(GcodeFilaments, FromFileHandlesEveryLineEndAndMalformedUtf8) {
  QTemporaryDir dir;
  const QByteArray content =
      "T1\rT2\r\nT3\n; filament_type = PLA\xff;PETG\r; filament_colour = #00ae42\r\nT4";
  const auto f = runTask(GcodeFilaments::fromFile(writeFile(dir, "mixed.gcode", content)));
  EXPECT_EQ(f.tools(), (QList<int>{1, 2, 3, 4}));
  EXPECT_EQ(f.materials(), (Map{{0, QStringLiteral("PLA\uFFFD")}, {1, "PETG"}}));
  EXPECT_EQ(f.colors(), (Map{{0, "#00AE42"}}));
}

TEST(GcodeFilaments, FromFileKeepsLinesThatStraddleReadChunks) {
  // The reader takes 256 KiB at a time; put a tool word, a two-byte character and a
  // "\r\n" pair across those boundaries.
  constexpr qsizetype chunk = 256 * 1024;
  QByteArray content;
  auto fillTo = [&](qsizetype offset) {
    while (content.size() < offset - 8) content += "G1 X1\n";
    content += QByteArray(offset - content.size(), ' ');
  };
  fillTo(chunk - 1);
  content += "T7\n";  // "T" | "7"
  fillTo(2 * chunk - 20);
  content += "; filament_type = Pé;X\n";  // "é" split between its two bytes
  fillTo(3 * chunk - 1);
  content += "\r\nT9\n";  // "\r" | "\n"
  content += "T10";       // last line without a line end
  QTemporaryDir dir;
  const auto f = runTask(GcodeFilaments::fromFile(writeFile(dir, "chunks.gcode", content)));
  EXPECT_EQ(f.tools(), (QList<int>{7, 9, 10}));
  EXPECT_EQ(f.materials(), (Map{{0, QStringLiteral("Pé")}, {1, "X"}}));

  // A file that ends inside a multi-byte character still yields its lines.
  const auto cut = runTask(
      GcodeFilaments::fromFile(writeFile(dir, "cut.gcode", "T3\n; filament_type = PL\xc3")));
  EXPECT_EQ(cut.tools(), (QList<int>{3}));
  EXPECT_EQ(cut.materials(), (Map{{0, QStringLiteral("PL\uFFFD")}}));
}

TEST(GcodeFilaments, FromFileLetsTheEventLoopRunAndReportsReadErrors) {
  QTemporaryDir dir;
  QByteArray content;
  while (content.size() < 3 * 1024 * 1024) content += "G1 X10.5 Y20.25 E0.0123\n";
  content += "T2\n";
  const QString path = writeFile(dir, "large.gcode", content);

  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(0);
  const auto f = runTask(GcodeFilaments::fromFile(path));
  ticker.stop();
  EXPECT_EQ(f.tools(), (QList<int>{2}));
  EXPECT_GE(ticks, 5);  // the loop got a turn between chunks

  EXPECT_THROW(runTask(GcodeFilaments::fromFile(dir.filePath("missing.gcode"))), BridgeException);
  EXPECT_THROW(runTask(GcodeFilaments::fromFile(dir.path())), BridgeException);
}
