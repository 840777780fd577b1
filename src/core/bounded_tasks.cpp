#include "core/bounded_tasks.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "core/async.h"

namespace {

struct BoundedRun {
  std::function<QCoro::Task<>(int)> work;
  int count = 0;
  int next = 0;
  std::vector<std::exception_ptr> failures;
};

// Takes the next index until none is left.
QCoro::Task<> boundedWorker(std::shared_ptr<BoundedRun> run) {
  while (run->next < run->count) {
    const int index = run->next++;
    try {
      co_await run->work(index);
    } catch (...) {
      run->failures[static_cast<size_t>(index)] = std::current_exception();
    }
  }
}

}  // namespace

QCoro::Task<> forEachBounded(int count, int width, std::function<QCoro::Task<>(int)> work) {
  if (count <= 0) co_return;
  auto run = std::make_shared<BoundedRun>();
  run->work = std::move(work);
  run->count = count;
  run->failures.resize(static_cast<size_t>(count));
  std::vector<std::shared_ptr<async_detail::Outcome<void>>> workers;
  for (int w = 0; w < std::clamp(width, 1, count); ++w) {
    auto outcome = std::make_shared<async_detail::Outcome<void>>();
    async_detail::settle<void>(boundedWorker(run), outcome);
    workers.push_back(std::move(outcome));
  }
  for (const auto& worker : workers) co_await async_detail::untilDone(&worker->completion);
  for (const auto& failure : run->failures) {
    if (failure) std::rethrow_exception(failure);
  }
}
