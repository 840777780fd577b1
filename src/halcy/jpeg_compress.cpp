#include "halcy/jpeg_compress.h"

#include <QBuffer>
#include <cmath>

#include "core/async.h"

std::vector<JpegCompress::Candidate> JpegCompress::ladder(int width) {
  std::vector<Candidate> steps;
  if (width < minWidth) return steps;
  // Quality and width step down together, so even a 4K frame needs only a dozen
  // encodes, most of them small.
  int w = width;
  size_t q = 0;
  for (;;) {
    steps.push_back({w, qualities[q]});
    if (w == minWidth) break;
    w = std::max(minWidth, static_cast<int>(std::lround(w * widthFactor)));
    q = std::min(q + 1, qualities.size() - 1);
  }
  return steps;
}

QByteArray JpegCompress::encode(const QImage& image, int width, int quality) {
  const QImage scaled =
      width == image.width()
          ? image
          : image.scaled(width, std::max(1, static_cast<int>(std::lround(double(image.height()) * width / image.width()))),
                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  scaled.save(&buffer, "JPEG", quality);
  return out;
}

QByteArray JpegCompress::forUpload(const QByteArray& bytes) {
  if (bytes.size() <= maxBytes) return bytes;
  const QImage image = QImage::fromData(bytes);
  if (image.isNull() || image.width() <= 0) return bytes;
  for (const Candidate& c : ladder(image.width())) {
    QByteArray out = encode(image, c.width, c.quality);
    if (!out.isEmpty() && out.size() <= maxBytes) return out;
  }
  return encode(image, minWidth, fallbackQuality);
}

QCoro::Task<QByteArray> JpegCompress::forUploadSliced(QByteArray bytes) {
  if (bytes.size() <= maxBytes) co_return bytes;
  const QImage image = QImage::fromData(bytes);
  if (image.isNull() || image.width() <= 0) co_return bytes;
  for (const Candidate& c : ladder(image.width())) {
    co_await sleepFor(std::chrono::milliseconds(0));
    QByteArray out = encode(image, c.width, c.quality);
    if (!out.isEmpty() && out.size() <= maxBytes) co_return out;
  }
  co_await sleepFor(std::chrono::milliseconds(0));
  co_return encode(image, minWidth, fallbackQuality);
}
