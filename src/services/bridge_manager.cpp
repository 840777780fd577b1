#include "services/bridge_manager.h"

#include <QFileInfo>
#include <algorithm>

#include "core/async.h"
#include "core/cloud_status.h"
#include "core/logger.h"
#include "halcy/halcy_socket_client.h"
#include "halcy/rsa_key_pair_store.h"
#include "platform/credential_store.h"
#include "printers/job_download.h"
#include "printers/printer_family.h"

namespace {

// The session's config-changed callback: persists every printer, done when saved.
QCoro::Task<> savePrintersOf(QPointer<BridgeManager> manager,
                             std::function<QCoro::Task<>(BridgeManager&)> save) {
  if (!manager) co_return;
  co_await save(*manager);
}

}  // namespace

// What the families read of the manager. Their operations hold it across waits; once
// the manager is gone it answers OwnerGone.
class BridgeManager::FamilyAccess : public FamilyContext {
 public:
  explicit FamilyAccess(BridgeManager* manager) : _manager(manager) {}
  void detach() { _manager = nullptr; }

  void ensureAlive() const override { (void)_live(); }
  const FamilyTimings& timings() const override { return _live()._seams.timings; }
  QStringList localSubnets() override { return _live()._seams.families->localSubnets(); }
  QSet<QString> lanConnectedAddresses() const override { return _live()._lanConnectedAddresses(); }
  QList<PrinterConfigPtr> printers() const override { return _live()._printers; }
  SharedTask<QList<DiscoveredDevice>> sharedSearch(
      const QString& key, const std::function<QCoro::Task<QList<DiscoveredDevice>>()>& start) override {
    return _live()._relocator.sharedSearch(key, start);
  }

 private:
  BridgeManager& _live() const {
    if (!_manager) throw OwnerGone();
    return *_manager;
  }

  BridgeManager* _manager;
};

BridgeManager::BridgeManager(CredentialStore& store, Seams seams, QObject* parent)
    : BridgeManagerApi(parent),
      _store(store),
      _seams(std::move(seams)),
      _startedAt(_seams.session.clock->nowDateTime()),
      _familyAccess(std::make_shared<FamilyAccess>(this)) {
  if (!_seams.families) _seams.families = std::make_shared<PrinterFamilies>();
  if (_seams.createLanServer) _lanServer = _seams.createLanServer();
}

BridgeManager::~BridgeManager() { _familyAccess->detach(); }

FamilyContextPtr BridgeManager::_familyContext() const { return _familyAccess; }

// --- Queries ---------------------------------------------------------------------------

QList<PrinterConfig> BridgeManager::printers() const {
  QList<PrinterConfig> copies;
  copies.reserve(_printers.size());
  for (const PrinterConfigPtr& printer : _printers) copies << *printer;
  return copies;
}

QString BridgeManager::lanServerStatus() const {
  return _lanServer ? _lanServer->statusSummary() : QStringLiteral("LAN camera stream: stopped");
}

int BridgeManager::lanServerPort() const { return _lanServer ? _lanServer->port() : BridgeLanServer::defaultPort; }

FdWatchdog& BridgeManager::fdWatchdog() {
  if (!_fdWatchdog) {
    _fdWatchdog = new FdWatchdog([this]() { return restartAll(); }, [this] { return _anyActivePrint(); },
                                 _seams.watchdogTimings, _seams.watchdogEnvironment, this);
  }
  return *_fdWatchdog;
}

PrinterRuntimeState BridgeManager::runtimeFor(const QString& id) const {
  const PrinterRuntimeState* state = _runtimeOf(id);
  return state ? *state : PrinterRuntimeState{};
}

const PrinterRuntimeState* BridgeManager::_runtimeOf(const QString& id) const {
  const auto it = _runtimeIndex.constFind(id);
  return it == _runtimeIndex.constEnd() ? nullptr : &_runtime[*it].second;
}

std::optional<PrinterSearchStatus> BridgeManager::searchStatusFor(const QString& id) const {
  return _relocator.status(id);
}

bool BridgeManager::localNetworkBlocked() const {
  bool denied = false;
  for (const PrinterConfigPtr& printer : _printers) {
    const PrinterRuntimeState* state = _runtimeOf(printer->id);
    if (!state) continue;
    if (state->lanConnected) return false;
    denied = denied || state->localNetworkDenied;
  }
  return denied;
}

