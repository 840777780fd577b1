#include "core/network_access.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>

#include "core/async.h"

namespace {

// The most a reply holds for its reader between two reads: past this the HTTP thread
// stops taking bytes from the socket until the reader catches up.
constexpr qint64 replyBuffer = 256 * 1024;

}  // namespace

namespace {
QPointer<QNetworkAccessManager>& sharedManagerSlot() {
  static QPointer<QNetworkAccessManager> manager;
  return manager;
}
}  // namespace

QNetworkAccessManager& sharedNetworkAccess() {
  QPointer<QNetworkAccessManager>& manager = sharedManagerSlot();
  if (!manager) {
    QCoreApplication* app = QCoreApplication::instance();
    manager = new QNetworkAccessManager(app);
    if (app) QObject::connect(app, &QCoreApplication::aboutToQuit, manager, [] { releaseSharedNetworkAccess(); });
  }
  return *manager;
}

void releaseSharedNetworkAccess() { delete sharedManagerSlot().data(); }

std::optional<int> httpStatusOf(const QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return std::nullopt;
  return status.toInt();
}

void abortReply(QNetworkReply* reply) {
  QPointer<QNetworkReply> guard(reply);
  if (!guard || guard->isFinished()) return;
  // The HTTP thread may already have reported the end of the request (a refused or
  // closed connection) in an event still queued for the reply. Delivered after an
  // abort it would be a second error, which Qt 6.4 answers with the warning
  // "QNetworkReplyImplPrivate::error: Internal problem". Taking it first ends the reply
  // the ordinary way.
  QCoreApplication::sendPostedEvents(guard, QEvent::MetaCall);
  if (!guard || guard->isFinished() || guard->error() != QNetworkReply::NoError) return;
  guard->abort();
}

QString byteSizeText(qint64 bytes) {
  constexpr qint64 kib = 1024;
  if (bytes > 0 && bytes % (kib * kib * kib) == 0) return QStringLiteral("%1 GiB").arg(bytes / (kib * kib * kib));
  if (bytes > 0 && bytes % (kib * kib) == 0) return QStringLiteral("%1 MiB").arg(bytes / (kib * kib));
  if (bytes > 0 && bytes % kib == 0) return QStringLiteral("%1 KiB").arg(bytes / kib);
  return QStringLiteral("%1 bytes").arg(bytes);
}

AnswerTooLarge::AnswerTooLarge(qint64 limit, std::optional<qint64> announced)
    : BridgeException(announced ? QStringLiteral("answer of %1 bytes is over the %2 limit")
                                      .arg(*announced)
                                      .arg(byteSizeText(limit))
                                : QStringLiteral("answer is over the %1 limit").arg(byteSizeText(limit))),
      _limit(limit),
      _announced(announced) {}

BoundedBody::BoundedBody(QNetworkReply* reply, qint64 limit) : QObject(reply), _reply(reply), _limit(limit) {
  reply->setReadBufferSize(std::min(replyBuffer, limit + 1));
  QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] { _checkHead(); });
  QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { _read(); });
}

void BoundedBody::_checkHead() {
  if (_over) return;
  bool known = false;
  const qint64 length = _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
  if (!known || length <= _limit) return;
  _announced = length;
  _over = true;
  _stop();
}

void BoundedBody::_read() {
  // Past the limit nothing more is taken: the full reply buffer holds the peer back
  // until the stop arrives.
  if (_over) return;
  _body += _reply->readAll();
  if (_body.size() <= _limit) return;
  _over = true;
  _body = QByteArray();
  _stop();
}

void BoundedBody::_stop() {
  if (_stopping) return;
  _stopping = true;
  // Not from inside the reply's own signal: aborting there would deliver its other
  // queued events within this call.
  QMetaObject::invokeMethod(
      this, [this] { abortReply(_reply); }, Qt::QueuedConnection);
}

QByteArray BoundedBody::take() {
  _checkHead();
  _read();
  if (_over) throw AnswerTooLarge(_limit, _announced);
  return std::exchange(_body, QByteArray());
}

// ---------------------------------------------------------------------------------
// PeerHttpExchange

