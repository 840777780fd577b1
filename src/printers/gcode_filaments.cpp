#include "printers/gcode_filaments.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include "core/async.h"
#include "core/errors.h"
#include "printers/print_job_values.h"

namespace {

// Bytes read per turn of the event loop: a few milliseconds of scanning.
constexpr qint64 chunkBytes = 256 * 1024;
// A longer line is cut here. No slicer writes such lines; the cap keeps memory bounded
// on a file that has no line breaks at all.
constexpr qsizetype maxLineChars = 1024 * 1024;

bool isDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// Splits decoded text into lines at "\n", "\r\n" and "\r", also when a line or a
// "\r\n" pair straddles two chunks.
class LineSplitter {
 public:
  explicit LineSplitter(GcodeFilaments::_Scan& scan) : _scan(scan) {}

  void feed(QStringView text) {
    qsizetype i = 0;
    if (_afterCr && !text.isEmpty()) {
      _afterCr = false;
      if (text.front() == u'\n') i = 1;
    }
    qsizetype start = i;
    const qsizetype n = text.size();
    const QChar* data = text.data();
    for (; i < n; ++i) {
      const char16_t c = data[i].unicode();
      if (c != u'\n' && c != u'\r') continue;
      _emit(text.sliced(start, i - start));
      if (c == u'\r') {
        if (i + 1 < n) {
          if (data[i + 1] == u'\n') ++i;
        } else {
          _afterCr = true;
        }
      }
      start = i + 1;
    }
    _keep(text.sliced(start));
  }

  void finish() {
    if (_pending) _scan.line(_partial);
    _partial.clear();
    _pending = false;
  }

 private:
  void _emit(QStringView piece) {
    if (!_pending) {
      _scan.line(piece.left(maxLineChars));
      return;
    }
    _keep(piece);
    _scan.line(_partial);
    _partial.clear();
    _pending = false;
  }

  void _keep(QStringView piece) {
    if (piece.isEmpty()) return;
    _pending = true;
    const qsizetype room = maxLineChars - _partial.size();
    if (room > 0) _partial.append(piece.left(room));
  }

  GcodeFilaments::_Scan& _scan;
  QString _partial;
  bool _pending = false;
  bool _afterCr = false;
};

}  // namespace

QCoro::Task<GcodeFilaments> GcodeFilaments::fromFile(QString path) {
  QFile file(path);
  auto failure = [&] {
    return BridgeException(
        QStringLiteral("Could not read G-code file %1: %2").arg(path, file.errorString()));
  };
  if (!file.open(QIODevice::ReadOnly)) throw failure();

  _Scan scan;
  LineSplitter lines(scan);
  QStringDecoder decoder(QStringDecoder::Utf8);
  QByteArray chunk;
  QString text;
  auto decode = [&](QByteArrayView bytes) {
    text.resize(decoder.requiredSpace(bytes.size()));
    const QChar* end = decoder.appendToBuffer(text.data(), bytes);
    text.truncate(end - text.constData());
    return QStringView(text);
  };
  for (;;) {
    chunk.resize(chunkBytes);
    const qint64 got = file.read(chunk.data(), chunkBytes);
    if (got < 0 || file.error() != QFileDevice::NoError) throw failure();
    if (got == 0) break;
    chunk.resize(got);
    lines.feed(decode(chunk));
    co_await sleepFor(std::chrono::milliseconds(0));
  }
  // A line break completes a multi-byte sequence cut off at the end of the file, so
  // it is replaced like any other malformed one.
  lines.feed(decode(QByteArrayView("\n")));
  lines.finish();
  co_return scan.result();
}

GcodeFilaments GcodeFilaments::parseLines(const QStringList& lines) {
  _Scan scan;
  for (const QString& line : lines) scan.line(line);
  return scan.result();
}

void GcodeFilaments::_Scan::line(QStringView text) {
  const qsizetype semicolon = text.indexOf(u';');
  const QStringView code = semicolon < 0 ? text : text.left(semicolon);

  // Tool words: T or t at the start or after white space, digits, then the end, white
  // space or "*" (a checksum).
  const qsizetype n = code.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = code[i].unicode();
    if (c != u'T' && c != u't') continue;
    if (i > 0 && !code[i - 1].isSpace()) continue;
    qsizetype j = i + 1;
    int number = 0;
    while (j < n && isDigit(code[j])) {
      // Digits beyond the tool range are only followed to their end.
      if (number < maxTools) number = number * 10 + (code[j].unicode() - u'0');
      ++j;
    }
    if (j == i + 1) continue;
    if (j < n && !code[j].isSpace() && code[j] != u'*') continue;
    if (number < maxTools) _seen.set(number);
    i = j - 1;
  }

  if (semicolon < 0) return;
  const QStringView comment = text.sliced(semicolon + 1).trimmed();
  const qsizetype equals = comment.indexOf(u'=');
  if (equals < 0) return;
  const QStringView key = comment.left(equals).trimmed();
  const bool isColour = key == u"filament_colour" || key == u"filament_color";
  const bool isType = key == u"filament_type";
  const bool isUsed = key == u"filament used [mm]";
  if (!isColour && !isType && !isUsed) return;

  static const QRegularExpression colourPattern(
      QStringLiteral("^#[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$"));
  const QStringList elements = _list(comment.sliced(equals + 1));
  for (int tool = 0; tool < elements.size(); ++tool) {
    const QString& element = elements[tool];
    if (isColour) {
      if (colourPattern.match(element).hasMatch()) _colors[tool] = element.left(7).toUpper();
    } else if (isType) {
      if (!element.isEmpty()) _materials[tool] = element;
    } else if (auto amount = jobvalue::parseDecimal(element); amount && *amount > 0) {
      _used.set(tool);
    }
  }
}

GcodeFilaments GcodeFilaments::_Scan::result() const {
  QList<int> tools;
  const auto all = _seen | _used;
  for (int tool = 0; tool < maxTools; ++tool) {
    if (all.test(tool)) tools.append(tool);
  }
  if (tools.isEmpty()) tools.append(0);
  return GcodeFilaments(tools, _colors, _materials);
}

QStringList GcodeFilaments::_Scan::_list(QStringView value) {
  QStringList elements;
  qsizetype start = 0;
  for (qsizetype i = 0; i <= value.size() && elements.size() < maxTools; ++i) {
    if (i < value.size() && value[i] != u';' && value[i] != u',') continue;
    QString element = value.sliced(start, i - start).trimmed().toString();
    element.remove(u'"');
    elements.append(element);
    start = i + 1;
  }
  return elements;
}
