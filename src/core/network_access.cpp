#include "core/network_access.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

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
