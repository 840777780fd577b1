#include "printers/elegoo/elegoo_http_io.h"

#include "core/network_access.h"

namespace elegoo_io {

QString spanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return QStringLiteral("%1 s").arg(span.count() / 1000);
  return QStringLiteral("%1 ms").arg(span.count());
}

QCoro::Task<> awaitHead(QNetworkReply* reply, std::chrono::milliseconds connectLimit,
                        std::chrono::milliseconds headLimit) {
  const auto answered = [reply] { return reply->isFinished() || httpStatusOf(reply).has_value(); };
  if (answered()) co_return;
  if (!co_await waitForSignal(reply, connectLimit, &QNetworkReply::requestSent, &QNetworkReply::finished,
                              &QNetworkReply::metaDataChanged)) {
    throw TimeoutError(QStringLiteral("Could not connect within ") + spanText(connectLimit));
  }
  // The head may have come in before this waiter resumed.
  const auto deadline = std::chrono::steady_clock::now() + headLimit;
  while (!answered()) {
    if (!co_await waitForSignal(reply, timeLeft(deadline), &QNetworkReply::metaDataChanged,
                                &QNetworkReply::finished)) {
      throw TimeoutError(QStringLiteral("No answer within ") + spanText(headLimit));
    }
  }
}

}  // namespace elegoo_io
