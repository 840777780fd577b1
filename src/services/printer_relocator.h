#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "core/async.h"
#include "core/models.h"

class QObject;
class QTimer;

// What the manager keeps about printers that left their address: when each went off
// the LAN, its last search, the searches running, which outages had their full sweep,
// the search status the window shows, and the finder runs that searches of one family
// share. The manager runs the searches; this decides when one is due.
class PrinterRelocator {
 public:
  struct Rules {
    // How long a printer must have been off the LAN before its first search.
    std::chrono::milliseconds offlineGrace;
    // Least time between two searches for one printer.
    std::chrono::milliseconds cooldown;
  };

  // Runs `tick` every `interval`, on a timer owned by `parent`; a second call replaces it.
  void startWatch(QObject* parent, std::chrono::milliseconds interval, std::function<void()> tick);

  // The search due now for a printer that is off the LAN (counting its outage from
  // `now` when it is new): none while the grace or the cooldown runs, else whether it
  // is the outage's first, full one.
  std::optional<bool> dueSearch(const QString& id, const QDateTime& now, const Rules& rules);
  // Starts a search; false when one runs for the printer already.
  bool begin(const QString& id, const QDateTime& now, bool fullSweep);
  void end(const QString& id);
  void markSwept(const QString& id);
  // Forgets the printer's outage; whether its search status changed.
  bool forget(const QString& id);

  std::optional<PrinterSearchStatus> status(const QString& id) const;
  // Whether it changed.
  bool setStatus(const QString& id, std::optional<PrinterSearchStatus> status);

  // The finder run under `key` while one is in progress, else a new run of `start`.
  SharedTask<QList<DiscoveredDevice>> sharedSearch(const QString& key,
                                                   const std::function<QCoro::Task<QList<DiscoveredDevice>>()>& start);
  // The shared finder runs that have not finished.
  QList<SharedTask<QList<DiscoveredDevice>>> pendingSearches() const;

 private:
  QTimer* _watch = nullptr;
  QHash<QString, QDateTime> _offlineSince;
  QHash<QString, QDateTime> _lastAttempt;
  QSet<QString> _running;
  QSet<QString> _sweptThisOutage;
  QHash<QString, PrinterSearchStatus> _status;
  // Finder runs shared by the searches of one family ("bambu", "elegoo",
  // "bambu-sweep <subnet>").
  QHash<QString, SharedTask<QList<DiscoveredDevice>>> _shared;
};
