#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/async.h"

// Waiting helpers of the Bambu file transfer: sockets and child processes awaited on
// the event loop with limits of our own.
namespace bambu_ftp_io {

// Waits until `sender` emits one of `wanted` or `limit` passes; true when a signal
// came. The sender must outlive the wait.
template <typename Sender, typename... Signals>
QCoro::Task<bool> waitForSignal(Sender* sender, std::chrono::milliseconds limit, Signals... wanted) {
  auto wake = std::make_shared<async_detail::Completion>();
  std::vector<QMetaObject::Connection> links;
  auto* w = wake.get();
  (links.push_back(QObject::connect(sender, wanted, w, [w] {
     if (!w->done) w->finish();
   })),
   ...);
  const bool fired = co_await async_detail::waitFor(wake, w, std::max(limit, std::chrono::milliseconds(0)));
  for (auto& link : links) QObject::disconnect(link);
  co_return fired;
}

// Milliseconds left until `deadline` (zero when it passed).
inline std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Outcome of a child program run to completion.
struct ChildResult {
  bool started = false;  // false: the program could not be run (see `error`)
  bool crashed = false;
  int exitCode = -1;
  QByteArray standardOutput;
  QByteArray standardError;
  QString error;  // why it could not run or ended abnormally
  bool timedOut = false;
};

struct ChildOptions {
  // Variables added to the bridge's own environment.
  QProcessEnvironment extraEnvironment;
  // Written to the child's standard input, which is then closed.
  QByteArray standardInput;
  // None: no limit of our own; else the child is killed when it runs longer.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs `program` with `arguments` (never through a shell) and waits for its end.
QCoro::Task<ChildResult> runChild(QString program, QStringList arguments, ChildOptions options = {});

}  // namespace bambu_ftp_io
