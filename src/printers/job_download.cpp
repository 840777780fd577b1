#include "printers/job_download.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QUrl>
#include <memory>

#include "core/async.h"
#include "core/errors.h"
#include "core/network_access.h"

namespace {

// At most this much of the body waits in memory before it is written out.
constexpr qint64 downloadReadBuffer = 1024 * 1024;

}  // namespace

DownloadRefused::DownloadRefused(int status)
    : StateError(QStringLiteral("Failed to download print file (HTTP %1)").arg(status)), _status(status) {}

QCoro::Task<qint64> JobDownload::_receive(QNetworkReply* reply, QSaveFile& file, QString path, Timings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.total;
  qint64 written = 0;
  const auto refuseStatus = [reply] {
    const std::optional<int> status = httpStatusOf(reply);
    if (status && *status != 200) {
      throw DownloadRefused(*status);
    }
  };
  // A redirect is no answer yet: the manager follows it and the next status counts.
  const auto redirecting = [reply] {
    const std::optional<int> status = httpStatusOf(reply);
    return !reply->isFinished() && status && *status >= 300 && *status < 400;
  };
  while (true) {
    if (!redirecting()) refuseStatus();
    const QByteArray chunk = reply->readAll();
    if (!chunk.isEmpty() && !redirecting()) {
      if (file.write(chunk) != chunk.size()) {
        throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
      }
      written += chunk.size();
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    const auto wait = std::min(timings.stall, timeLeft(deadline));
    const bool fired = co_await waitForSignal(reply, wait, &QNetworkReply::readyRead, &QNetworkReply::finished,
                                              &QNetworkReply::metaDataChanged);
    if (!fired && !reply->isFinished() && reply->bytesAvailable() == 0) {
      throw TimeoutError(timeLeft(deadline).count() == 0 ? QStringLiteral("Print file download took too long")
                                                          : QStringLiteral("Print file download stalled"));
    }
  }
  refuseStatus();
  if (!httpStatusOf(reply) || reply->error() != QNetworkReply::NoError) {
    throw BridgeException(QStringLiteral("Print file download failed: ") + reply->errorString());
  }
  co_return written;
}

QCoro::Task<qint64> JobDownload::toFile(QString url, QString path, Timings timings) {
  const QUrl address(url, QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || address.host().isEmpty() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
    // The address is not repeated: signed download addresses carry credentials.
    throw StateError(QStringLiteral("Print file URL is not an http or https address"));
  }

  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  }

  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = sharedNetworkAccess().get(request);
  reply->setReadBufferSize(downloadReadBuffer);

  const Attempt<qint64> received = co_await tryAwait(_receive(reply, file, path, timings));
  const std::exception_ptr failure = received.failure;
  abortReply(reply);
  // Freed from the event loop, not from inside one of the reply's own signals.
  co_await sleepFor(std::chrono::milliseconds(0));
  delete reply;
  if (failure) {
    file.cancelWriting();
    std::rethrow_exception(failure);
  }
  if (!file.commit()) {
    throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  }
  co_return *received.value;
}
