#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "services/bridge_manager_helpers.h"

using namespace manager_detail;

// --- The watch -------------------------------------------------------------------------------

void BridgeManager::_startMovedPrinterWatch() {
  _relocator.startWatch(this, _seams.timings.movedWatchInterval, [this] { _onMovedWatchTick(); });
}

void BridgeManager::_onMovedWatchTick() {
  // Side by side: one printer's long search never delays another's.
  const QList<PrinterConfigPtr> printers = _printers;
  for (const PrinterConfigPtr& printer : printers) runDetached(_watchForMovedPrinter(printer));
}

QCoro::Task<> BridgeManager::_watchForMovedPrinter(PrinterConfigPtr printer) {
  const QString id = printer->id;
  if (!_isConfigured(printer)) co_return;
  if (runtimeFor(id).lanConnected) {
    _forgetOutage(id);
    co_return;
  }
  if (discovering() || localNetworkBlocked()) co_return;
  const QDateTime now = _seams.session.clock->nowDateTime();
  const PrinterRelocator::Rules rules{_seams.timings.offlineGrace, _seams.timings.relocateCooldown};
  const std::optional<bool> fullSweep = _relocator.dueSearch(id, now, rules);
  if (!fullSweep) co_return;
  co_await _relocate(printer, *fullSweep);
}

// --- Relocation -------------------------------------------------------------------------------

QCoro::Task<bool> BridgeManager::searchForPrinter(QString id) {
  const PrinterConfigPtr printer = _printerById(id);
  if (!printer) co_return false;
  co_return co_await _relocate(printer, true);
}

QCoro::Task<bool> BridgeManager::_relocate(PrinterConfigPtr printer, bool fullSweep) {
  QPointer<BridgeManager> self(this);
  const QString id = printer->id;
  if (!_relocator.begin(id, _seams.session.clock->nowDateTime(), fullSweep)) co_return false;
  if (fullSweep) _setSearchStatus(id, PrinterSearchStatus::searching);
  const Result<bool> outcome = co_await capture(_relocateSteps(printer, fullSweep));
  ensureAlive(self);
  _relocator.end(id);
  if (outcome.failure) {
    if (failedWith<OwnerGone>(outcome.failure)) std::rethrow_exception(outcome.failure);
    appLog().warn(QStringLiteral("Re-resolve failed for %1: %2")
                      .arg(serialOf(*printer), describeException(outcome.failure)));
    _setSearchStatus(id, PrinterSearchStatus::notFound);
    co_return false;
  }
  co_return *outcome.value;
}

QCoro::Task<bool> BridgeManager::_relocateSteps(PrinterConfigPtr printer, bool fullSweep) {
  QPointer<BridgeManager> self(this);
  const QString id = printer->id;
  const BridgeManagerTimings timings = _seams.timings;
  std::optional<QString> ip;

  // A limit stops only the waiting; the search behind it runs on and is dropped.
  const Result<std::optional<QString>> quick =
      co_await capture(withTimeout(_findByLanSerial(printer), timings.quickSearchLimit));
  ensureAlive(self);
  if (quick.failure && !failedWith<TimeoutError>(quick.failure)) std::rethrow_exception(quick.failure);
  if (!quick.failure) ip = *quick.value;

  if (!ip && fullSweep) {
    const Result<std::optional<QString>> sweep =
        co_await capture(withTimeout(_sweepForLanSerial(printer), timings.sweepLimit));
    ensureAlive(self);
    if (failedWith<TimeoutError>(sweep.failure)) {
      appLog().warn(QStringLiteral("Subnet sweep for %1 timed out").arg(serialOf(*printer)));
    } else if (sweep.failure) {
      std::rethrow_exception(sweep.failure);
    } else {
      ip = *sweep.value;
    }
  }

  if (ip && *ip != printer->ipAddress) {
    const bool confirmed = co_await _confirmedAt(printer, *ip);
    ensureAlive(self);
    if (!confirmed) ip.reset();
  }
  if (!ip) {
    _setSearchStatus(id, PrinterSearchStatus::notFound);
    co_return false;
  }
  _setSearchStatus(id, std::nullopt);
  if (*ip == printer->ipAddress) {
    if (const std::shared_ptr<BridgeSession> session = _session(id)) session->retryLanNow();
  } else {
    co_await _moveTo(printer, *ip, QStringLiteral("moved"));
    ensureAlive(self);
  }
  co_return true;
}

