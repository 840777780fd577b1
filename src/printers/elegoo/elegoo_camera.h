#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "printers/jpeg_frame_stream.h"

// Splits an MJPEG byte stream into whole JPEG images: a frame runs from FF D8 to the
// next FF D9 (an FF D8 inside a frame does not restart it), bytes between frames
// (multipart boundaries, part headers) are dropped, and the scan state carries over
// from one piece of the stream to the next. A frame longer than the limit is dropped
// and scanning resumes at the next FF D8, so a stream that never ends a frame cannot
// grow memory without bound.
class JpegFramer {
 public:
  static constexpr qsizetype defaultMaxFrame = 8 * 1024 * 1024;

  explicit JpegFramer(qsizetype maxFrame = defaultMaxFrame) : _maxFrame(maxFrame) {}

  // Scans `bytes`; `onFrame` gets each whole image and returns false to stop the scan
  // (the rest of `bytes` is then left unread).
  void feed(QByteArrayView bytes, const std::function<bool(QByteArray)>& onFrame);
  // Forgets a partial frame and the scan state.
  void reset();

  // Frames dropped for their size since construction.
  int droppedFrames() const { return _dropped; }

 private:
  qsizetype _maxFrame;
  QByteArray _frame;
  bool _inFrame = false;
  bool _previousWasFF = false;
  int _dropped = 0;
};

// Limits of one camera connection.
struct ElegooCameraTimings {
  // Opening the connection and sending the request.
  std::chrono::milliseconds connect{10000};
  // From the request until the head of the answer.
  std::chrono::milliseconds head{10000};
  // A whole snapshot capture.
  std::chrono::milliseconds capture{25000};
};

// The MJPEG camera of an Elegoo printer, read over plain HTTP from the printer's
// address: one frame for snapshots, or a stream of frames for the live view. It knows
// nothing of the model; the adapter gives port and path.
class ElegooCamera {
 public:
  using Timings = ElegooCameraTimings;

  ElegooCamera(QString host, int port, QString path, std::function<QString()> label, Timings timings = {});

  // The first whole JPEG image of the stream, or none. Never fails: a failure is
  // logged as a warning and gives none.
  QCoro::Task<std::optional<QByteArray>> captureFrame() const;

  // Whole JPEG images for as long as the stream is held; the connection opens now and
  // is closed when the last holder drops the stream. Failures end the stream with
  // `failed`, the camera's end of the answer with `finished`; it does not reconnect.
  std::shared_ptr<JpegFrameStream> liveFrames() const;

  // The stream address: http, the printer's address and port, the path as given.
  // Invalid when the address cannot form one.
  QUrl streamUri() const;

 private:
  // Work that may outlive the camera takes copies of what it needs.
  static QCoro::Task<std::optional<QByteArray>> _capture(QUrl url, Timings timings,
                                                         std::function<QString()> label);

  QString _host;
  int _port;
  QString _path;
  std::function<QString()> _labelProvider;
  Timings _timings;
};
