#pragma once

#include <qcoro/qcorotask.h>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <bitset>

// What a G-code file says about its filaments: the tools it uses and the colour and
// material the slicer gave each tool.
class GcodeFilaments {
 public:
  static constexpr int maxTools = 16;

  // What a file without tool words or filament comments says: tool 0 alone.
  GcodeFilaments() : _tools{0} {}
  GcodeFilaments(QList<int> tools, QMap<int, QString> colors, QMap<int, QString> materials)
      : _tools(std::move(tools)), _colors(std::move(colors)), _materials(std::move(materials)) {}

  // Ascending, without repeats, each 0 to 15; tool 0 alone when the file names none.
  const QList<int>& tools() const { return _tools; }
  // Tool number to "#RRGGBB" (upper case).
  const QMap<int, QString>& colors() const { return _colors; }
  const QMap<int, QString>& materials() const { return _materials; }

  // Streams the whole file (lines end at "\n", "\r\n" or "\r"; malformed UTF-8 is
  // replaced) and gives the event loop a turn after every chunk. Fails with the reading
  // error when the file cannot be read.
  static QCoro::Task<GcodeFilaments> fromFile(QString path);
  static GcodeFilaments parseLines(const QStringList& lines);

  bool operator==(const GcodeFilaments&) const = default;

  class _Scan {
   public:
    void line(QStringView text);
    GcodeFilaments result() const;

   private:
    static QStringList _list(QStringView value);

    std::bitset<maxTools> _seen;
    std::bitset<maxTools> _used;
    QMap<int, QString> _colors;
    QMap<int, QString> _materials;
  };

 private:
  QList<int> _tools;
  QMap<int, QString> _colors;
  QMap<int, QString> _materials;
};
