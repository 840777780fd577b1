#pragma once

#include <QHash>
#include <QStringList>
#include <any>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/errors.h"
#include "services/bridge_manager_api.h"
#include "services/fd_watchdog.h"

// One operation the fake manager received: its name, its arguments as text and its
// outcome, which stays pending until the test completes or fails it.
class FakeCall {
 public:
  FakeCall(QString operation, QStringList args) : operation(std::move(operation)), args(std::move(args)) {}

  const QString operation;
  const QStringList args;

  bool pending() const { return !_completion.done; }

  // Ends the operation with `value` (of the operation's result type; empty gives that
  // type's default). A second completion or failure is ignored.
  void complete(std::any value = {}) {
    if (!pending()) return;
    _value = std::move(value);
    _completion.finish();
  }
  void fail(const QString& message) { failWith(std::make_exception_ptr(StateError(message))); }
  void failWith(std::exception_ptr error) {
    if (!pending()) return;
    _error = std::move(error);
    _completion.finish();
  }

  // What the caller of the operation awaits.
  template <typename T>
  static QCoro::Task<T> outcome(std::shared_ptr<FakeCall> call) {
    if (call->pending()) co_await async_detail::untilDone(&call->_completion);
    if (call->_error) std::rethrow_exception(call->_error);
    if constexpr (!std::is_void_v<T>) {
      if (!call->_value.has_value()) co_return T{};
      co_return std::any_cast<T>(call->_value);
    }
  }

 private:
  async_detail::Completion _completion;
  std::any _value;
  std::exception_ptr _error;
};

// The manager interface with state the test sets and operations it ends by hand.
// Reads answer from the public fields; `notify()` tells listeners of a change. Each
// operation is recorded in `calls` and stays pending unless `autoComplete` is set or an
// `onCall` hook completes it. Operations still pending when the fake goes fail, so no
// waiter is left suspended.
class FakeBridgeManager : public BridgeManagerApi {
 public:
  QList<PrinterConfig> printerList;
  Credentials storedCredentials;
  bool isCloudConnected = false;
  QString statusSummary = QStringLiteral("Connecting to Halcy Cloud\u2026");
  bool isLocalNetworkBlocked = false;
  QHash<QString, PrinterRuntimeState> runtime;
  QHash<QString, PrinterSearchStatus> searchStatus;
  QList<DiscoveredDevice> discoveredDevices;
  bool isDiscovering = false;
  double progress = 0;
  QString phaseText;
  QDateTime started = QDateTime::currentDateTime();
  Json diagnostics = Json::object();
  QString lanStatus = QStringLiteral("LAN camera stream: stopped");
  int lanPort = 18765;

  // Completes every operation at once with its default result.
  bool autoComplete = false;
  // Runs for each operation as it arrives (before `autoComplete`); may complete it.
  std::function<void(FakeCall&)> onCall;

  std::deque<std::shared_ptr<FakeCall>> calls;

  ~FakeBridgeManager() override {
    for (const auto& call : calls) call->fail(QStringLiteral("The manager is gone"));
  }

  void notify() { notifyListeners(); }

  // Calls of one operation, oldest first.
  QList<FakeCall*> callsTo(const QString& operation) const {
    QList<FakeCall*> found;
    for (const auto& call : calls) {
      if (call->operation == operation) found << call.get();
    }
    return found;
  }
  // The latest call of `operation`, or null.
  FakeCall* last(const QString& operation) const {
    const QList<FakeCall*> found = callsTo(operation);
    return found.isEmpty() ? nullptr : found.last();
  }

  // --- Reads -------------------------------------------------------------------------
  QList<PrinterConfig> printers() const override { return printerList; }
  Credentials credentials() const override { return storedCredentials; }
  bool cloudConnected() const override { return isCloudConnected; }
  QString cloudStatusSummary() const override { return statusSummary; }
  bool localNetworkBlocked() const override { return isLocalNetworkBlocked; }
  PrinterRuntimeState runtimeFor(const QString& id) const override { return runtime.value(id); }
  std::optional<PrinterSearchStatus> searchStatusFor(const QString& id) const override {
    const auto it = searchStatus.constFind(id);
    if (it == searchStatus.constEnd()) return std::nullopt;
    return *it;
  }
  QList<DiscoveredDevice> discovered() const override { return discoveredDevices; }
  bool discovering() const override { return isDiscovering; }
  double discoveryProgress() const override { return progress; }
  QString discoveryStatus() const override { return phaseText; }
  QDateTime startedAt() const override { return started; }
  Json diagnosticsSnapshot() const override { return diagnostics; }
  QString lanServerStatus() const override { return lanStatus; }
  int lanServerPort() const override { return lanPort; }

