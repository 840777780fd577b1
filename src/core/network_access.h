#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

#include "core/errors.h"

class QNetworkAccessManager;
class QNetworkReply;

// The one HTTP client manager of the process. Each manager runs an HTTP thread of its
// own, so every HTTP user shares this one. Created on first use, owned by the
// application object.
QNetworkAccessManager& sharedNetworkAccess();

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