BridgeSession* BridgeManager::sessionFor(const QString& id) const { return _session(id).get(); }

// --- Start-up ----------------------------------------------------------------------------

QCoro::Task<> BridgeManager::_applyJobFileSetting() {
  std::optional<QString> setting;
  try {
    setting = co_await _store.readSetting(QLatin1String(JobFileLimits::maxSizeSetting));
  } catch (const std::exception& e) {
    appLog().warn(QStringLiteral("Setting %1 unreadable: %2").arg(QLatin1String(JobFileLimits::maxSizeSetting),
                                                                  QString::fromUtf8(e.what())));
  }
  JobFileLimits limits = JobFileLimits::current();
  limits.maxBytes = JobFileLimits::maxBytesFromSetting(setting);
  JobFileLimits::setCurrent(std::move(limits));
}

// Started before the printers' secrets are read: on a large farm reading them and
// making the key pairs each take many seconds, and every registration waits for its pair.
void BridgeManager::_makeCloudKeysAhead(const Credentials& credentials) {
  if (!_seams.makeCloudKeysAhead || credentials.email.isEmpty() || credentials.pin.isEmpty()) return;
  int count = 0;
  for (const PrinterConfig& printer : _store.peekPrinters()) {
    try {
      const RsaKeyPairStore keys(QFileInfo(_store.keyFile(printer.id, false)).absolutePath());
      if (HalcySocketClient::makesKeyPair(printer, keys.presence())) ++count;
    } catch (const std::exception&) {
      // Its session reports what is wrong with the folder.
    }
  }
  if (count > 0) _seams.makeCloudKeysAhead(count);
}

QCoro::Task<> BridgeManager::initialize() {
  QPointer<BridgeManager> self(this);
  fdWatchdog().start();

  if (_lanServer) {
    _lanServer->setDiagnosticsProvider([guard = QPointer<BridgeManager>(this)] {
      return guard ? guard->diagnosticsSnapshot() : Json::object();
    });
    const std::exception_ptr failure = (co_await tryAwait(_lanServer->start())).failure;
    ensureAlive(self);
    if (failure) {
      appLog().error(QStringLiteral("LAN camera stream unavailable (port %1): %2")
                         .arg(_lanServer->port())
                         .arg(describeException(failure)));
    }
  }

  Credentials loadedCredentials = co_await _store.loadCredentials();
  ensureAlive(self);
  _makeCloudKeysAhead(loadedCredentials);
  co_await _applyJobFileSetting();
  ensureAlive(self);
  const QList<PrinterConfig> loaded = co_await _store.loadPrinters();
  ensureAlive(self);
  _credentials = loadedCredentials;
  _printers.clear();
  for (const PrinterConfig& printer : loaded) _printers << std::make_shared<PrinterConfig>(printer);

  // Registration MACs follow the serial; a stored one from an older rule is replaced.
  bool corrected = false;
  for (const PrinterConfigPtr& printer : _printers) {
    const QString mac = registrationMacFor(printer->type, printer->lanSerial);
    if (printer->mac != mac) {
      printer->mac = mac;
      corrected = true;
    }
  }
  if (corrected) {
    co_await _savePrinters();
    ensureAlive(self);
  }

  _startMovedPrinterWatch();

  for (const PrinterConfigPtr& printer : _printers) {
    _setRuntime(printer->id, PrinterRuntimeState{});
    runDetached(_startSession(printer));
  }
  notifyListeners();
}

// --- Sessions ---------------------------------------------------------------------------

QCoro::Task<> BridgeManager::_startSession(PrinterConfigPtr config) {
  QPointer<BridgeManager> self(this);
  std::shared_ptr<BridgeSession> session;
  {
    const std::shared_ptr<AsyncLock> lock = _sessionLock;
    AsyncLock::Guard guard = co_await lock->acquire();
    ensureAlive(self);
    session = co_await _replaceSessionLocked(config);
  }
  ensureAlive(self);
  if (!session) co_return;
  co_await _runSessionStart(session);
}

