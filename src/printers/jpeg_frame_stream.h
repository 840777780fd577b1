#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

// A broadcast stream of JPEG frames: every listener connected to `frame` gets each
// picture; the stream ends once, with `failed` or `finished`. A listener that
// connects late checks `isEnded` first.
class JpegFrameStream : public QObject {
  Q_OBJECT
 public:
  bool isEnded() const { return _ended; }

  // Producer side.
  void push(const QByteArray& jpeg) {
    if (!_ended) emit frame(jpeg);
  }
  void fail(const QString& error) {
    if (_ended) return;
    _ended = true;
    emit failed(error);
  }
  void finish() {
    if (_ended) return;
    _ended = true;
    emit finished();
  }

  // A stream that has already ended without a frame.
  static std::shared_ptr<JpegFrameStream> empty() {
    auto stream = std::make_shared<JpegFrameStream>();
    stream->_ended = true;
    return stream;
  }

 signals:
  void frame(const QByteArray& jpeg);
  void failed(const QString& error);
  void finished();

 private:
  bool _ended = false;
};
