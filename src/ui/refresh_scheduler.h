#pragma once

#include <QObject>
#include <functional>

class ChangeNotifier;

// Folds refresh requests into one call per event-loop turn. The manager notifies on
// every printer report, sometimes many times in one turn; a view asks for a refresh
// each time and redraws once. Owned by the view (its parent): a refresh still due
// when the view goes is dropped.
class RefreshScheduler : public QObject {
  Q_OBJECT
 public:
  RefreshScheduler(QObject* owner, std::function<void()> refresh);

  // Schedules the refresh for the next turn unless one is already due.
  void request();
  // Requests a refresh on every change of `notifier` while this scheduler lives.
  void listenTo(ChangeNotifier* notifier);

  bool pending() const { return _pending; }

 private:
  void _run();

  std::function<void()> _refresh;
  bool _pending = false;
};
