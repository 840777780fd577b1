#include "services/discovery_run.h"

#include <algorithm>

DiscoveryCancellationPtr DiscoveryRun::begin() {
  if (_current) _current->cancel();
  _current = std::make_shared<DiscoveryCancellation>();
  _update();
  return _current;
}

void DiscoveryRun::end(const DiscoveryCancellationPtr& token) {
  if (_current == token) {
    _current.reset();
    _progress = 0;
    _status.clear();
  }
  _update();
  _resetWhenIdle();
}

bool DiscoveryRun::cancel() {
  if (_current) _current->cancel();
  return _discovering;
}

void DiscoveryRun::setProgress(const QString& text, double fraction) {
  _progress = std::clamp(fraction, 0.0, 1.0);
  _status = text;
}

bool DiscoveryRun::setRunProgress(const DiscoveryCancellationPtr& token, const QString& text, double fraction) {
  if (_current != token) return false;
  setProgress(text, fraction);
  return true;
}

void DiscoveryRun::beginAddressProbe() {
  ++_addressProbes;
  _update();
}

void DiscoveryRun::endAddressProbe() {
  --_addressProbes;
  _update();
  _resetWhenIdle();
}

void DiscoveryRun::_update() { _discovering = _current != nullptr || _addressProbes > 0; }

void DiscoveryRun::_resetWhenIdle() {
  if (_discovering) return;
  _progress = 0;
  _status.clear();
}
