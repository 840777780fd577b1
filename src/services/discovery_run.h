#pragma once

#include <QString>

#include "lan/discovery_cancellation.h"

// The state of the manager's discovery: the run in progress (its cancellation flag),
// its phase text and share done, and the address probes in progress. The manager
// tells its listeners of each change.
class DiscoveryRun {
 public:
  // A run or an address probe is in progress.
  bool discovering() const { return _discovering; }
  double progress() const { return _progress; }
  QString status() const { return _status; }

  // Starts a run, cancelling the one in progress; gives the new run's flag.
  DiscoveryCancellationPtr begin();
  // Ends the run with `token`; a run replaced by a newer one leaves the newer run's
  // state alone.
  void end(const DiscoveryCancellationPtr& token);
  // Cancels the run in progress; whether anything is still in progress.
  bool cancel();

  void setProgress(const QString& text, double fraction);
  // Progress of the run with `token`, taken only while it is the current run (a run
  // that a newer one replaced keeps quiet until it notices its cancellation).
  bool setRunProgress(const DiscoveryCancellationPtr& token, const QString& text, double fraction);

  void beginAddressProbe();
  void endAddressProbe();

 private:
  void _update();
  // Progress is kept only while something is in progress.
  void _resetWhenIdle();

  DiscoveryCancellationPtr _current;
  int _addressProbes = 0;
  bool _discovering = false;
  double _progress = 0;
  QString _status;
};
