// The two MJPEG splitters (the Elegoo camera's framer and the Bambu live-view parser):
// every frame runs from FF D8 to FF D9, and how the stream is cut into pieces never
// changes the frames.
#include "printers/bambu/bambu_camera_io.h"
#include "printers/elegoo/elegoo_camera.h"
#include "support/fuzz_support.h"

namespace {

// Piece lengths from the first byte; the rest is the stream.
QList<QByteArrayView> pieces(QByteArrayView stream, quint8 seed) {
  QList<QByteArrayView> out;
  qsizetype at = 0;
  int step = 0;
  while (at < stream.size()) {
    const qsizetype length = std::min<qsizetype>(1 + ((seed >> (step % 8)) & 0x0F) * (step % 3 + 1), stream.size() - at);
    out.append(stream.sliced(at, length));
    at += length;
    ++step;
  }
  return out;
}

QList<QByteArray> framerFrames(const QList<QByteArrayView>& parts, qsizetype maxFrame) {
  JpegFramer framer(maxFrame);
  QList<QByteArray> frames;
  for (const QByteArrayView part : parts) {
    framer.feed(part, [&frames](QByteArray frame) {
      frames.append(std::move(frame));
      return true;
    });
  }
  return frames;
}

QList<QByteArray> parserFrames(const QList<QByteArrayView>& parts) {
  MjpegStreamParser parser;
  QList<QByteArray> frames;
  for (const QByteArrayView part : parts) frames += parser.addChunk(part.toByteArray());
  return frames;
}

void checkShape(const QList<QByteArray>& frames, qsizetype maxFrame) {
  for (const QByteArray& f : frames) {
    if (f.size() < 4 || !f.startsWith("\xFF\xD8") || !f.endsWith("\xFF\xD9") || f.size() > maxFrame) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  if (size < 1) return 0;
  const QByteArrayView stream(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  const QList<QByteArrayView> whole{stream};
  const QList<QByteArrayView> cut = pieces(stream, data[0]);

  for (const qsizetype maxFrame : {qsizetype(64), JpegFramer::defaultMaxFrame}) {
    const QList<QByteArray> once = framerFrames(whole, maxFrame);
    checkShape(once, maxFrame);
    if (framerFrames(cut, maxFrame) != once) __builtin_trap();
  }
  const QList<QByteArray> once = parserFrames(whole);
  checkShape(once, MjpegStreamParser::cap);
  if (parserFrames(cut) != once) __builtin_trap();
  return 0;
}
