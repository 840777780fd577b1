#pragma once

#include <QByteArray>
#include <QImage>
#include <qcoro/qcorotask.h>
#include <vector>

// Shrinks a camera frame to the cloud's snapshot size limit: re-encoded at falling
// quality and width until it fits, or at last 320 pixels wide at quality 28.
class JpegCompress {
 public:
  static constexpr qsizetype maxBytes = 143360;
  static constexpr int minWidth = 320;
  static constexpr double widthFactor = 0.85;
  static constexpr int fallbackQuality = 28;
  static inline const std::vector<int> qualities{82, 68, 54, 42, 32};

  struct Candidate {
    int width;
    int quality;
  };

  static QByteArray forUpload(const QByteArray& bytes);
  // The same, giving the event loop a turn between two encodes.
  static QCoro::Task<QByteArray> forUploadSliced(QByteArray bytes);

  // The ladder for an image `width` pixels wide: the own width at quality 82, then
  // each step 0.85 times narrower (never below 320) and one quality lower, the
  // lowest quality held until the width reaches 320. Empty below 320 pixels.
  static std::vector<Candidate> ladder(int width);
  static QByteArray encode(const QImage& image, int width, int quality);
};
