#include "services/bridge_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>
#include <algorithm>

#include "core/async.h"
#include "core/cloud_status.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "core/web_addresses.h"
#include "halcy/halcy_custom_commands.h"
#include "halcy/rsa_key_pair_store.h"
#include "platform/atomic_file.h"
#include "platform/credential_store.h"
#include "platform/local_network.h"
#include "printers/job_download.h"
#include "printers/printer_errors.h"

using namespace std::chrono_literals;

namespace {

const QString notConfiguredText =
    QStringLiteral("Halcy Cloud email and PIN not configured — open Credentials");

BridgeConnectionState connectionOf(bool lanConnected, bool cloudConnected) {
  if (!lanConnected) return BridgeConnectionState::offline;
  return cloudConnected ? BridgeConnectionState::online : BridgeConnectionState::lanOnly;
}

// A print that the printer itself reports as cancelled or failed (with no error code,
// or it would read 12) was stopped, not completed.
bool endedByCancellation(const std::optional<QString>& gcodeState) {
  if (!gcodeState) return false;
  const QString word = gcodeState->trimmed().toUpper();
  return word == QLatin1String("FAILED") || word == QLatin1String("CANCELED") ||
         word == QLatin1String("CANCELLED") || word == QLatin1String("STOPPED");
}

bool isAccessCodeRejection(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccessCodeRejected&) {
    return true;
  } catch (...) {
  }
  return false;
}

