#pragma once

#include <memory>
#include <qcoro/qcorotask.h>

#include "core/async.h"

// Holds a pending operation until the test opens it.
class Gate {
 public:
  bool isOpen() const { return _opened->done; }
  void open() {
    if (!_opened->done) _opened->finish();
  }
  QCoro::Task<> pass() {
    const auto opened = _opened;
    co_await async_detail::untilDone(opened.get());
  }

 private:
  std::shared_ptr<async_detail::Completion> _opened = std::make_shared<async_detail::Completion>();
};
