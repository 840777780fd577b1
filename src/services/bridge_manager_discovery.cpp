#include "discovery/discovery_cancellation.h"
#include "services/bridge_manager.h"

namespace {

QCoro::Task<> notYet() {
  throw StateError(QStringLiteral("This is not available yet."));
  co_return;
}

}  // namespace

QCoro::Task<> BridgeManager::addPrinter(QString, std::optional<QString>, DiscoveredDevice, QString,
                                        std::optional<QString>, std::optional<QString>, QString) {
  co_await notYet();
}

QCoro::Task<> BridgeManager::updateAccessCode(QString, QString) { co_await notYet(); }

QCoro::Task<> BridgeManager::setPrinterAddress(QString, QString) { co_await notYet(); }

QCoro::Task<int> BridgeManager::discoverPrinters(DiscoveryRequest) {
  co_await notYet();
  co_return 0;
}

QCoro::Task<QList<DiscoveredDevice>> BridgeManager::discoverAtIp(QString, std::optional<PrinterType>,
                                                                 std::optional<QString>, QString) {
  co_await notYet();
  co_return {};
}

QCoro::Task<std::optional<DiscoveredDevice>> BridgeManager::enrichDiscoveredDevice(QString, QString, QString) {
  co_await notYet();
  co_return std::nullopt;
}

void BridgeManager::cancelDiscovery() {
  if (_discoveryCancellation) _discoveryCancellation->cancel();
  if (_discovering) {
    _discoveryStatus = QStringLiteral("Cancelling\u2026");
    notifyListeners();
  }
}

QCoro::Task<bool> BridgeManager::searchForPrinter(QString) { co_return false; }

QCoro::Task<DiscoverySummary> BridgeManager::discoverAndReconnect() {
  co_await notYet();
  co_return DiscoverySummary{};
}
