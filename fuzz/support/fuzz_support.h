#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/cloud_status.h"
#include "core/json.h"

struct CloudStatusFigures;

// What every fuzz target shares: one application object for Qt's event loop and
// timers, a quiet Qt log, and a way to run a task to its end.
namespace fuzz {

void ensureApp();
// Lets go of what the last input left to the event loop (sockets freed later).
void drain();

inline QByteArray bytes(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A finding: the property `holds` is false.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The codes a status mapper may report (an end state and the door label excepted).
bool isCloudStatusCode(int code);
inline bool isCloudStatusCode(CloudStatus code) { return isCloudStatusCode(wireCode(code)); }

// The figures a mapper built from printer input: every temperature, progress and time
// within what a printer can have (or unknown), and both cloud maps written from them
// bounded as `requireBounded` says.
void requireCloudFigures(const CloudStatusFigures& status, const CloudStatusFigures& update, size_t inputSize);

// A document the bridge builds from printer input: nested no deeper than `maxDepth`,
// and its text no longer than a fixed part plus a few copies of the input (texts taken
// from the input may appear in more than one field).
void requireBounded(const Json& built, size_t inputSize, int maxDepth = 8);

// Runs `task` on a nested event loop; its failure is rethrown. A task that hangs past
// `limit` is a finding.
template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto outcome = std::make_shared<async_detail::Outcome<T>>();
  async_detail::settle<T>(std::move(task), outcome);
  if (!outcome->completion.done) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&outcome->completion, &async_detail::Completion::completed, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(limit);
    loop.exec();
  }
  if (!outcome->completion.done) __builtin_trap();
  return outcome->take();
}

}  // namespace fuzz
