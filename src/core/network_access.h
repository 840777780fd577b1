#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/errors.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

// The one HTTP client manager of the process. Each manager runs an HTTP thread of its
// own, so every HTTP user shares this one. Created on first use, owned by the
// application object.
QNetworkAccessManager& sharedNetworkAccess();

// Frees the shared manager while the application object still exists. Freed later, as
// one of the application's children, its HTTP thread may still deliver an event after
// the application is gone, which crashes the process on its way out. Runs by itself
// when the event loop quits; programs that never run it call this before they end.
void releaseSharedNetworkAccess();

// The HTTP status of an answered request; none before the head arrived or when there
// was no answer (an error status still counts as an answer).
std::optional<int> httpStatusOf(const QNetworkReply* reply);

// Stops a reply that is still under way. What the HTTP thread already reported for it
// is delivered first (the reply's own queued events, so its `finished` may run inside
// this call); a reply that ended that way is not aborted, as a second error would make
// Qt warn. Freeing the reply stops what is left.
void abortReply(QNetworkReply* reply);

// How much of a peer's answer a reader takes into memory.
namespace answer_limit {
// A JSON document or a short text answer of a printer's API.
inline constexpr qint64 document = 4 * 1024 * 1024;
// One camera frame.
inline constexpr qint64 cameraFrame = 8 * 1024 * 1024;
}  // namespace answer_limit

// "4 MiB", "1 GiB", "512 KiB", or "<n> bytes".
QString byteSizeText(qint64 bytes);

// A peer answered with more than the reader takes. The text names the limit, and the
// announced length when the head gave one.
class AnswerTooLarge : public BridgeException {
 public:
  AnswerTooLarge(qint64 limit, std::optional<qint64> announced);
  qint64 limit() const { return _limit; }
  std::optional<qint64> announced() const { return _announced; }

 private:
  qint64 _limit;
  std::optional<qint64> _announced;
};

// Reads a reply's body as it arrives, keeping at most `limit` bytes: a head that
// announces a longer body stops the reply before any of the body is read, and a body
// (chunked or not) that grows past the limit stops it there. The reply's own buffer is
// kept small, so a fast peer is held back by the socket instead of filling memory.
//
// Attach it right after the request was made, before the event loop runs; it belongs
// to the reply and goes with it. Stopping is posted to the event loop, so whoever
// waits on the reply sees it finish the ordinary way (with OperationCanceledError).
class BoundedBody : public QObject {
 public:
  BoundedBody(QNetworkReply* reply, qint64 limit);

  bool overLimit() const { return _over; }
  qint64 limit() const { return _limit; }
  // The body: what was read so far and what the reply still holds. Raises
  // AnswerTooLarge when the answer went over the limit.
  QByteArray take();

 private:
  void _checkHead();
  void _read();
  void _stop();

  QNetworkReply* _reply;
  qint64 _limit;
  QByteArray _body;
  bool _over = false;
  bool _stopping = false;
  std::optional<qint64> _announced;
};

// A plain-HTTP peer gave no usable answer: refused, reset, closed early, or an answer
// that is no HTTP.
class PeerHttpError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// One HTTP/1.1 request to a peer on the LAN, on a connection of its own (closed after
// the answer), read as it arrives on the event loop with hard bounds: at most `limit`
// bytes of body (an announced longer one is refused at the head), the head within
// `headLimit` and the body within `bodyLimit` after it. The socket's own buffer is
// small, so a peer that sends faster than it is read is held back by TCP. Plain http
// only (printers' APIs and cameras); for requests with large bodies (uploads) the
// shared manager with BoundedBody serves.
//
// `abort` ends the exchange at once (its waiter fails with PeerHttpError); freeing it
// does the same.
class PeerHttpExchange : public QObject {
 public:
  struct Request {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
  };
  struct Answer {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
  };

  // Without `bodyLimit` the whole answer must have come within `headLimit`.
  PeerHttpExchange(Request request, qint64 limit, std::chrono::milliseconds headLimit,
                   std::optional<std::chrono::milliseconds> bodyLimit = std::nullopt);
  ~PeerHttpExchange() override;

  // Runs the exchange once. Fails with TimeoutError (its text says which stage ran
  // out of time), AnswerTooLarge or PeerHttpError.
  QCoro::Task<Answer> run();
  void abort();

 private:
  enum class Stage { head, sizedBody, chunkSize, chunkData, chunkEnd, trailer, untilClose, done };
  // Takes what arrived; true when the answer is complete.
  bool _consume();
  bool _parseHead();
  void _appendBody(const QByteArray& bytes);

  Request _request;
  qint64 _limit;
  std::chrono::milliseconds _headLimit;
  std::optional<std::chrono::milliseconds> _bodyLimit;
  QTcpSocket* _socket;
  QByteArray _buffer;
  Stage _stage = Stage::head;
  Answer _answer;
  qint64 _left = 0;  // bytes of the sized body or of the current chunk still to come
  bool _aborted = false;
  bool _running = false;
};
