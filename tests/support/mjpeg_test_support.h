#pragma once

// Helpers for tests of the LAN camera server: JPEG frames, a fake live camera, a raw
// MJPEG viewer, curl runs that keep the event loop turning, and the heap in use.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QMetaMethod>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "halcy/lan_mjpeg_server.h"
#include "support/test_support.h"

namespace mjpeg_test {

inline QByteArray encodeJpeg(const QImage& image, int quality = 85) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", quality);
  return bytes;
}

inline QByteArray solidJpeg(QColor color, int width = 64, int height = 48) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  return encodeJpeg(image);
}

// Random pixels compress badly: a large frame from a small image.
inline QImage noiseImage(int width, int height, quint32 seed = 7) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator rng(seed);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = 0xff000000u | (rng.generate() & 0xffffffu);
  }
  return image;
}

inline std::int64_t heapInUseBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

// A frame stream that counts who listens to its frames.
class CountedFrameStream : public JpegFrameStream {
 public:
  int listeners = 0;

 protected:
  void connectNotify(const QMetaMethod& signal) override {
    if (signal == QMetaMethod::fromSignal(&JpegFrameStream::frame)) ++listeners;
  }
  void disconnectNotify(const QMetaMethod& signal) override {
    if (signal == QMetaMethod::fromSignal(&JpegFrameStream::frame)) --listeners;
  }
};

// A printer's live camera under the test's control: a new stream per open.
class FakeLive {
 public:
  LanMjpegServer::LiveStreamOpener opener() {
    return [this]() -> std::shared_ptr<JpegFrameStream> {
      ++opens;
      if (throwOnOpen) throw BridgeException(QStringLiteral("camera gone"));
      if (endOnOpen) return JpegFrameStream::empty();
      _current = std::make_shared<CountedFrameStream>();
      return _current;
    };
  }
  // Someone listens to the newest stream.
  bool subscribed() const {
    return _current && _current->listeners > 0;
  }
  void push(const QByteArray& frame) {
    if (_current) _current->push(frame);
  }
  void fail(const QString& error) {
    if (_current) _current->fail(error);
  }
  void end() {
    if (_current) _current->finish();
  }

  int opens = 0;
  bool throwOnOpen = false;
  bool endOnOpen = false;

 private:
  std::shared_ptr<CountedFrameStream> _current;
};

// A viewer on a plain socket that parses the multipart stream as it arrives.
class MjpegViewer {
 public:
  MjpegViewer(const QString& host, quint16 port, const QString& path) {
    _socket.connectToHost(host, port);
    QObject::connect(&_socket, &QTcpSocket::connected, [this, path] {
      _socket.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: bridge\r\n\r\n");
    });
    QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _read(); });
  }

  bool closedByServer() const { return _socket.state() == QAbstractSocket::UnconnectedState; }
  bool headComplete() const { return _headDone; }
  int status() const { return _status; }
  QByteArray header(const QByteArray& name) const {
    auto it = _headers.find(name.toLower());
    return it == _headers.end() ? QByteArray() : it->second;
  }
  QByteArray rawHead() const { return _rawHead; }
  int frameCount() const { return _frames; }
  const QList<QByteArray>& frames() const { return _kept; }
  bool malformed() const { return _malformed; }
  void keepFrames(bool keep) { _keep = keep; }
  void close() { _socket.abort(); }

 private:
  void _read() {
    _buffer += _socket.readAll();
    if (!_headDone) {
      const auto end = _buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      _rawHead = _buffer.left(end + 4);
      const QList<QByteArray> lines = _buffer.left(end).split('\n');
      _status = lines.value(0).split(' ').value(1).toInt();
      for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const auto colon = line.indexOf(':');
        if (colon > 0) _headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
      }
      _buffer.remove(0, end + 4);
      _headDone = true;
    }
    for (;;) {
      const auto headEnd = _buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      const QByteArray partHead = _buffer.left(headEnd);
      const QByteArray expectStart = "--halcybridgeframe\r\nContent-Type: image/jpeg\r\nContent-Length: ";
      if (!partHead.startsWith(expectStart)) {
        _malformed = true;
        return;
      }
      bool ok = false;
      const qsizetype length = partHead.mid(expectStart.size()).toLongLong(&ok);
      if (!ok) {
        _malformed = true;
        return;
      }
      if (_buffer.size() < headEnd + 4 + length + 2) return;
      if (_buffer.mid(headEnd + 4 + length, 2) != "\r\n") _malformed = true;
      const QByteArray frame = _buffer.mid(headEnd + 4, length);
      ++_frames;
      if (_keep) _kept << frame;
      _buffer.remove(0, headEnd + 4 + length + 2);
    }
  }

  QTcpSocket _socket;
  QByteArray _buffer;
  QByteArray _rawHead;
  bool _headDone = false;
  int _status = 0;
  std::map<QByteArray, QByteArray> _headers;
  int _frames = 0;
  bool _keep = true;
  bool _malformed = false;
  QList<QByteArray> _kept;
};

struct CurlResult {
  int exitCode = -1;
  QByteArray output;
};

// Runs curl while the event loop keeps serving the server under test.
inline CurlResult runCurl(const QStringList& arguments, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QProcess curl;
  curl.setProgram(QStringLiteral("curl"));
  curl.setArguments(QStringList{QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*")} +
                    arguments);
  curl.setProcessChannelMode(QProcess::SeparateChannels);
  curl.start();
  waitUntil([&] { return curl.state() == QProcess::NotRunning; }, limit);
  if (curl.state() != QProcess::NotRunning) {
    curl.kill();
    curl.waitForFinished(2000);
  }
  return CurlResult{curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1, curl.readAllStandardOutput()};
}

}  // namespace mjpeg_test
