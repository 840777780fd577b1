#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <functional>

#include "core/async.h"

using namespace std::chrono_literals;

namespace testing_support {

// Runs `task` on a nested event loop and returns its result. A task that does not
// finish within `limit` fails the test with TimeoutError.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
  auto outcome = std::make_shared<async_detail::Outcome<T>>();
  async_detail::settle<T>(std::move(task), outcome);
  if (!outcome->completion.done) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&outcome->completion, &async_detail::Completion::completed, &loop,
                     &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(limit);
    loop.exec();
  }
  if (!outcome->completion.done) {
    throw TimeoutError(QStringLiteral("test task did not finish within %1 ms").arg(limit.count()));
  }
  return outcome->take();
}

// Text of the failure of `task`, or "" when it succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
  try {
    runTask(std::move(task), limit);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return {};
}

// Runs a coroutine lambda (no captures needed by reference beyond the test's scope).
inline void runAsync(std::function<QCoro::Task<>()> body, std::chrono::milliseconds limit = 30s) {
  runTask(body(), limit);
}

// Spins the event loop until `predicate` holds or `limit` passes; returns the predicate.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 15s);

// Spins the event loop for `duration`.
void spin(std::chrono::milliseconds duration);

// Writes `bytes` to the file `name` in `dir` and returns its path; a file that cannot
// be written fails the test.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes);

// The bytes of the file at `path`; empty when it cannot be read.
QByteArray fileBytes(const QString& path);

// Collects log lines written while it lives (and silences the echo meanwhile).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;           // every line since construction
  // The messages of one category ("PRINT", "CAM", ...) since construction, without
  // time and category.
  QStringList messages(const QString& category) const;
  bool contains(const QString& needle) const;
  int count(const QString& needle) const;

 private:
  int _startSize;
  QStringList _before;
};

}  // namespace testing_support

using namespace testing_support;

// Readable QString values in GoogleTest failure messages.
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

// Cloud statuses in GoogleTest failure messages by their wire number and word.
#include "core/cloud_status.h"
inline void PrintTo(CloudStatus status, std::ostream* os) {
  *os << wireCode(status) << " (" << cloudStatusLabel(status).toStdString() << ')';
}
