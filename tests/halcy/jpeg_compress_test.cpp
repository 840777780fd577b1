#include <gtest/gtest.h>

#include <QImage>

#include "halcy/jpeg_compress.h"
#include "support/mjpeg_test_support.h"
#include "support/test_support.h"

using namespace mjpeg_test;

namespace {

// A real JPEG padded after its end marker to exactly `size` bytes (decoders stop at
// the end marker).
QByteArray jpegOfSize(qsizetype size) {
  QByteArray bytes = encodeJpeg(noiseImage(400, 60), 90);
  EXPECT_LT(bytes.size(), size);
  bytes.append(size - bytes.size(), '\0');
  return bytes;
}

TEST(JpegCompress, LadderStepsWidthAndQualityTogether) {
  using C = JpegCompress::Candidate;
  auto pairs = [](const std::vector<C>& steps) {
    std::vector<std::pair<int, int>> out;
    for (const auto& s : steps) out.emplace_back(s.width, s.quality);
    return out;
  };
  EXPECT_EQ(pairs(JpegCompress::ladder(1920)),
            (std::vector<std::pair<int, int>>{{1920, 82}, {1632, 68}, {1387, 54}, {1179, 42}, {1002, 32}, {852, 32},
                                              {724, 32}, {615, 32}, {523, 32}, {445, 32}, {378, 32}, {321, 32},
                                              {320, 32}}));
  EXPECT_EQ(pairs(JpegCompress::ladder(376)), (std::vector<std::pair<int, int>>{{376, 82}, {320, 68}}));
  EXPECT_EQ(pairs(JpegCompress::ladder(320)), (std::vector<std::pair<int, int>>{{320, 82}}));
  EXPECT_TRUE(JpegCompress::ladder(319).empty());
}

TEST(JpegCompress, SizeLimitBoundaryAndUndecodableInput) {
  const QByteArray atLimit = jpegOfSize(143360);
  EXPECT_EQ(JpegCompress::forUpload(atLimit), atLimit);

  const QByteArray overLimit = jpegOfSize(143361);
  const QByteArray shrunk = JpegCompress::forUpload(overLimit);
  EXPECT_NE(shrunk, overLimit);
  EXPECT_LE(shrunk.size(), 143360);
  const QImage decoded = QImage::fromData(shrunk, "JPEG");
  EXPECT_EQ(decoded.width(), 400);  // fits at its own width

  const QByteArray garbage(200000, 'x');
  EXPECT_EQ(JpegCompress::forUpload(garbage), garbage);
}

TEST(JpegCompress, LargeFramesFitAndNarrowOnesFallBackTo320AtQuality28) {
  const QImage frame = noiseImage(1920, 1080);
  const QByteArray big = encodeJpeg(frame, 95);
  ASSERT_GT(big.size(), 143360);
  const QByteArray out = JpegCompress::forUpload(big);
  EXPECT_LE(out.size(), 143360);
  const QImage decoded = QImage::fromData(out, "JPEG");
  ASSERT_FALSE(decoded.isNull());
  EXPECT_NEAR(double(decoded.width()) / decoded.height(), 1920.0 / 1080.0, 0.01);
  EXPECT_EQ(runTask(JpegCompress::forUploadSliced(big)), out);

  // Below 320 pixels there are no candidates: 320 wide at quality 28, whatever its size.
  const QImage narrow = noiseImage(300, 400);
  const QByteArray narrowJpeg = encodeJpeg(narrow, 100);
  ASSERT_GT(narrowJpeg.size(), 143360);
  const QByteArray fallback = JpegCompress::forUpload(narrowJpeg);
  const QImage fallbackImage = QImage::fromData(fallback, "JPEG");
  EXPECT_EQ(fallbackImage.width(), 320);
  EXPECT_EQ(fallbackImage.height(), 427);
  EXPECT_EQ(fallback, JpegCompress::encode(QImage::fromData(narrowJpeg), 320, 28));
}

}  // namespace