  // --- Operations --------------------------------------------------------------------
  QCoro::Task<bool> saveCredentials(Credentials c) override {
    return _call<bool>(QStringLiteral("saveCredentials"), {c.email, c.pin, c.statusServer});
  }
  QCoro::Task<> restartAll() override { return _call<void>(QStringLiteral("restartAll"), {}); }
  QCoro::Task<> unbindPrinter(QString id) override { return _call<void>(QStringLiteral("unbindPrinter"), {id}); }
  QCoro::Task<> reregisterPrinter(QString id) override {
    return _call<void>(QStringLiteral("reregisterPrinter"), {id});
  }
  QCoro::Task<> updatePrinterModel(QString id, QString model) override {
    return _call<void>(QStringLiteral("updatePrinterModel"), {id, model});
  }
  QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ip,
                                                                       std::optional<QString> serial) override {
    return _call<std::optional<SavedLanCredential>>(QStringLiteral("savedLanCredentialFor"),
                                                     {ip, serial.value_or(QString())});
  }
  // Arguments: credential, Bambu model, the device's key, typed serial, Klipper model,
  // Prusa model, user name (none as empty text). The device itself is in `addedDevices`.
  // Arguments: credential, model (none as empty text), device key, serial, user name.
  QCoro::Task<> addPrinter(AddPrinterRequest request) override {
    addedDevices << request.device;
    return _call<void>(QStringLiteral("addPrinter"),
                       {request.accessCredential, request.model.value_or(QString()), request.device.deviceKey(),
                        request.serial, request.prusaUsername});
  }
  QCoro::Task<> updateAccessCode(QString id, QString accessCode) override {
    return _call<void>(QStringLiteral("updateAccessCode"), {id, accessCode});
  }
  QCoro::Task<> setPrinterAddress(QString id, QString address) override {
    return _call<void>(QStringLiteral("setPrinterAddress"), {id, address});
  }
  // Arguments: brand value name, secret, user name (none as empty text). Completes
  // with an int.
  QCoro::Task<int> discoverPrinters(DiscoveryRequest request = {}) override {
    return _call<int>(QStringLiteral("discoverPrinters"),
                      {request.brand ? valueName(*request.brand) : QString(), request.prusaSecret.value_or(QString()),
                       request.prusaUsername});
  }
  // Completes with a QList<DiscoveredDevice>.
  QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                    std::optional<QString> secret,
                                                    QString prusaUsername = QStringLiteral("maker")) override {
    return _call<QList<DiscoveredDevice>>(
        QStringLiteral("discoverAtIp"),
        {ip, brand ? valueName(*brand) : QString(), secret.value_or(QString()), prusaUsername});
  }
  // Completes with a std::optional<DiscoveredDevice>.
  QCoro::Task<std::optional<DiscoveredDevice>> enrichDiscoveredDevice(
      QString secret, QString deviceKey, QString prusaUsername = QStringLiteral("maker")) override {
    return _call<std::optional<DiscoveredDevice>>(QStringLiteral("enrichDiscoveredDevice"),
                                                  {secret, deviceKey, prusaUsername});
  }
  // Recorded as a call that is already complete.
  void cancelDiscovery() override {
    auto call = std::make_shared<FakeCall>(QStringLiteral("cancelDiscovery"), QStringList{});
    calls.push_back(call);
    call->complete();
  }
  QCoro::Task<bool> searchForPrinter(QString id) override {
    return _call<bool>(QStringLiteral("searchForPrinter"), {id});
  }
  // Completes with a DiscoverySummary.
  QCoro::Task<DiscoverySummary> discoverAndReconnect() override {
    return _call<DiscoverySummary>(QStringLiteral("discoverAndReconnect"), {});
  }

  // Every device given to addPrinter, in call order.
  QList<DiscoveredDevice> addedDevices;

 protected:
  // Records the call and gives the caller its pending outcome.
  template <typename T>
  QCoro::Task<T> _call(const QString& operation, QStringList args) {
    auto call = std::make_shared<FakeCall>(operation, std::move(args));
    calls.push_back(call);
    if (onCall) onCall(*call);
    if (autoComplete) call->complete();
    return FakeCall::outcome<T>(call);
  }
};

// An open-file watchdog whose counts the test sets; `checkNow` publishes them.
class ScriptedFdWatchdog {
 public:
  class Os : public FdLimitOs {
   public:
    qint64 soft = 1000;
    qint64 openBelow = 0;
    std::optional<RawLimits> readNoFileLimit() override { return RawLimits{soft, soft}; }
    bool writeNoFileLimit(qint64, qint64) override { return false; }
    bool isDescriptorOpen(int fd) override { return fd < openBelow; }
  };
  class Relauncher : public AppRelauncher {
   public:
    bool relaunch() override { return false; }
  };

  ScriptedFdWatchdog() : watchdog([] { return noRestart(); }, [] { return false; }, {}, environment()) {}

  // Publishes `open` of `limit` descriptors as the watchdog's last check.
  QCoro::Task<> check(qint64 open, qint64 limit) {
    os.openBelow = open;
    os.soft = limit;
    co_await watchdog.check();
  }

  Os os;
  Relauncher relauncher;
  FdWatchdog watchdog;

 private:
  static QCoro::Task<> noRestart() { co_return; }
  FdWatchdogEnvironment environment() {
    FdWatchdogEnvironment env;
    env.os = &os;
    env.relauncher = &relauncher;
    env.describe = [](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    return env;
  }
};
