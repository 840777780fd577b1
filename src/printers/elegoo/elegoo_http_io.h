#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/network_access.h"

// HTTP helpers of the Elegoo transfers and cameras: replies awaited on the event loop
// with limits of our own (the manager only knows an inactivity limit).
namespace elegoo_io {

// A reply that is aborted when dropped and freed from the event loop (never inside one
// of its own signals).
struct ReplyCloser {
  void operator()(QNetworkReply* reply) const {
    if (!reply) return;
    abortReply(reply);
    reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyCloser>;

// "10 s", or "250 ms" for spans that are no whole seconds.
QString spanText(std::chrono::milliseconds span);

// Waits for the request to be written, then for the head of the answer; a reply that
// finishes early (refused, reset) ends the waits too. Fails with TimeoutError naming
// the stage that ran out of time. Call it right after the request was made, before
// the event loop runs, so that no signal of the reply is missed.
QCoro::Task<> awaitHead(QNetworkReply* reply, std::chrono::milliseconds connectLimit,
                        std::chrono::milliseconds headLimit);

}  // namespace elegoo_io