namespace {

// Per read the socket holds at most this much; past it TCP holds the peer back.
constexpr qint64 socketBuffer = 64 * 1024;
// The head of an answer (status line and headers) and a chunk-size line.
constexpr qsizetype maxHeadBytes = 64 * 1024;
constexpr qsizetype maxLineBytes = 1024;

QString spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return QStringLiteral("%1 s").arg(span.count() / 1000);
  return QStringLiteral("%1 ms").arg(span.count());
}

}  // namespace

PeerHttpExchange::PeerHttpExchange(Request request, qint64 limit, std::chrono::milliseconds headLimit,
                                   std::optional<std::chrono::milliseconds> bodyLimit)
    : _request(std::move(request)),
      _limit(limit),
      _headLimit(headLimit),
      _bodyLimit(bodyLimit),
      _socket(new QTcpSocket(this)) {
  _socket->setProxy(QNetworkProxy::NoProxy);
  _socket->setReadBufferSize(socketBuffer);
}

PeerHttpExchange::~PeerHttpExchange() { _socket->abort(); }

void PeerHttpExchange::abort() {
  _aborted = true;
  _socket->abort();
}

QCoro::Task<PeerHttpExchange::Answer> PeerHttpExchange::run() {
  if (_running) throw PeerHttpError(QStringLiteral("the exchange already ran"));
  _running = true;
  const QUrl& url = _request.url;
  if (url.scheme().toLower() != QLatin1String("http") || url.host().isEmpty()) {
    throw PeerHttpError(QStringLiteral("only plain http addresses are fetched"));
  }
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() > 0) host += ':' + QByteArray::number(url.port());
  QByteArray head = _request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : _request.headers) {
    const QByteArray lower = name.toLower();
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Connection: close\r\n";
  if (!_request.body.isEmpty() || _request.method == "POST" || _request.method == "PUT") {
    head += "Content-Length: " + QByteArray::number(_request.body.size()) + "\r\n";
  }
  head += "\r\n";

  QPointer<PeerHttpExchange> self(this);
  const auto gone = [] { return PeerHttpError(QStringLiteral("request closed")); };
  const auto started = std::chrono::steady_clock::now();
  const auto headDeadline = started + _headLimit;
  _socket->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
  while (_socket->state() != QAbstractSocket::ConnectedState) {
    if (_aborted) throw gone();
    if (_socket->state() == QAbstractSocket::UnconnectedState) throw PeerHttpError(_socket->errorString());
    const bool woke = co_await waitForSignal(_socket, timeLeft(headDeadline), &QAbstractSocket::connected,
                                             &QAbstractSocket::stateChanged, &QAbstractSocket::errorOccurred);
    if (!self) throw gone();
    if (!woke && _socket->state() != QAbstractSocket::ConnectedState) {
      throw TimeoutError(QStringLiteral("no connection within ") + spanText(_headLimit));
    }
  }
  _socket->write(head + _request.body);

  std::optional<std::chrono::steady_clock::time_point> bodyDeadline;
  while (true) {
    if (_aborted) throw gone();
    if (_consume()) break;
    if (_stage != Stage::head && !bodyDeadline) {
      bodyDeadline = _bodyLimit ? std::chrono::steady_clock::now() + *_bodyLimit : headDeadline;
    }
    if (_socket->state() == QAbstractSocket::UnconnectedState && _socket->bytesAvailable() == 0) {
      if (_stage == Stage::untilClose) break;
      if (_aborted) throw gone();
      throw PeerHttpError(_stage == Stage::head ? QStringLiteral("the connection closed without an answer")
                                                : QStringLiteral("the connection closed in the middle of the answer"));
    }
    const auto deadline = bodyDeadline ? *bodyDeadline : headDeadline;
    if (timeLeft(deadline).count() == 0) {
      throw TimeoutError(bodyDeadline && _bodyLimit ? QStringLiteral("answer not complete within ") + spanText(*_bodyLimit)
                                                    : QStringLiteral("no whole answer within ") + spanText(_headLimit));
    }
    co_await waitForSignal(_socket, timeLeft(deadline), &QIODevice::readyRead, &QAbstractSocket::stateChanged,
                           &QAbstractSocket::errorOccurred);
    if (!self) throw gone();
  }
  _socket->abort();
  co_return std::exchange(_answer, Answer{});
}

