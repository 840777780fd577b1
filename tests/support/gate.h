#pragma once

#include <memory>
#include <qcoro/qcorosignal.h>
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
    if (!opened->done) co_await qCoro(opened.get(), &async_detail::Completion::completed);
  }

 private:
  std::shared_ptr<async_detail::Completion> _opened = std::make_shared<async_detail::Completion>();
};