QCoro::Task<std::shared_ptr<BridgeSession>> BridgeManager::_replaceSessionLocked(PrinterConfigPtr config) {
  QPointer<BridgeManager> self(this);
  // A printer removed while this start waited for its turn gets no session.
  if (!_isConfigured(config)) co_return std::shared_ptr<BridgeSession>();
  const QString id = config->id;
  if (std::shared_ptr<BridgeSession> old = _session(id)) {
    co_await old->stop();
    ensureAlive(self);
  }

  // States and link changes count only while they come from the printer's current
  // session; a stopped-over one may still report on its way out.
  auto current = std::make_shared<BridgeSession*>(nullptr);
  auto isCurrent = [self, id, current] { return self && self->_session(id).get() == *current; };
  BridgeSession::StateCallback onState = [self, id, isCurrent](const PrinterRuntimeState& state) {
    if (!isCurrent()) return;
    self->_setRuntime(id, state);
    self->notifyListeners();
  };
  BridgeSession::CloudLinkCallback onCloudLink = [self](bool) {
    if (!self) return;
    self->_cloudConnected = self->_anyCloudConnected();
    self->notifyListeners();
  };
  BridgeSession::ConfigCallback onConfig = [self]() {
    return savePrintersOf(self, [](BridgeManager& manager) { return manager._savePrinters(); });
  };

  std::shared_ptr<BridgeSession> session(
      new BridgeSession(config, _credentials, _lanServer.get(), std::move(onCloudLink), std::move(onConfig),
                        std::move(onState), _store, _seams.session),
      // Freed from the event loop, never inside one of its own callbacks.
      [](BridgeSession* s) { s->deleteLater(); });
  QObject::connect(session.get(), &QObject::destroyed, [server = _lanServer] { (void)server; });
  *current = session.get();
  _putSession(id, session);
  co_return session;
}

QCoro::Task<> BridgeManager::_runSessionStart(std::shared_ptr<BridgeSession> session) {
  QPointer<BridgeManager> self(this);
  const std::exception_ptr failure = (co_await tryAwait(session->start())).failure;
  ensureAlive(self);
  if (failure) appLog().error(QStringLiteral("Bridge session failed: ") + describeException(failure));
  notifyListeners();
}

QCoro::Task<std::shared_ptr<BridgeSession>> BridgeManager::_stopAndRemoveSession(QString id) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<AsyncLock> lock = _sessionLock;
  AsyncLock::Guard guard = co_await lock->acquire();
  ensureAlive(self);
  std::shared_ptr<BridgeSession> session = _session(id);
  if (!session) co_return std::shared_ptr<BridgeSession>();
  co_await session->stop();
  ensureAlive(self);
  _removeSession(id);
  _cloudConnected = _anyCloudConnected();
  co_return session;
}

QCoro::Task<> BridgeManager::restartAll() {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<AsyncLock> lock = _restartLock;
  AsyncLock::Guard guard = co_await lock->acquire();
  ensureAlive(self);

  QStringList ids;
  for (const SessionEntry& entry : _sessions) ids << entry.id;
  for (const QString& id : ids) {
    co_await _stopAndRemoveSession(id);
    ensureAlive(self);
  }
  // The sessions start side by side: a printer slow to answer holds no other.
  const QList<PrinterConfigPtr> printers = _printers;
  std::vector<SharedTask<void>> starts;
  for (const PrinterConfigPtr& printer : printers) starts.emplace_back(_startSession(printer));
  for (const SharedTask<void>& start : starts) co_await start.wait();
  ensureAlive(self);
}

// --- Cloud credentials ----------------------------------------------------------------------

QCoro::Task<bool> BridgeManager::saveCredentials(Credentials credentials) {
  QPointer<BridgeManager> self(this);
  if (credentials.email.isEmpty() || credentials.pin.isEmpty()) {
    appLog().error(QStringLiteral("Cannot save Halcy Cloud credentials: email and PIN are both required"));
  }
  const bool changed = !_credentials.sameAs(credentials);
  _credentials = credentials;
  co_await _store.saveCredentials(credentials);
  ensureAlive(self);
  if (!changed && credentials.isValid() && _anyCloudConnected()) {
    notifyListeners();
    co_return false;
  }
  co_await reconnectCloud();
  ensureAlive(self);
  notifyListeners();
  co_return true;
}

