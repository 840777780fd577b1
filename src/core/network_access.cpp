#include "core/network_access.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace {

// The most a reply holds for its reader between two reads: past this the HTTP thread
// stops taking bytes from the socket until the reader catches up.
constexpr qint64 replyBuffer = 256 * 1024;

}  // namespace

QNetworkAccessManager& sharedNetworkAccess() {
  static QPointer<QNetworkAccessManager> manager;
  if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
  return *manager;
}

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
