#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"

// Rules and helpers the manager's operations share.
namespace manager_detail {

// The value of `task`, or its failure: lets a caller clean up (and await) before it
// decides what the failure means, which a catch block cannot.
template <typename T>
struct Result {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <typename T>
QCoro::Task<Result<T>> capture(QCoro::Task<T> task) {
  Result<T> result;
  try {
    result.value.emplace(co_await std::move(task));
  } catch (...) {
    result.failure = std::current_exception();
  }
  co_return result;
}

template <typename E>
bool failedWith(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The printer's name in log lines and messages: its cloud serial, else its LAN serial.
inline QString serialOf(const PrinterConfig& printer) { return printer.cloudOrLanSerial(); }

}  // namespace manager_detail

#include <QHash>

#include "core/async.h"

namespace manager_detail {

// The run under `key` while one is in progress, else a new run of `start` stored under
// it, so that callers at the same time share one run and its result. Finished runs
// are dropped as they are met.
template <typename T>
SharedTask<T> joinInFlight(QHash<QString, SharedTask<T>>& map, const QString& key,
                           const std::function<QCoro::Task<T>()>& start) {
  for (auto it = map.begin(); it != map.end();) it = it->isFinished() ? map.erase(it) : std::next(it);
  if (auto it = map.constFind(key); it != map.cend()) return *it;
  SharedTask<T> run(start());
  if (!run.isFinished()) map.insert(key, run);
  return run;
}

}  // namespace manager_detail
