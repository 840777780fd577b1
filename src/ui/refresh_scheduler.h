#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

class BridgeManagerApi;
class ChangeNotifier;
class QWidget;

// Folds refresh requests into one call per event-loop turn. The manager notifies on
// every printer report, sometimes many times in one turn; a view asks for a refresh
// each time and redraws once. Owned by the view (its parent): a refresh still due
// when the view goes is dropped. A view whose window the user put away (hidden to the
// tray) does no work: a refresh that comes due meanwhile waits until the window shows
// again and then runs once. A window that was never shown (a view built for a picture,
// say) refreshes as usual, and so does a view that hides itself inside a shown window
// (a banner).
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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _run();
  // The view's window was shown and is hidden now.
  bool _putAway() const;

  std::function<void()> _refresh;
  QPointer<QWidget> _view;
  QPointer<QWidget> _hiddenWindow;  // watched for its showing again
  bool _pending = false;
  std::chrono::milliseconds _minimumGap{0};
  QPointer<BridgeManagerApi> _printers;
  QElapsedTimer _lastRun;
  QTimer _later;
};
