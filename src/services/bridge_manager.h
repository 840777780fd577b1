#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/async.h"
#include "core/async_lock.h"
#include "core/change_notifier.h"
#include "core/models.h"
#include "halcy/lan_feed_registry.h"
#include "platform/printer_credential_memory.h"
#include "printers/family_table.h"
#include "services/bridge_manager_api.h"
#include "services/bridge_session.h"
#include "services/discovery_run.h"
#include "services/printer_relocator.h"
#include "services/fd_watchdog.h"

class CredentialStore;
class DiscoveryCancellation;

// Durations and sizes of the manager's discovery runs, relocations and checks; the
// families' own are in the base.
struct BridgeManagerTimings : FamilyTimings {
  // Moved-printer watch.
  std::chrono::milliseconds movedWatchInterval{10000};
  // How long a printer must have been off the LAN before its first relocation.
  std::chrono::milliseconds offlineGrace{20000};
  // Least time between two relocations of one printer.
  std::chrono::milliseconds relocateCooldown{30000};
  std::chrono::milliseconds quickSearchLimit{30000};
  std::chrono::milliseconds sweepLimit{90000};
};

// What the manager needs of the LAN HTTP server besides the camera feeds its sessions
// register: starting it and naming its port.
class BridgeLanServer : public LanFeedRegistry {
 public:
  static constexpr int defaultPort = 18765;
  virtual QCoro::Task<> start() = 0;
  virtual int port() const = 0;
  // The document served at "/diagnostics"; unanswered until the manager sets it.
  virtual void setDiagnosticsProvider(std::function<Json()> provider) { (void)provider; }
  // The one-line status for the user interface.
  virtual QString statusSummary() const { return QStringLiteral("LAN camera stream: stopped"); }
};

// What the manager is built from besides its store. Tests swap these.
struct BridgeManagerSeams {
  // Adapter and cloud-client factories, clock and timings of every session.
  BridgeSessionSeams session;
  // Creates the LAN HTTP server at construction; without one the bridge serves no
  // camera streams.
  std::function<std::unique_ptr<BridgeLanServer>()> createLanServer;
  FdWatchdogTimings watchdogTimings;
  FdWatchdogEnvironment watchdogEnvironment;
  // The printer families: their finders, checks and searches. The default has none,
  // so it finds nothing, sends nothing and adds no printer; the application gives the
  // families over the real LAN.
  PrinterFamiliesPtr families = std::make_shared<PrinterFamilies>();
  BridgeManagerTimings timings;
  // Starts making that many cloud key pairs for the printers about to register; none:
  // each printer makes its own when its cloud link first connects.
  std::function<void(int)> makeCloudKeysAhead;
};

// The one owner of the configured printers and everything that runs for them: one
// BridgeSession per printer, the latest runtime state of each, the cloud account, the
// discovery results and the LAN HTTP server. Views read its state and change printers
// only through its operations; it notifies its listeners on every change.
//
// Session replacement is serialised: whatever overlaps (restarts, removals, moves),
// a printer never has more than one live session, and no stopped-over session is left
// running.
class BridgeManager : public BridgeManagerApi {
  Q_OBJECT
 public:
  using Seams = BridgeManagerSeams;

  explicit BridgeManager(CredentialStore& store, Seams seams = {}, QObject* parent = nullptr);
  ~BridgeManager() override;

  // --- Queries -------------------------------------------------------------------------
  QList<PrinterConfig> printers() const override;
  qsizetype printerCount() const override { return _printers.size(); }
  QList<DiscoveredDevice> discovered() const override { return _discovered; }
  Credentials credentials() const override { return _credentials; }
  bool cloudConnected() const override { return _cloudConnected; }
  BridgeLanServer* lanServer() const { return _lanServer.get(); }
  QString lanServerStatus() const override;
  int lanServerPort() const override;
  // Created on first use with the manager's restart and active-print callbacks.
  FdWatchdog& fdWatchdog();
  bool discovering() const override { return _discovery.discovering(); }
  double discoveryProgress() const override { return _discovery.progress(); }
  QString discoveryStatus() const override { return _discovery.status(); }
  QDateTime startedAt() const override { return _startedAt; }
  // The printer's last reported state, or a fresh offline state (not stored).
  PrinterRuntimeState runtimeFor(const QString& id) const override;
  std::optional<PrinterSearchStatus> searchStatusFor(const QString& id) const override;
  // No printer is on the LAN and at least one was refused local-network access.
  bool localNetworkBlocked() const override;
  // The printer's current session, if it has one.
  BridgeSession* sessionFor(const QString& id) const;
  // The bridge's health in one document: the LAN server's "/diagnostics", the tools
  // page's diagnostics text and the exported logs. A new document at each call.
  Json diagnosticsSnapshot() const override;
  // One line about the cloud link, for the window's status pill and the diagnostics.
  QString cloudStatusSummary() const override;

