#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

class BridgeManagerApi;
class ChangeNotifier;

// Folds refresh requests into one call per event-loop turn. The manager notifies on
// every printer report, sometimes many times in one turn; a view asks for a refresh
// each time and redraws once. Owned by the view (its parent): a refresh still due
// when the view goes is dropped.
class RefreshScheduler : public QObject {
  Q_OBJECT
 public:
  RefreshScheduler(QObject* owner, std::function<void()> refresh);

  // Schedules the refresh for the next turn unless one is already due; with a gap
  // set, no sooner than that gap after the last refresh.
  void request();
  // Requests a refresh on every change of `notifier` while this scheduler lives.
  void listenTo(ChangeNotifier* notifier);
  // The same for the printer manager, which notifies on every printer report: with
  // more than a few printers, two refreshes are at least a millisecond per printer
  // apart (100 ms at 100 printers) instead of one per report, and never closer than
  // the minimum gap.
  void listenToPrinters(BridgeManagerApi* manager);
  // Least time between two refreshes (none by default). A view whose refresh costs in
  // proportion to its rows sets it so, with printers reporting every second, it does
  // not refresh once per report.
  void setMinimumGap(std::chrono::milliseconds gap) { _minimumGap = gap; }

  bool pending() const { return _pending; }

 private:
  void _run();

  std::function<void()> _refresh;
  bool _pending = false;
  std::chrono::milliseconds _minimumGap{0};
  QPointer<BridgeManagerApi> _printers;
  QElapsedTimer _lastRun;
  QTimer _later;
};