bool isCanceledDownload(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const JobDownloadCanceled&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Keeps `owner` alive until `task` has finished (the task runs on the owner).
template <typename Owner>
QCoro::Task<> holding(std::shared_ptr<Owner> owner, QCoro::Task<> task) {
  (void)owner;
  co_await std::move(task);
}

// "temperature": one G-code line per target given, each value as received.
QString temperatureGcode(const Json& payload) {
  QStringList lines;
  if (const auto tool = json::memberText(payload, "tool0")) lines << QStringLiteral("M104 S") + *tool;
  if (const auto bed = json::memberText(payload, "bed")) lines << QStringLiteral("M140 S") + *bed;
  return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString customCommandOf(const Json& payload) {
  if (const auto command = json::memberText(payload, "command")) return *command;
  return json::memberText(payload, "customCommand").value_or(QString());
}

std::optional<Json> jogRequestOf(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("jogPrinter");
  if (it == payload.end() || !it->is_object()) return std::nullopt;
  return *it;
}

QString defaultWebDomain() { return web::cloudWebDomain(); }

}  // namespace

BridgeSession::BridgeSession(PrinterConfigPtr config, Credentials credentials, LanFeedRegistry* lanServer,
                             CloudLinkCallback onCloudLinkChanged, ConfigCallback onConfigChanged,
                             StateCallback onStateChanged, CredentialStore& store, Seams seams,
                             QObject* parent)
    : QObject(parent),
      _config(std::move(config)),
      _credentials(std::move(credentials)),
      _store(store),
      _lanServer(lanServer),
      _onStateChanged(std::move(onStateChanged)),
      _onCloudLinkChanged(std::move(onCloudLinkChanged)),
      _onConfigChanged(std::move(onConfigChanged)),
      _seams(std::move(seams)),
      _lanRetryDelay(_seams.timings.lanRetryInitial) {
  if (!_seams.clock) _seams.clock = &Clock::system();
  if (_seams.cloudWebDomain.isEmpty()) _seams.cloudWebDomain = defaultWebDomain();
}

BridgeSession::~BridgeSession() = default;

QString BridgeSession::_logLabel() const { return _config->cloudOrLanSerial(); }

bool BridgeSession::isCloudConnected() const { return _isAuthenticated(); }

void BridgeSession::_publish() {
  if (_onStateChanged) _onStateChanged(_state);
}

void BridgeSession::_clearLanRetryTimer() {
  if (!_lanRetryTimer) return;
  _lanRetryTimer->stop();
  _lanRetryTimer->deleteLater();
  _lanRetryTimer = nullptr;
}

// ---------------------------------------------------------------------------------
// Start, LAN link, stop

QCoro::Task<> BridgeSession::start() {
  _stopped = false;
  if (QUuid::fromString(_config->id).isNull()) {
    throw BridgeException(QStringLiteral("Printer id is not a UUID: ") + _config->id);
  }
  _jobDirectory = QDir(_store.dataDirectory()).filePath(_config->id);
  ensureDirectory(_jobDirectory, 0700);
  // Job files are removed when their send ends; any found now were left by a run cut
  // off on the way.
  if (const int leftovers = JobDownload::removeLeftovers(_jobDirectory, {QStringLiteral("plate_cleared")})) {
    appLog().info(QStringLiteral("Removed %1 leftover print files of %2").arg(leftovers).arg(_logLabel()));
  }

  QFile plateCleared(QDir(_jobDirectory).filePath(QStringLiteral("plate_cleared")));
  if (plateCleared.exists() && plateCleared.open(QIODevice::ReadOnly)) {
    const QString key = QString::fromUtf8(plateCleared.readAll()).trimmed();
    if (!key.isEmpty()) _plateClearedKey = key;
  }

  _adapter = _seams.adapterFactory(_config, _adapterCallbacks());
  if (!_adapter) throw BridgeException(QStringLiteral("No printer adapter for ") + _logLabel());
  _lanRetryDelay = _seams.timings.lanRetryInitial;
  co_await _connectLanThenCloud();
}

QCoro::Task<> BridgeSession::_connectLanThenCloud() {
  QPointer<BridgeSession> self(this);
  _clearLanRetryTimer();
  if (_stopped || !_adapter) co_return;
  // Holding the adapter keeps it alive for the call even if the session lets go.
  std::shared_ptr<PrinterAdapter> adapter = _adapter;
  std::exception_ptr failure;
  try {
    appLog().debug(QStringLiteral("Starting LAN bridge for %1 at %2").arg(_logLabel(), _config->ipAddress));
    co_await adapter->connect();
    if (!self || _stopped) co_return;
    PrinterRuntimeState up = adapter->runtimeState();
    up.cloudConnected = false;
    up.cloudError = std::nullopt;
    up.connection = BridgeConnectionState::lanOnly;
    _state = up;
    _syncClientJobId();
    _publish();
    appLog().info(QStringLiteral("LAN bridge up for ") + _logLabel());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _onLanFailure(failure);
    co_return;
  }
  co_await _connectCloudAfterLan();
}

void BridgeSession::_onLanFailure(const std::exception_ptr& failure) {
  if (_stopped) return;
  const auto delay = _lanRetryDelay;
  appLog().warn(QStringLiteral("LAN connect failed for %1 at %2: %3 — retrying in %4s")
                    .arg(_logLabel(), _config->ipAddress, describeException(failure))
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
  PrinterRuntimeState offline;
  offline.accessCodeRejected = isAccessCodeRejection(failure);
  offline.localNetworkDenied = looksLikeLocalNetworkDenied(failure);
  _state = offline;
  _syncClientJobId();
  _publish();
  if (_stopped) return;  // the manager may stop us from its state callback

  _clearLanRetryTimer();
  _lanRetryTimer = new QTimer(this);
  _lanRetryTimer->setSingleShot(true);
  connect(_lanRetryTimer, &QTimer::timeout, this, [this] { runDetached(_connectLanThenCloud()); });
  _lanRetryTimer->start(delay);
  _lanRetryDelay = std::min(delay * 2, _seams.timings.lanRetryMax);
}

void BridgeSession::retryLanNow() {
  if (!_lanRetryTimer || _stopped) return;
  _clearLanRetryTimer();
  _lanRetryDelay = _seams.timings.lanRetryInitial;
  runDetached(_connectLanThenCloud());
}

QCoro::Task<> BridgeSession::stop() {
  QPointer<BridgeSession> self(this);
  _stopped = true;
  _recoverAgain = false;
  _clearLanRetryTimer();
  _clearLanMjpegFeed();
  // A job file still downloading is of no use to a stopped session.
  if (!_jobDirectory.isEmpty()) JobDownload::cancelInto(_jobDirectory);
  const QString label = _logLabel();
  if (std::shared_ptr<PrinterAdapter> adapter = _adapter) {
    const std::exception_ptr failure = (co_await tryAwait(adapter->disconnect())).failure;
    if (failure) appLog().warn(QStringLiteral("LAN disconnect failed for %1: %2").arg(label, describeException(failure)));
    if (!self) co_return;
  }
  if (std::shared_ptr<CloudClient> client = _client) {
    const std::exception_ptr failure = (co_await tryAwait(client->disconnect())).failure;
    if (failure) {
      appLog().warn(QStringLiteral("Halcy Cloud disconnect failed for %1: %2").arg(label, describeException(failure)));
    }
    if (!self) co_return;
  }
  _adapter.reset();
  _client.reset();
  _state = PrinterRuntimeState{};
  _publish();
}

// ---------------------------------------------------------------------------------
// Adapter callbacks and the printer-state pipeline

AdapterCallbacks BridgeSession::_adapterCallbacks() {
  QPointer<BridgeSession> self(this);
  AdapterCallbacks callbacks;
  callbacks.onRuntimeState = [self](const PrinterRuntimeState& next) {
    if (self) self->_onRuntimeState(next);
  };
  callbacks.onFirmware = [self](const QString&) {
    if (!self || self->_stopped || !self->_client) return;
    try {
      self->_client->emitSetVersion();
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  };
  callbacks.onModel = [self](const QString& model) {
    if (self && !self->_stopped) runDetached(self->_applyReportedModel(model));
  };
  callbacks.onConfigChanged = [self](PrusaAuthMode) -> QCoro::Task<> {
    return [](QPointer<BridgeSession> session) -> QCoro::Task<> {
      if (!session || !session->_onConfigChanged) co_return;
      co_await session->_onConfigChanged();
    }(self);
  };
  return callbacks;
}

void BridgeSession::_onRuntimeState(PrinterRuntimeState next) {
  if (_stopped) return;
  try {
    _handlePrinterState(next);
    next.cloudConnected = _isAuthenticated();
    next.cloudKeyRejected = _cloudKeyRejected;
    next.cloudError = _state.cloudError;
    if (!next.cameraHealth && _adapter) next.cameraHealth = _adapter->cameraHealth();
    next.connection = connectionOf(next.lanConnected, _isAuthenticated());
    _state = next;
    _syncClientJobId();
    _publish();
    if (_isAuthenticated()) _client->notifyPrinterState(_state);
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

bool BridgeSession::_startGraceOver() const {
  if (!_cloudJobSentAt) return true;
  return _seams.clock->now() - *_cloudJobSentAt >= _seams.timings.cloudPrintStartGrace;
}

void BridgeSession::_handlePrinterState(PrinterRuntimeState& next) {
  const QString label = _logLabel();
  CloudStatus code = next.halcyStatusCode;
  if (code == CloudStatus::printing) _sawPrinting = true;

  // The printer refused the job before it ever ran: clear its failed state and report
  // the job gone. A failure after printing began still reads 12.
  if (code == CloudStatus::error && _cloudJobPending && !_sawPrinting) {
    appLog().event(label + QStringLiteral(" print rejected before running — clearing FAILED and reporting "
                                          "idle (mid-print failures still report status 12)"));
    if (_adapter) runDetached(holding(_adapter, _adapter->dismissTerminalState()));
    _abandonCloudPrint(QStringLiteral("rejected-start"));
    next.halcyStatusCode = CloudStatus::idle;
    next.jobId = std::nullopt;
    _setJobId(std::nullopt);
    code = CloudStatus::idle;
  }

  const bool idleOrFinished = code == CloudStatus::idle || code == CloudStatus::clearPlate;
  if (_cloudJobPending && !_sawPrinting && next.lanConnected && idleOrFinished && _cloudJobSentAt &&
      _startGraceOver()) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(_seams.timings.cloudPrintStartGrace);
    appLog().warn(QStringLiteral("%1 cloud print never started within %2 min — reporting it canceled")
                      .arg(label)
                      .arg(minutes.count()));
    _abandonCloudPrint(QStringLiteral("never-started"));
  }

  const bool restsIdle = next.halcyStatusCode == CloudStatus::idle || next.halcyStatusCode == CloudStatus::clearPlate;
  if (_cloudJobPending && !_sawPrinting && restsIdle && !_startGraceOver()) {
    next.halcyStatusCode = CloudStatus::preparing;
    next.progressDetail = QStringLiteral("Preparing");
  }

  code = next.halcyStatusCode;
  const bool active = isActive(code);
  const bool hasJob = _state.jobId.has_value() || (_client && _client->jobId().has_value());
  if (active) _completionSent = false;

  if (code == CloudStatus::clearPlate && _sawPrinting && hasJob && !_completionSent) {
    _completionSent = true;
    _cleanupFinishedJobFile();
    _emitJobDetached(QStringLiteral("completed"), next.printSeconds, next.filamentUsed);
  }

  if (code == CloudStatus::idle && _sawPrinting) {
    if (next.lanConnected) _cleanupFinishedJobFile();
    _setJobId(std::nullopt);
    _completionSent = false;
    _cloudJobPending = false;
  }

  // A job being canceled has not ended yet: it ends with the idle state that
  // follows, and it ended by a cancel whatever that state says.
  if (code == CloudStatus::canceling && _wasActive) _cancelingJob = true;

  if (_wasActive && !active && (code == CloudStatus::complete || code == CloudStatus::idle) && _sawPrinting && hasJob && !_completionSent) {
    _completionSent = true;
    if (_cancelingJob || endedByCancellation(next.gcodeState)) {
      const QString word = endedByCancellation(next.gcodeState) ? next.gcodeState->trimmed().toUpper()
                                                                : QStringLiteral("CANCELING");
      appLog().cloudPrint(QStringLiteral("%1 print ended on the printer with %2 — reporting it canceled")
                              .arg(label, word));
      _emitJobDetached(QStringLiteral("canceled"), next.printSeconds, next.filamentUsed);
    } else {
      _emitJobDetached(QStringLiteral("completed"), next.printSeconds, next.filamentUsed);
    }
    _setJobId(std::nullopt);
  }

  _wasActive = active || (code == CloudStatus::canceling && _wasActive);
  if (code != CloudStatus::canceling) _cancelingJob = false;
}

void BridgeSession::_emitJobDetached(const QString& jobState, std::optional<qint64> printSeconds,
                                     std::optional<qint64> filamentUsed) {
  if (!_client) return;
  runDetached(holding(_client, _client->emitJob(jobState, std::nullopt, printSeconds, filamentUsed)));
}

void BridgeSession::_cleanupFinishedJobFile() {
  if (_adapter) runDetached(holding(_adapter, _adapter->cleanupFinishedJobFile()));
}

void BridgeSession::_abandonCloudPrint(const QString& reason) {
  _cloudJobPending = false;
  _cloudJobSentAt = std::nullopt;
  _setJobId(std::nullopt);
  if (!_client) return;
  std::shared_ptr<CloudClient> client = _client;
  const std::optional<QString> jobId = client->jobId();
  if (!jobId) {
    client->reportIdleToHalcy(reason);
    return;
  }
  appLog().cloudPrint(QStringLiteral("%1 %2: reporting jobId=%3 canceled to Halcy Cloud").arg(_logLabel(), reason, *jobId));
  runDetached([](QPointer<BridgeSession> self, std::shared_ptr<CloudClient> client, QString jobId,
                 QString reason) -> QCoro::Task<> {
    co_await client->emitJob(QStringLiteral("canceled"), jobId);
    if (!self || self->_stopped) co_return;
    client->reportIdleToHalcy(reason);
  }(QPointer<BridgeSession>(this), client, *jobId, reason));
}

QCoro::Task<> BridgeSession::_applyReportedModel(QString reported) {
  QPointer<BridgeSession> self(this);
  PrinterConfig& config = *_config;
  const ReportedModelRule rule = config.model && _adapter ? _adapter->reportedModelRule(*config.model, reported)
                                                          : ReportedModelRule::adopt;
  if (rule == ReportedModelRule::ignore) {
    if (_isAuthenticated()) _client->syncPrinterType();
    co_return;
  }
  if (rule == ReportedModelRule::adopt && config.model != reported) {
    config.model = reported;
    if (_onConfigChanged) co_await _onConfigChanged();
    if (!self || _stopped) co_return;
  }
  if (_adapter && _adapter->reprobesCamera()) {
    std::shared_ptr<PrinterAdapter> adapter = _adapter;
    co_await adapter->reprobeCamera();
    if (!self || _stopped) co_return;
    co_await _syncLanMjpegFeed(true);
    if (!self || _stopped) co_return;
  } else if (_isAuthenticated() && _adapter) {
    _client->updateCameraAvailable(_adapter->cameraAvailable());
  }
  if (_isAuthenticated()) _client->syncPrinterType();
}

QCoro::Task<> BridgeSession::applySavedModel(QString model) {
  QPointer<BridgeSession> self(this);
  _config->model = model;
  if (_adapter && _adapter->reprobesCamera()) {
    std::shared_ptr<PrinterAdapter> adapter = _adapter;
    co_await adapter->reprobeCamera();
    if (!self || _stopped) co_return;
    co_await _syncLanMjpegFeed(true);
    if (!self || _stopped) co_return;
  }
  if (_isAuthenticated()) _client->syncPrinterType();
}

// ---------------------------------------------------------------------------------
// LAN camera feed

QCoro::Task<> BridgeSession::_syncLanMjpegFeed(bool resync) {
  if (_stopped) {
    _clearLanMjpegFeed();
    co_return;
  }
  const bool hasFeed = _adapter && _adapter->servesLanCameraFeed();
  const QString key = _config->cloudSerial.value_or(QString()).trimmed();
  if (!hasFeed || key.isEmpty() || !_lanServer) {
    _clearLanMjpegFeed();
    co_return;
  }
  if (_feedSerial && *_feedSerial != key) _lanServer->unregisterFeed(_feedSerial);

  QPointer<BridgeSession> self(this);
  LanFeedRegistry::SnapshotFetcher snapshot = [self]() -> QCoro::Task<std::optional<QByteArray>> {
    return [](std::shared_ptr<PrinterAdapter> adapter) -> QCoro::Task<std::optional<QByteArray>> {
      if (!adapter) co_return std::nullopt;
      const std::optional<QString> path = co_await adapter->captureCameraFrame();
      if (!path) co_return std::nullopt;
      QFile file(*path);
      std::optional<QByteArray> bytes;
      if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
      file.close();
      QFile::remove(*path);
      co_return bytes;
    }(self ? self->_adapter : nullptr);
  };
  LanFeedRegistry::LiveStreamOpener live = [self]() -> std::shared_ptr<JpegFrameStream> {
    std::shared_ptr<JpegFrameStream> stream;
    if (self && self->_adapter) stream = self->_adapter->liveCameraStream();
    return stream ? stream : JpegFrameStream::empty();
  };
  _lanServer->registerFeed(key, std::move(snapshot), {_config->lanSerial}, std::move(live));
  _feedSerial = key;
  if (resync && _isAuthenticated()) {
    std::shared_ptr<CloudClient> client = _client;
    co_await client->resyncCamUrl();
  }
}

void BridgeSession::_clearLanMjpegFeed() {
  if (!_feedSerial) return;
  if (_lanServer) _lanServer->unregisterFeed(_feedSerial);
  _feedSerial = std::nullopt;
}

// ---------------------------------------------------------------------------------
// Cloud link

QCoro::Task<> BridgeSession::_connectCloudAfterLan() {
  QPointer<BridgeSession> self(this);
  if (_stopped) co_return;
  const QString label = _logLabel();
  if (_credentials.email.isEmpty() || _credentials.pin.isEmpty()) {
    _state.cloudError = notConfiguredText;
    _publish();
    appLog().error(QStringLiteral("Halcy Cloud registration skipped for %1: email and PIN are empty. Open "
                                  "Credentials, enter your %2 account email and PIN, click Save, then restart "
                                  "or re-add the printer.")
                       .arg(label, _seams.cloudWebDomain));
    co_return;
  }
  const bool failed = co_await _connectHalcyShowingFailure(QStringLiteral("connect"));
  if (!self || !failed || _stopped || _cloudKeyRejected) co_return;
  // The cloud may be down or out of reach at start (a machine booted before its
  // network was up): the recovery that follows a dropped link brings it up once the
  // cloud answers.
  runDetached(_recoverCloud());
}

// A failed connect becomes the printer's cloud error; true when it failed.
QCoro::Task<bool> BridgeSession::_connectHalcyShowingFailure(QString attempt) {
  QPointer<BridgeSession> self(this);
  const std::exception_ptr failure = (co_await tryAwait(_connectHalcy())).failure;
  if (!self || _stopped || !failure) co_return false;
  const QString error = describeException(failure);
  _state.cloudError = QStringLiteral("Halcy Cloud connect failed: ") + error;
  _publish();
  appLog().error(QStringLiteral("Halcy Cloud %1 failed for %2: %3").arg(attempt, _logLabel(), error));
  appLog().debug(QStringLiteral("Halcy Cloud %1 stack: ").arg(attempt) + stackOf(failure));
  co_return true;
}

QCoro::Task<> BridgeSession::_connectHalcy() {
  QPointer<BridgeSession> self(this);
  // One connect at a time: a second one waits, then replaces what the first built.
  const std::shared_ptr<AsyncLock> lock = _cloudConnectLock;
  AsyncLock::Guard turn = co_await lock->acquire();
  ensureAlive(self);
  if (_stopped) co_return;
  if (std::shared_ptr<CloudClient> old = std::exchange(_client, nullptr)) {
    co_await old->disconnect();
    ensureAlive(self);
  }
  if (!_seams.cloudClientFactory) {
    throw BridgeException(QStringLiteral("the Halcy Cloud link is not part of this build"));
  }
  CloudLinkSetup setup;
  setup.config = _config;
  setup.credentials = _credentials;
  setup.publicKeyFile = _store.keyFile(_config->id, true);
  setup.privateKeyFile = _store.keyFile(_config->id, false);
  co_await _syncLanMjpegFeed(false);
  ensureAlive(self);
  if (_stopped) co_return;
  setup.cameraAvailable = _adapter ? _adapter->cameraAvailable() : false;
  setup.printer = _adapter;
  setup.clearedPlateKey = _plateClearedKey;
  setup.callbacks = _cloudCallbacks();
  setup.onSocketDropped = [self](std::optional<QString> reason) {
    if (self) self->_onSocketDropped(reason);
  };
  _client = _seams.cloudClientFactory(std::move(setup));
  if (!_client) throw BridgeException(QStringLiteral("the Halcy Cloud link could not be created"));
  _syncClientJobId();
  std::shared_ptr<CloudClient> client = _client;
  std::exception_ptr failure;
  try {
    co_await client->connect();
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  ensureAlive(self);
  if (_stopped || _client != client) {
    // Dropped or replaced while it connected: given up on purpose, so its failure
    // means nothing, and it must not stay logged in.
    if (client->isAuthenticated()) co_await client->disconnect();
    co_return;
  }
  if (failure) std::rethrow_exception(failure);
  co_await _syncLanMjpegFeed(true);
}

CloudClientCallbacks BridgeSession::_cloudCallbacks() {
  QPointer<BridgeSession> self(this);
  CloudClientCallbacks callbacks;
  callbacks.onCloudConnectionChanged = [self](bool connected) {
    if (!self) return;
    if (self->_stopped) {
      // Stopping closes the client: the manager still hears that the link went down,
      // while the state stays the fresh one the stop publishes.
      if (!connected && self->_onCloudLinkChanged) self->_onCloudLinkChanged(false);
      return;
    }
    PrinterRuntimeState& state = self->_state;
    state.cloudConnected = connected;
    if (connected) state.cloudError = std::nullopt;
    state.connection = connectionOf(state.lanConnected, connected);
    if (self->_onCloudLinkChanged) self->_onCloudLinkChanged(connected);
    if (self) self->_publish();
  };
  callbacks.onCommand = [self](QString name, Json payload) -> QCoro::Task<> {
    return [](QPointer<BridgeSession> session, QString name, Json payload) -> QCoro::Task<> {
      if (!session) co_return;
      co_await session->_handleHalcyCommand(std::move(name), std::move(payload));
    }(self, std::move(name), std::move(payload));
  };
  callbacks.customCommandListBuilder = [self]() -> Json {
    if (!self) return Json::object();
    if (!self->_adapter) return Json{{"serialNumber", json::str(self->_logLabel())}, {"commandList", Json::array()}};
    return HalcyCustomCommands::buildList(self->_logLabel(), *self->_adapter);
  };
  callbacks.captureFrame = [self]() -> QCoro::Task<std::optional<QString>> {
    return [](std::shared_ptr<PrinterAdapter> adapter) -> QCoro::Task<std::optional<QString>> {
      if (!adapter) co_return std::nullopt;
      co_return co_await adapter->captureCameraFrame();
    }(self ? self->_adapter : nullptr);
  };
  callbacks.fetchTimelapse = [self]() -> QCoro::Task<std::optional<QString>> {
    return [](std::shared_ptr<PrinterAdapter> adapter, QString directory) -> QCoro::Task<std::optional<QString>> {
      if (!adapter) co_return std::nullopt;
      co_return co_await adapter->fetchTimelapseFile(directory);
    }(self ? self->_adapter : nullptr, self ? self->_jobDirectory : QString());
  };
  callbacks.onRegistered = [self](QString serial) -> QCoro::Task<> {
    return [](QPointer<BridgeSession> session, QString serial) -> QCoro::Task<> {
      if (!session || session->_stopped) co_return;
      session->_config->cloudSerial = serial;
      session->_config->registered = true;
      session->_state.cloudError = std::nullopt;
      co_await session->_syncLanMjpegFeed(false);
      ensureAlive(session);
      if (session->_onConfigChanged) co_await session->_onConfigChanged();
      ensureAlive(session);
      session->_publish();
    }(self, std::move(serial));
  };
  callbacks.onCloudError = [self](QString text) {
    if (!self || self->_stopped) return;
    self->_state.cloudError = text;
    self->_publish();
  };
  callbacks.onDeleted = [self]() -> QCoro::Task<> {
    return [](QPointer<BridgeSession> session) -> QCoro::Task<> {
      if (!session) co_return;
      session->_clearLanMjpegFeed();
      session->_config->registered = false;
      session->_config->cloudSerial = std::nullopt;
      if (session->_onConfigChanged) co_await session->_onConfigChanged();
    }(self);
  };
  callbacks.onReregistering = [self]() -> QCoro::Task<> {
    return [](QPointer<BridgeSession> session) -> QCoro::Task<> {
      if (!session) co_return;
      session->_clearLanMjpegFeed();
      session->_config->registered = false;
      session->_config->cloudSerial = std::nullopt;
      session->_state.cloudError = QStringLiteral("Printer removed from Halcy Cloud — re-registering…");
      if (session->_onConfigChanged) co_await session->_onConfigChanged();
      ensureAlive(session);
      session->_publish();
    }(self);
  };
  callbacks.onKeyRejected = [self](QString reason) {
    if (!self || self->_cloudKeyRejected) return;
    self->_cloudKeyRejected = true;
    appLog().error(self->_logLabel() +
                   QStringLiteral(": Halcy Cloud rejected this computer's key (%1). Another bridge has probably "
                                  "registered this printer. Not retrying — use Re-register on the Printers page "
                                  "to move it to this computer.")
                       .arg(reason));
    self->_state.cloudKeyRejected = true;
    self->_state.cloudError = QStringLiteral("Registered to another computer");
    self->_publish();
    if (self) runDetached(self->disconnectCloud());
  };
  callbacks.firmwareVersionProvider = [self]() -> std::optional<QString> {
    if (!self || !self->_adapter) return std::nullopt;
    return self->_adapter->firmwareVersion();
  };
  callbacks.cameraUrlProvider = [self]() -> QCoro::Task<std::optional<QString>> {
    return [](LanFeedRegistry* server, std::optional<QString> serial, QString ip) -> QCoro::Task<std::optional<QString>> {
      if (!server) co_return std::nullopt;
      co_return co_await server->streamUrlFor(serial, ip);
    }(self ? self->_lanServer : nullptr, self ? self->_config->cloudSerial : std::nullopt,
      self ? self->_config->ipAddress : QString());
  };
  return callbacks;
}

void BridgeSession::_setJobId(std::optional<QString> jobId) {
  _state.jobId = std::move(jobId);
  _syncClientJobId();
}

void BridgeSession::_syncClientJobId() {
  if (_client) _client->setPrinterJobId(_state.jobId);
}

QCoro::Task<> BridgeSession::_handleHalcyCommand(QString name, Json payload) {
  if (!_adapter || _stopped) co_return;
  // Held for the call: the session may let go of its adapter meanwhile. Arguments are
  // prepared before each await (temporaries inside an awaited call are fragile).
  const std::shared_ptr<PrinterAdapter> adapter = _adapter;
  if (name == u"print") {
    co_await _startCloudPrint(std::move(payload));
  } else if (name == u"pause") {
    std::optional<QString> type = json::memberText(payload, "type");
    co_await adapter->pause(std::move(type));
  } else if (name == u"resume") {
    co_await adapter->resume();
  } else if (name == u"cancel") {
    co_await _cancelFromCloud();
  } else if (name == u"bedclean") {
    co_await _bedCleanFromCloud();
  } else if (name == u"temperature") {
    QString gcode = temperatureGcode(payload);
    if (!gcode.isEmpty()) co_await adapter->sendGcode(std::move(gcode));
  } else if (name == u"command") {
    QString gcode = json::memberText(payload, "command").value_or(QString());
    co_await adapter->sendGcode(std::move(gcode));
  } else if (name == u"customCommand") {
    QString command = customCommandOf(payload);
    co_await adapter->handleCustomCommand(std::move(command));
  } else if (name == u"jogPrinter") {
    std::optional<Json> jog = jogRequestOf(payload);
    if (jog) co_await adapter->jogPrinter(std::move(*jog));
  } else if (name == u"enableTimelapse") {
    const bool enable = payload.is_object() && payload.contains("enable") && payload["enable"].is_boolean() &&
                        payload["enable"].get<bool>();
    co_await adapter->enableTimelapse(enable);
  } else if (name == u"update") {
    appLog().warn(QStringLiteral("Cloud update command received — not supported by bridge"));
  } else if (name == u"connectPrinter") {
    co_await _connectPrinterFromCloud();
  }
}

QCoro::Task<> BridgeSession::_cancelFromCloud() {
  QPointer<BridgeSession> self(this);
  const std::shared_ptr<PrinterAdapter> adapter = _adapter;
  appLog().cloudPrint(QStringLiteral("cancel received from cloud"));
  // A job whose file is still downloading ends there.
  if (JobDownload::cancelInto(_jobDirectory) > 0) {
    appLog().cloudPrint(QStringLiteral("print file download of %1 stopped by the cancel").arg(_logLabel()));
  }
  co_await adapter->cancel();
  ensureAlive(self);
  if (_client) _client->reportIdleToHalcy(QStringLiteral("cancel"));
  _setJobId(std::nullopt);
  _publish();
  // Runs even if the session stops meanwhile: the adapter is held until then.
  QTimer::singleShot(_seams.timings.cancelDismissDelay, [adapter] { runDetached(holding(adapter, adapter->dismissTerminalState())); });
}

QCoro::Task<> BridgeSession::_bedCleanFromCloud() {
  QPointer<BridgeSession> self(this);
  const std::shared_ptr<PrinterAdapter> adapter = _adapter;
  appLog().cloudPrint(QStringLiteral("bedclean received from cloud"));
  const std::optional<QString> key = adapter->finishedJobKey();
  co_await adapter->confirmPrintRemoval();
  ensureAlive(self);
  _rememberPlateCleared(key);
  if (_client) _client->acknowledgePlateCleared(key);
  _setJobId(std::nullopt);
  _state.halcyStatusCode = CloudStatus::idle;
  _publish();
}

QCoro::Task<> BridgeSession::_connectPrinterFromCloud() {
  QPointer<BridgeSession> self(this);
  const std::shared_ptr<PrinterAdapter> adapter = _adapter;
  const std::exception_ptr failure = (co_await tryAwait(adapter->connect())).failure;
  if (failure) {
    appLog().error(QStringLiteral("connectPrinter failed: ") + describeException(failure));
    co_return;
  }
  if (!self || _stopped) co_return;
  _state.lanConnected = true;
  _state.connection = connectionOf(true, _isAuthenticated());
  _publish();
}

void BridgeSession::_rememberPlateCleared(const std::optional<QString>& key) {
  if (!key) return;
  _plateClearedKey = key;
  try {
    writeFileAtomically(QDir(_jobDirectory).filePath(QStringLiteral("plate_cleared")), key->toUtf8());
  } catch (...) {
    appLog().warn(_logLabel() + QStringLiteral(": could not save plate-cleared: ") +
                  describeException(std::current_exception()));
  }
}

std::optional<Clock::TimePoint> BridgeSession::lastSnapshotUploadAt() const {
  return _client ? _client->lastSnapshotUploadAt() : std::nullopt;
}

std::optional<QString> BridgeSession::lastSnapshotFailure() const {
  return _client ? _client->lastSnapshotFailure() : std::nullopt;
}

std::optional<Clock::TimePoint> BridgeSession::lastSnapshotFailureAt() const {
  return _client ? _client->lastSnapshotFailureAt() : std::nullopt;
}

QCoro::Task<> BridgeSession::_startCloudPrint(Json payload) {
  QPointer<BridgeSession> self(this);
  const QString label = _logLabel();
  const std::optional<QString> jobId = json::memberText(payload, "jobId");
  const bool hasGcode = payload.is_object() && payload.contains("gcodeFile");
  const bool hasStl = payload.is_object() && payload.contains("stlFile");
  appLog().event(QStringLiteral("Starting cloud print on %1 jobId=%2 gcode=%3 stl=%4")
                     .arg(label, jobId.value_or(QStringLiteral("null")), logfmt::flag(hasGcode),
                          logfmt::flag(hasStl)));
  _sawPrinting = false;
  std::shared_ptr<PrinterAdapter> adapter = _adapter;
  const std::exception_ptr failure = (co_await tryAwait(adapter->startCloudPrint(payload, _jobDirectory))).failure;
  // A session stopped meanwhile keeps its fresh offline state: the outcome is dropped.
  if (!self || _stopped) co_return;
  if (failure) {
    if (isCanceledDownload(failure)) {
      appLog().cloudPrint(QStringLiteral("cloud print for %1 canceled while its file was downloading").arg(label));
    } else {
      appLog().error(QStringLiteral("cloud print failed for %1: %2").arg(label, describeException(failure)));
      appLog().debug(QStringLiteral("cloud print stack: ") + stackOf(failure));
    }
    _abandonCloudPrint(QStringLiteral("send-failed"));
    co_return;
  }
  _setJobId(jobId);
  _state.halcyStatusCode = CloudStatus::preparing;
  _cloudJobPending = true;
  _cloudJobSentAt = _seams.clock->now();
  // `_sawPrinting` stays as the printer reported it meanwhile: a short job may already
  // have started while the file was being handed over.
  _publish();
  appLog().cloudPrint(QStringLiteral("cloud print started jobId=") + jobId.value_or(QStringLiteral("null")));
}

QCoro::Task<> BridgeSession::disconnectCloud() { co_await _dropCloudLink(std::nullopt); }

QCoro::Task<> BridgeSession::markCloudDisconnected() {
  co_await _dropCloudLink(QStringLiteral("Halcy Cloud connection lost — reconnecting…"));
}

QCoro::Task<> BridgeSession::_dropCloudLink(std::optional<QString> cloudError) {
  QPointer<BridgeSession> self(this);
  if (std::shared_ptr<CloudClient> client = std::exchange(_client, nullptr)) {
    co_await client->disconnect();
    if (!self) co_return;
  }
  _state.cloudConnected = false;
  if (cloudError) _state.cloudError = std::move(cloudError);
  _state.connection = connectionOf(_state.lanConnected, false);
  if (_onCloudLinkChanged) _onCloudLinkChanged(false);
  if (!self || _stopped) co_return;
  _publish();
}

void BridgeSession::_onSocketDropped(const std::optional<QString>& reason) {
  if (_cloudKeyRejected || _stopped) return;
  appLog().warn(_logLabel() + QStringLiteral(": Halcy Cloud disconnected") +
                (reason ? QStringLiteral(" (") + *reason + QStringLiteral(")") : QString()) +
                QStringLiteral(" — recovering…"));
  runDetached(markCloudDisconnected());
  runDetached(_recoverCloud());
}

QCoro::Task<> BridgeSession::_recoverCloud() {
  QPointer<BridgeSession> self(this);
  if (_recovering) {
    _recoverAgain = true;
    co_return;
  }
  _recovering = true;
  auto delay = _seams.timings.cloudRecoveryInitial;
  auto mustLeave = [this] {
    return _stopped || _cloudKeyRejected || _credentials.email.isEmpty() || _credentials.pin.isEmpty();
  };
  while (!mustLeave()) {
    co_await sleepFor(delay);
    if (!self) co_return;
    if (mustLeave()) break;
    std::exception_ptr failure;
    try {
      appLog().info(_logLabel() + QStringLiteral(": recovering Halcy Cloud socket"));
      co_await reconnectCloud(_credentials);
      ensureAlive(self);
      if (_isAuthenticated()) {
        appLog().info(_logLabel() + QStringLiteral(": Halcy Cloud recovery OK"));
        break;
      }
    } catch (const OwnerGone&) {
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
      appLog().error(_logLabel() + QStringLiteral(": Halcy recovery attempt failed: ") + describeException(failure));
    }
    if (_recoverAgain) {
      _recoverAgain = false;
      delay = _seams.timings.cloudRecoveryInitial;
    } else {
      delay = std::clamp(delay * 2, _seams.timings.cloudRecoveryInitial, _seams.timings.cloudRecoveryMax);
    }
  }
  _recovering = false;
  if (_recoverAgain && !mustLeave()) {
    _recoverAgain = false;
    runDetached(_recoverCloud());
  }
}

QCoro::Task<> BridgeSession::reconnectCloud(Credentials credentials) {
  QPointer<BridgeSession> self(this);
  _credentials = std::move(credentials);
  _cloudKeyRejected = false;
  _state.cloudKeyRejected = false;
  co_await disconnectCloud();
  if (!self || _stopped) co_return;
  if (_credentials.email.isEmpty() || _credentials.pin.isEmpty()) {
    _state.cloudError = notConfiguredText;
    _publish();
    co_return;
  }
  co_await _connectHalcyShowingFailure(QStringLiteral("reconnect"));
}

QCoro::Task<> BridgeSession::reregisterCloud() {
  QPointer<BridgeSession> self(this);
  appLog().event(_logLabel() + QStringLiteral(": re-registering with Halcy Cloud"));
  co_await disconnectCloud();
  ensureAlive(self);
  _clearLanMjpegFeed();
  RsaKeyPairStore(QFileInfo(_store.keyFile(_config->id, false)).absolutePath()).deleteKeys();
  _config->registered = false;
  _config->cloudSerial = std::nullopt;
  _state.cloudError = std::nullopt;
  if (_onConfigChanged) co_await _onConfigChanged();
  ensureAlive(self);
  _publish();
  co_await reconnectCloud(_credentials);
}

QCoro::Task<> BridgeSession::unbind() {
  QPointer<BridgeSession> self(this);
  if (std::shared_ptr<CloudClient> client = _client) {
    co_await client->unregister();
    if (!self) co_return;
  }
  co_await stop();
}