  // --- Operations ----------------------------------------------------------------------
  // Loads the cloud account and the printers, starts the LAN server, the open-file
  // watchdog and the moved-printer watch, and one session per printer (not awaited).
  QCoro::Task<> initialize();
  // True when the cloud links were reconnected.
  QCoro::Task<bool> saveCredentials(Credentials credentials) override;
  QCoro::Task<> reconnectCloud();
  // Stops every session, then starts one per configured printer. Runs one at a time.
  QCoro::Task<> restartAll() override;
  QCoro::Task<> unbindPrinter(QString id) override;
  QCoro::Task<> reregisterPrinter(QString id) override;
  QCoro::Task<> updatePrinterModel(QString id, QString model) override;
  QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ip,
                                                                       std::optional<QString> serial) override;
  QCoro::Task<> rememberLanCredential(QString accessCode, QString ip, QString serial);

  QCoro::Task<> addPrinter(AddPrinterRequest request) override;
  QCoro::Task<> updateAccessCode(QString id, QString accessCode) override;
  QCoro::Task<> setPrinterAddress(QString id, QString address) override;

  QCoro::Task<int> discoverPrinters(DiscoveryRequest request = {}) override;
  QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                    std::optional<QString> secret,
                                                    QString prusaUsername = QStringLiteral("maker")) override;
  QCoro::Task<std::optional<DiscoveredDevice>> enrichDiscoveredDevice(
      QString secret, QString deviceKey, QString prusaUsername = QStringLiteral("maker")) override;
  void cancelDiscovery() override;

  QCoro::Task<bool> searchForPrinter(QString id) override;
  QCoro::Task<DiscoverySummary> discoverAndReconnect() override;

 private:
  struct SessionEntry {
    QString id;
    std::shared_ptr<BridgeSession> session;
  };

  // Reads the largest print file from the store's setting into the job-file limits.
  QCoro::Task<> _applyJobFileSetting();
  void _makeCloudKeysAhead(const Credentials& credentials);
  // Stops any session of the printer and starts a new one in its place.
  QCoro::Task<> _startSession(PrinterConfigPtr config);
  // With the session lock held: stops the printer's session and registers a new one.
  QCoro::Task<std::shared_ptr<BridgeSession>> _replaceSessionLocked(PrinterConfigPtr config);
  QCoro::Task<> _runSessionStart(std::shared_ptr<BridgeSession> session);
  // Stops the printer's session and takes it out of the map; gives the stopped session.
  QCoro::Task<std::shared_ptr<BridgeSession>> _stopAndRemoveSession(QString id);
  QCoro::Task<> _moveTo(PrinterConfigPtr printer, QString ip, QString reason);
  void _forgetOutage(const QString& id);
  void _setSearchStatus(const QString& id, std::optional<PrinterSearchStatus> status);
  // The periodic search for printers that turned up at another address.
  void _startMovedPrinterWatch();

  // Families.
  // The printer's family in the table; none when the table has no family for it.
  std::shared_ptr<PrinterFamily> _familyOf(const PrinterConfig& printer) const;
  // What the families read of this manager; raises OwnerGone once it is gone.
  FamilyContextPtr _familyContext() const;
  // What the printer's family finds at one address.
  // `typedAddress`: the user gave the address (a Prusa API key may then go there).
  QCoro::Task<std::optional<DiscoveredDevice>> _identifyAt(PrinterConfigPtr printer, QString ip,
                                                           bool typedAddress = false);

  // Discovery runs.
  // Progress of the run with `token`, shown only while it is the current run.
  void _setRunProgress(const DiscoveryCancellationPtr& token, const QString& text, double fraction);
  QCoro::Task<int> _runDiscovery(DiscoveryRequest request, DiscoveryCancellationPtr token);
  void _storeDiscovered(const QList<DiscoveredDevice>& devices);

  // Moved printers.
  void _onMovedWatchTick();
  QCoro::Task<> _watchForMovedPrinter(PrinterConfigPtr printer);
  QCoro::Task<bool> _relocate(PrinterConfigPtr printer, bool fullSweep);
  QCoro::Task<bool> _relocateSteps(PrinterConfigPtr printer, bool fullSweep);
  // Where discover-and-reconnect finds the printer, confirmed there; none when nowhere.
  QCoro::Task<std::optional<QString>> _reconnectAddress(PrinterConfigPtr printer);
  QCoro::Task<std::optional<QString>> _findByLanSerial(PrinterConfigPtr printer);
  QCoro::Task<std::optional<QString>> _sweepForLanSerial(PrinterConfigPtr printer);
  // Whether the printer at `ip` confirms it is `printer` (same serial).
  QCoro::Task<bool> _confirmedAt(PrinterConfigPtr printer, QString ip);
  // Addresses of the configured printers that are on the LAN now.
  QSet<QString> _lanConnectedAddresses() const;

  // Writes the printer list. Saves asked for while one waits for its turn join it: it
  // writes the list as it is when it starts, so many printers registering at once cost
  // two writes, not one each (every write reads each printer's secret).
  QCoro::Task<> _savePrinters();
  QCoro::Task<> _saveInTurn(std::shared_ptr<bool> started);
  PrinterConfigPtr _printerById(const QString& id) const;
  bool _isConfigured(const PrinterConfigPtr& config) const;
  std::shared_ptr<BridgeSession> _session(const QString& id) const;
  void _putSession(const QString& id, std::shared_ptr<BridgeSession> session);
  void _removeSession(const QString& id);
  void _setRuntime(const QString& id, const PrinterRuntimeState& state);
  const PrinterRuntimeState* _runtimeOf(const QString& id) const;
  void _removeRuntime(const QString& id);
  bool _anyCloudConnected() const;
  bool _anyActivePrint() const;
  PrinterCredentialMemory& _credentialMemory();

  CredentialStore& _store;
  Seams _seams;
  // Shared with every session object, which may outlive the manager by an event-loop turn.
  std::shared_ptr<BridgeLanServer> _lanServer;
  std::vector<SessionEntry> _sessions;
  // Both kept in the order printers were added; every printer report looks its entry up
  // by id, so each list has an index beside it (rebuilt when an entry goes).
  QHash<QString, size_t> _sessionIndex;
  std::vector<std::pair<QString, PrinterRuntimeState>> _runtime;
  QHash<QString, size_t> _runtimeIndex;
  QDateTime _startedAt;
  FdWatchdog* _fdWatchdog = nullptr;
  Credentials _credentials;
  QList<PrinterConfigPtr> _printers;
  bool _cloudConnected = false;
  DiscoveryRun _discovery;
  QList<DiscoveredDevice> _discovered;
  std::unique_ptr<PrinterCredentialMemory> _memory;
  PrinterRelocator _relocator;
  class FamilyAccess;
  std::shared_ptr<FamilyAccess> _familyAccess;

  // Held while a printer's session is stopped and replaced or removed. Shared, so a
  // holder can still release it should the manager go first.
  std::shared_ptr<AsyncLock> _sessionLock = std::make_shared<AsyncLock>();
  // Held for a whole restart of every session.
  std::shared_ptr<AsyncLock> _restartLock = std::make_shared<AsyncLock>();
  // Printer-list writes, one at a time; the one waiting for its turn and whether it began.
  std::shared_ptr<AsyncLock> _saveLock = std::make_shared<AsyncLock>();
  SharedTask<void> _queuedSave;
  std::shared_ptr<bool> _queuedSaveStarted;
};