QCoro::Task<> BridgeManager::reconnectCloud() {
  QPointer<BridgeManager> self(this);
  _cloudConnected = false;
  std::vector<std::shared_ptr<BridgeSession>> sessions;
  for (const SessionEntry& entry : _sessions) sessions.push_back(entry.session);
  for (const std::shared_ptr<BridgeSession>& session : sessions) {
    // A session replaced meanwhile is already stopped; its successor was built with
    // the current credentials.
    if (session->isStopped()) continue;
    co_await session->reconnectCloud(_credentials);
    ensureAlive(self);
  }
  _cloudConnected = _anyCloudConnected();
}

// --- Printer changes --------------------------------------------------------------------------

QCoro::Task<> BridgeManager::unbindPrinter(QString id) {
  QPointer<BridgeManager> self(this);
  {
    const std::shared_ptr<AsyncLock> lock = _sessionLock;
    AsyncLock::Guard guard = co_await lock->acquire();
    ensureAlive(self);
    if (std::shared_ptr<BridgeSession> session = _session(id)) {
      _removeSession(id);
      const std::exception_ptr failure = (co_await tryAwait(session->unbind())).failure;
      ensureAlive(self);
      if (failure) {
        // The printer stays configured: it must not be left without a running session
        // nor with a half-unbound one still running outside the manager's view.
        if (!session->isStopped()) {
          co_await session->stop();
          ensureAlive(self);
        }
        std::shared_ptr<BridgeSession> fresh;
        if (PrinterConfigPtr printer = _printerById(id)) {
          fresh = co_await _replaceSessionLocked(printer);
          ensureAlive(self);
        }
        guard.release();
        if (fresh) {
          co_await _runSessionStart(fresh);
          ensureAlive(self);
        }
        _cloudConnected = _anyCloudConnected();
        std::rethrow_exception(failure);
      }
    }
    _printers.erase(std::remove_if(_printers.begin(), _printers.end(),
                                   [&](const PrinterConfigPtr& p) { return p->id == id; }),
                    _printers.end());
    _removeRuntime(id);
  }
  _cloudConnected = _anyCloudConnected();
  _forgetOutage(id);
  co_await _savePrinters();
  ensureAlive(self);
  notifyListeners();
}

QCoro::Task<> BridgeManager::reregisterPrinter(QString id) {
  QPointer<BridgeManager> self(this);
  if (std::shared_ptr<BridgeSession> session = _session(id)) {
    co_await session->reregisterCloud();
    ensureAlive(self);
  }
  notifyListeners();
}

QCoro::Task<> BridgeManager::updatePrinterModel(QString id, QString model) {
  QPointer<BridgeManager> self(this);
  model = model.trimmed();
  const PrinterConfigPtr printer = _printerById(id);
  if (model.isEmpty() || !printer || printer->model == model) co_return;
  printer->model = model;
  co_await _savePrinters();
  ensureAlive(self);
  if (std::shared_ptr<BridgeSession> session = _session(id)) {
    co_await session->applySavedModel(model);
    ensureAlive(self);
  }
  notifyListeners();
}

QCoro::Task<> BridgeManager::_moveTo(PrinterConfigPtr printer, QString ip, QString reason) {
  QPointer<BridgeManager> self(this);
  appLog().event(QStringLiteral("Printer %1 %2: %3 → %4 — reconnecting")
                     .arg(printer->cloudOrLanSerial(), reason, printer->ipAddress, ip));
  printer->ipAddress = ip;
  co_await _savePrinters();
  ensureAlive(self);
  _forgetOutage(printer->id);
  co_await _startSession(printer);
}

void BridgeManager::_forgetOutage(const QString& id) {
  if (_relocator.forget(id)) notifyListeners();
}

void BridgeManager::_setSearchStatus(const QString& id, std::optional<PrinterSearchStatus> status) {
  if (_relocator.setStatus(id, status)) notifyListeners();
}

// --- Saved LAN credentials -----------------------------------------------------------------------