QCoro::Task<bool> BridgeManager::_confirmedAt(PrinterConfigPtr printer, QString ip) {
  QPointer<BridgeManager> self(this);
  // Answers from finders can be stale or name the wrong host; the printer's own
  // family check at the new address must name the same serial before it moves.
  const Result<std::optional<DiscoveredDevice>> found = co_await capture(_identifyAt(printer, ip));
  ensureAlive(self);
  if (!found.failure && *found.value &&
      addressForLanSerial(QList<DiscoveredDevice>{**found.value}, printer->type, printer->lanSerial) == ip) {
    co_return true;
  }
  QString answer;
  if (found.failure) {
    answer = describeException(found.failure);
  } else if (!*found.value) {
    answer = QStringLiteral("nothing answered there");
  } else {
    answer = QStringLiteral("the printer there reports serial ") + (*found.value)->serial;
  }
  appLog().warn(QStringLiteral("Re-resolve: %1 was reported at %2 but not confirmed there (%3)")
                    .arg(serialOf(*printer), ip, answer));
  co_return false;
}

QSet<QString> BridgeManager::_lanConnectedAddresses() const {
  QSet<QString> addresses;
  for (const PrinterConfigPtr& printer : _printers) {
    if (runtimeFor(printer->id).lanConnected) addresses.insert(printer->ipAddress);
  }
  return addresses;
}

QCoro::Task<std::optional<QString>> BridgeManager::_findByLanSerial(PrinterConfigPtr printer) {
  const std::shared_ptr<PrinterFamily> family = _familyOf(*printer);
  if (!family || !family->searchable(*printer)) co_return std::nullopt;
  co_return co_await family->findBySerial(printer, _familyContext());
}

QCoro::Task<std::optional<QString>> BridgeManager::_sweepForLanSerial(PrinterConfigPtr printer) {
  const std::shared_ptr<PrinterFamily> family = _familyOf(*printer);
  if (!family || !family->searchable(*printer)) co_return std::nullopt;
  co_return co_await family->sweepFor(printer, _familyContext());
}

// --- Discover and reconnect --------------------------------------------------------------------

QCoro::Task<DiscoverySummary> BridgeManager::discoverAndReconnect() {
  QPointer<BridgeManager> self(this);
  // Relocations in flight finish first, so their finders are not answered twice.
  const QList<SharedTask<QList<DiscoveredDevice>>> pending = _relocator.pendingSearches();
  for (const SharedTask<QList<DiscoveredDevice>>& run : pending) {
    co_await capture(run.wait());
    ensureAlive(self);
  }

  DiscoverySummary summary;
  const DiscoveryRequest everyFamily;
  summary.found = co_await discoverPrinters(everyFamily);
  ensureAlive(self);

  const QList<PrinterConfigPtr> printers = _printers;
  for (const PrinterConfigPtr& printer : printers) {
    if (!_isConfigured(printer) || runtimeFor(printer->id).lanConnected) continue;
    const QString id = printer->id;
    const QString label = printerLabel(*printer);
    const Result<std::optional<QString>> search = co_await capture(_reconnectAddress(printer));
    ensureAlive(self);
    if (search.failure) {
      if (failedWith<OwnerGone>(search.failure)) std::rethrow_exception(search.failure);
      appLog().warn(QStringLiteral("Re-resolve failed for %1: %2")
                        .arg(serialOf(*printer), describeException(search.failure)));
    }
    const std::optional<QString> ip = search.failure ? std::nullopt : *search.value;
    if (!ip) {
      summary.notFound << label;
      _relocator.markSwept(id);
      _setSearchStatus(id, PrinterSearchStatus::notFound);
    } else if (*ip == printer->ipAddress) {
      if (const std::shared_ptr<BridgeSession> session = _session(id)) session->retryLanNow();
      summary.reconnecting << label;
    } else {
      co_await _moveTo(printer, *ip, QStringLiteral("found by Discover Printers"));
      ensureAlive(self);
      summary.moved << qMakePair(label, *ip);
    }
  }
  co_return summary;
}

QCoro::Task<std::optional<QString>> BridgeManager::_reconnectAddress(PrinterConfigPtr printer) {
  QPointer<BridgeManager> self(this);
  std::optional<QString> ip = addressForLanSerial(_discovered, printer->type, printer->lanSerial);
  // Printers the run for all families cannot find by serial are looked for one by one.
  const std::shared_ptr<PrinterFamily> family = _familyOf(*printer);
  if (!ip && family && family->searchable(*printer)) {
    ip = co_await family->searchAfterRun(printer, _familyContext());
    ensureAlive(self);
  }
  if (ip && *ip != printer->ipAddress) {
    const bool confirmed = co_await _confirmedAt(printer, *ip);
    ensureAlive(self);
    if (!confirmed) ip.reset();
  }
  co_return ip;
}
