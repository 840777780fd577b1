#pragma once

#include <memory>

#include "core/errors.h"

// Ends a discovery run that was cancelled. Callers test for the type; every finder lets
// it pass through its own error handling.
class DiscoveryCancelledException : public BridgeException {
 public:
  DiscoveryCancelledException() : BridgeException(QStringLiteral("Discovery cancelled")) {}
};

// The flag one discovery run shares with all its finders. It is never reset: each run
// makes its own object, and finders read it between their steps.
class DiscoveryCancellation {
 public:
  bool cancelled() const { return _cancelled; }
  void cancel() { _cancelled = true; }
  void throwIfCancelled() const {
    if (_cancelled) throw DiscoveryCancelledException();
  }

 private:
  bool _cancelled = false;
};

// Finders hold their run's flag for as long as they work, whatever the caller does
// with its own reference meanwhile.
using DiscoveryCancellationPtr = std::shared_ptr<DiscoveryCancellation>;

// Raises when a flag was given and it is set; no flag never cancels.
inline void throwIfCancelled(const DiscoveryCancellationPtr& cancellation) {
  if (cancellation) cancellation->throwIfCancelled();
}