QCoro::Task<std::optional<SavedLanCredential>> BridgeManager::savedLanCredentialFor(
    QString ip, std::optional<QString> serial) {
  const std::optional<QString> s = serial ? std::optional<QString>(serial->trimmed()) : std::nullopt;
  PrinterCredentialMemory& memory = _credentialMemory();
  if (s && !s->isEmpty()) {
    std::optional<SavedLanCredential> bySerial = co_await memory.findBySerial(*s);
    if (bySerial && bySerial->lanSerial == *s) co_return bySerial;
  }
  const QString i = ip.trimmed();
  if (i.isEmpty()) co_return std::nullopt;
  std::optional<SavedLanCredential> byIp = co_await memory.findByIp(i);
  if (byIp && s && !s->isEmpty() && byIp->lanSerial != *s) co_return std::nullopt;
  co_return byIp;
}

QCoro::Task<> BridgeManager::rememberLanCredential(QString accessCode, QString ip, QString serial) {
  co_await _credentialMemory().remember(serial, ip, accessCode);
}

PrinterCredentialMemory& BridgeManager::_credentialMemory() {
  if (!_memory) _memory = std::make_unique<PrinterCredentialMemory>(_store);
  return *_memory;
}

// --- Helpers ------------------------------------------------------------------------------------

QCoro::Task<> BridgeManager::_savePrinters() {
  if (!_queuedSave.valid() || *_queuedSaveStarted) {
    _queuedSaveStarted = std::make_shared<bool>(false);
    _queuedSave = SharedTask<void>(_saveInTurn(_queuedSaveStarted));
  }
  const SharedTask<void> save = _queuedSave;
  co_await save.wait();
}

QCoro::Task<> BridgeManager::_saveInTurn(std::shared_ptr<bool> started) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<AsyncLock> lock = _saveLock;
  AsyncLock::Guard turn = co_await lock->acquire();
  ensureAlive(self);
  // From here on the list is copied: a later change needs a save of its own.
  *started = true;
  co_await _store.savePrinters(_printers);
}

PrinterConfigPtr BridgeManager::_printerById(const QString& id) const {
  for (const PrinterConfigPtr& printer : _printers) {
    if (printer->id == id) return printer;
  }
  return nullptr;
}

bool BridgeManager::_isConfigured(const PrinterConfigPtr& config) const {
  return std::find(_printers.begin(), _printers.end(), config) != _printers.end();
}

std::shared_ptr<BridgeSession> BridgeManager::_session(const QString& id) const {
  const auto it = _sessionIndex.constFind(id);
  return it == _sessionIndex.constEnd() ? nullptr : _sessions[*it].session;
}

void BridgeManager::_putSession(const QString& id, std::shared_ptr<BridgeSession> session) {
  if (const auto it = _sessionIndex.constFind(id); it != _sessionIndex.constEnd()) {
    _sessions[*it].session = std::move(session);
    return;
  }
  _sessionIndex.insert(id, _sessions.size());
  _sessions.push_back(SessionEntry{id, std::move(session)});
}

void BridgeManager::_removeSession(const QString& id) {
  if (!_sessionIndex.contains(id)) return;
  _sessions.erase(std::remove_if(_sessions.begin(), _sessions.end(),
                                 [&](const SessionEntry& entry) { return entry.id == id; }),
                  _sessions.end());
  _sessionIndex.clear();
  for (size_t i = 0; i < _sessions.size(); ++i) _sessionIndex.insert(_sessions[i].id, i);
}

void BridgeManager::_setRuntime(const QString& id, const PrinterRuntimeState& state) {
  if (const auto it = _runtimeIndex.constFind(id); it != _runtimeIndex.constEnd()) {
    _runtime[*it].second = state;
    return;
  }
  _runtimeIndex.insert(id, _runtime.size());
  _runtime.emplace_back(id, state);
}

void BridgeManager::_removeRuntime(const QString& id) {
  if (!_runtimeIndex.contains(id)) return;
  _runtime.erase(std::remove_if(_runtime.begin(), _runtime.end(), [&](const auto& e) { return e.first == id; }),
                 _runtime.end());
  _runtimeIndex.clear();
  for (size_t i = 0; i < _runtime.size(); ++i) _runtimeIndex.insert(_runtime[i].first, i);
}

bool BridgeManager::_anyCloudConnected() const {
  return std::any_of(_sessions.begin(), _sessions.end(),
                     [](const SessionEntry& entry) { return entry.session->isCloudConnected(); });
}

bool BridgeManager::_anyActivePrint() const {
  return std::any_of(_runtime.begin(), _runtime.end(),
                     [](const auto& entry) { return isActive(entry.second.halcyStatusCode); });
}
