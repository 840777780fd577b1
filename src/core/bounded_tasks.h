#pragma once

#include <functional>
#include <qcoro/qcorotask.h>

// Runs `work(0)` … `work(count - 1)` with at most `width` of them in flight and waits
// for all; the first failure (by index) is raised only after every one has ended.
// The work runs on by itself if the waiter is dropped, so what `work` captures must
// stay valid without it (copies, shared pointers, guards). Pass a named callable:
// GCC 12 destroys a lambda temporary inside a co_await expression twice.
QCoro::Task<> forEachBounded(int count, int width, std::function<QCoro::Task<>(int)> work);