bool PeerHttpExchange::_parseHead() {
  const qsizetype end = _buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    if (_buffer.size() > maxHeadBytes) throw PeerHttpError(QStringLiteral("the answer's head is too large"));
    return false;
  }
  const QList<QByteArray> lines = _buffer.left(end).split('\n');
  _buffer.remove(0, end + 4);
  const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
  bool ok = false;
  const int code = status.value(1).toInt(&ok);
  if (!status.value(0).startsWith("HTTP/1.") || !ok || code < 100 || code > 999) {
    throw PeerHttpError(QStringLiteral("the answer is not HTTP"));
  }
  _answer = Answer{};
  _answer.status = code;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon <= 0) continue;
    _answer.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
  }
  return true;
}

void PeerHttpExchange::_appendBody(const QByteArray& bytes) {
  if (_answer.body.size() + bytes.size() > _limit) throw AnswerTooLarge(_limit, std::nullopt);
  _answer.body += bytes;
}

bool PeerHttpExchange::_consume() {
  _buffer += _socket->readAll();
  while (true) {
    switch (_stage) {
      case Stage::head: {
        if (!_parseHead()) return false;
        // An interim answer (100 Continue) is followed by the real one.
        if (_answer.status < 200) continue;
        const int status = _answer.status;
        std::optional<qint64> length;
        bool chunked = false;
        for (const auto& [name, value] : _answer.headers) {
          if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked = true;
          if (name == "content-length") {
            bool ok = false;
            const qint64 announced = value.toLongLong(&ok);
            if (!ok || announced < 0 || (length && *length != announced)) {
              throw PeerHttpError(QStringLiteral("the answer's length is not readable"));
            }
            length = announced;
          }
        }
        if (_request.method == "HEAD" || status == 204 || status == 304) {
          _stage = Stage::done;
        } else if (chunked) {
          _stage = Stage::chunkSize;
        } else if (length) {
          if (*length > _limit) throw AnswerTooLarge(_limit, length);
          _left = *length;
          _stage = _left == 0 ? Stage::done : Stage::sizedBody;
        } else {
          _stage = Stage::untilClose;
        }
        continue;
      }
      case Stage::sizedBody:
      case Stage::chunkData: {
        const qsizetype take = static_cast<qsizetype>(std::min<qint64>(_left, _buffer.size()));
        if (take > 0) {
          _appendBody(_buffer.left(take));
          _buffer.remove(0, take);
          _left -= take;
        }
        if (_left > 0) return false;
        _stage = _stage == Stage::sizedBody ? Stage::done : Stage::chunkEnd;
        continue;
      }
      case Stage::chunkSize: {
        const qsizetype end = _buffer.indexOf("\r\n");
        if (end < 0) {
          if (_buffer.size() > maxLineBytes) throw PeerHttpError(QStringLiteral("the answer's chunks are not readable"));
          return false;
        }
        bool ok = false;
        const qint64 size = _buffer.left(end).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) throw PeerHttpError(QStringLiteral("the answer's chunks are not readable"));
        if (size > _limit - _answer.body.size()) throw AnswerTooLarge(_limit, std::nullopt);
        _buffer.remove(0, end + 2);
        _left = size;
        _stage = size == 0 ? Stage::trailer : Stage::chunkData;
        continue;
      }
      case Stage::chunkEnd:
        if (_buffer.size() < 2) return false;
        if (!_buffer.startsWith("\r\n")) throw PeerHttpError(QStringLiteral("the answer's chunks are not readable"));
        _buffer.remove(0, 2);
        _stage = Stage::chunkSize;
        continue;
      case Stage::trailer: {
        const qsizetype end = _buffer.indexOf("\r\n");
        if (end < 0) {
          if (_buffer.size() > maxLineBytes) throw PeerHttpError(QStringLiteral("the answer's chunks are not readable"));
          return false;
        }
        _buffer.remove(0, end + 2);
        if (end == 0) _stage = Stage::done;
        continue;
      }
      case Stage::untilClose:
        _appendBody(_buffer);
        _buffer.clear();
        return false;
      case Stage::done:
        return true;
    }
  }
}
