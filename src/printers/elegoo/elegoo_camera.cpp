#include "printers/elegoo/elegoo_camera.h"

#include <QNetworkRequest>
#include <QPointer>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "printers/elegoo/elegoo_http_io.h"

using elegoo_io::ReplyPtr;

namespace {

// At most this much of the stream waits in memory before it is scanned.
constexpr qint64 readBuffer = 64 * 1024;

QString oversizeWarning(const QString& label) {
  return QStringLiteral("Elegoo camera ") + label + QStringLiteral(" dropped a frame larger than ") +
         QString::number(JpegFramer::defaultMaxFrame / (1024 * 1024)) + QStringLiteral(" MiB");
}

// Asks for the stream.
ReplyPtr requestStream(const QUrl& url) {
  if (!url.isValid()) throw BridgeException(QStringLiteral("Invalid camera address"));
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  ReplyPtr reply(sharedNetworkAccess().get(request));
  reply->setReadBufferSize(readBuffer);
  return reply;
}

// Waits for the head of the stream; fails unless the camera answers 200.
QCoro::Task<> awaitStreamHead(QNetworkReply* reply, ElegooCameraTimings timings,
                              std::chrono::steady_clock::time_point deadline) {
  co_await elegoo_io::awaitHead(reply, std::min(timings.connect, timeLeft(deadline)),
                                std::min(timings.head, timeLeft(deadline)));
  const std::optional<int> status = httpStatusOf(reply);
  if (!status) throw BridgeException(reply->errorString());
  if (*status != 200) throw BridgeException(QStringLiteral("MJPEG stream returned HTTP ") + QString::number(*status));
}

// Shared between a live stream's holder and the work that feeds it.
struct LiveState {
  QNetworkReply* reply = nullptr;
  bool cancelled = false;
};

QCoro::Task<> runLive(QUrl url, ElegooCameraTimings timings, std::function<QString()> label,
                      QPointer<JpegFrameStream> stream, std::shared_ptr<LiveState> state) {
  ReplyPtr reply;
  try {
    reply = requestStream(url);
    // Leaving the live view while it opens abandons the request at once.
    state->reply = reply.get();
    // The opening limits apply; the stream itself may run for ever.
    const auto deadline = std::chrono::steady_clock::now() + timings.connect + timings.head;
    co_await awaitStreamHead(reply.get(), timings, deadline);
  } catch (...) {
    state->reply = nullptr;
    if (state->cancelled || !stream) co_return;
    const QString error = describeException(std::current_exception());
    appLog().warn(QStringLiteral("Elegoo camera ") + label() + QStringLiteral(" live view failed: ") + error);
    stream->fail(error);
    co_return;
  }
  if (state->cancelled || !stream) {
    state->reply = nullptr;
    co_return;
  }

  JpegFramer framer;
  bool warned = false;
  while (true) {
    const QByteArray chunk = reply->readAll();
    framer.feed(chunk, [&](QByteArray frame) {
      if (stream) stream->push(frame);
      return !state->cancelled && stream;
    });
    if (state->cancelled || !stream) break;
    if (framer.droppedFrames() > 0 && !warned) {
      warned = true;
      appLog().warn(oversizeWarning(label()));
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0) {
      if (reply->error() != QNetworkReply::NoError) {
        stream->fail(reply->errorString());
      } else {
        stream->finish();
      }
      break;
    }
    co_await waitForSignal(reply.get(), std::chrono::hours(24), &QNetworkReply::readyRead,
                           &QNetworkReply::finished);
  }
  state->reply = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- framing

void JpegFramer::reset() {
  _frame = QByteArray();
  _inFrame = false;
  _previousWasFF = false;
}

void JpegFramer::feed(QByteArrayView bytes, const std::function<bool(QByteArray)>& onFrame) {
  const auto* data = reinterpret_cast<const uchar*>(bytes.data());
  const qsizetype size = bytes.size();
  qsizetype i = 0;
  while (i < size) {
    if (!_inFrame) {
      for (; i < size; ++i) {
        const uchar byte = data[i];
        if (_previousWasFF && byte == 0xD8) {
          _inFrame = true;
          _previousWasFF = false;
          _frame = QByteArray("\xFF\xD8", 2);
          ++i;
          break;
        }
        _previousWasFF = byte == 0xFF;
      }
      continue;
    }
    // Inside a frame: take bytes up to its end, but never more than the room left.
    const qsizetype start = i;
    const qsizetype end = std::min(size, i + (_maxFrame - _frame.size()));
    bool complete = false;
    for (; i < end; ++i) {
      const uchar byte = data[i];
      if (_previousWasFF && byte == 0xD9) {
        complete = true;
        ++i;
        break;
      }
      _previousWasFF = byte == 0xFF;
    }
    _frame.append(bytes.data() + start, i - start);
    if (complete) {
      QByteArray frame = std::move(_frame);
      _frame = QByteArray();
      _inFrame = false;
      _previousWasFF = false;
      if (!onFrame(std::move(frame))) return;
    } else if (i < size) {
      // The frame is full and goes on: drop it and look for the next start.
      ++_dropped;
      _frame = QByteArray();
      _inFrame = false;
    }
  }
}

// ---------------------------------------------------------------- camera

ElegooCamera::ElegooCamera(QString host, int port, QString path, std::function<QString()> label, Timings timings)
    : _host(std::move(host)),
      _port(port),
      _path(std::move(path)),
      _labelProvider(std::move(label)),
      _timings(timings) {}

QUrl ElegooCamera::streamUri() const {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(_host, QUrl::StrictMode);
  url.setPort(_port);
  const qsizetype query = _path.indexOf(QLatin1Char('?'));
  url.setPath(query < 0 ? _path : _path.left(query), QUrl::StrictMode);
  if (query >= 0) url.setQuery(_path.mid(query + 1), QUrl::StrictMode);
  // Only a bare address makes a camera address (no user part, path or port in it).
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return {};
  return url;
}

QCoro::Task<std::optional<QByteArray>> ElegooCamera::captureFrame() const {
  return _capture(streamUri(), _timings, _labelProvider);
}

QCoro::Task<std::optional<QByteArray>> ElegooCamera::_capture(QUrl url, Timings timings,
                                                              std::function<QString()> label) {
  const auto labelText = [&label] { return label ? label() : QStringLiteral("pending"); };
  try {
    const auto deadline = std::chrono::steady_clock::now() + timings.capture;
    ReplyPtr reply = requestStream(url);
    co_await awaitStreamHead(reply.get(), timings, deadline);
    JpegFramer framer;
    std::optional<QByteArray> result;
    bool warned = false;
    while (true) {
      framer.feed(reply->readAll(), [&result](QByteArray frame) {
        result = std::move(frame);
        return false;
      });
      if (result) co_return result;
      if (framer.droppedFrames() > 0 && !warned) {
        warned = true;
        appLog().warn(oversizeWarning(labelText()));
      }
      if (reply->isFinished() && reply->bytesAvailable() == 0) {
        if (reply->error() != QNetworkReply::NoError) throw BridgeException(reply->errorString());
        co_return std::nullopt;
      }
      if (!co_await waitForSignal(reply.get(), timeLeft(deadline), &QNetworkReply::readyRead,
                                  &QNetworkReply::finished) &&
          reply->bytesAvailable() == 0 && !reply->isFinished()) {
        throw TimeoutError(QStringLiteral("No whole frame within ") + elegoo_io::spanText(timings.capture));
      }
    }
  } catch (...) {
    appLog().warn(QStringLiteral("Elegoo camera ") + labelText() + QStringLiteral(" capture failed: ") +
                  describeException(std::current_exception()));
  }
  co_return std::nullopt;
}

std::shared_ptr<JpegFrameStream> ElegooCamera::liveFrames() const {
  auto state = std::make_shared<LiveState>();
  // Dropping the stream is leaving the live view: the connection is abandoned.
  std::shared_ptr<JpegFrameStream> stream(new JpegFrameStream, [state](JpegFrameStream* s) {
    state->cancelled = true;
    abortReply(state->reply);
    s->deleteLater();
  });
  std::function<QString()> label = _labelProvider;
  if (!label) label = [] { return QStringLiteral("pending"); };
  runDetached(runLive(streamUri(), _timings, std::move(label), QPointer<JpegFrameStream>(stream.get()), state));
  return stream;
}
