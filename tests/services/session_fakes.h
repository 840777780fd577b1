#pragma once

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <deque>
#include <memory>

#include "core/async.h"
#include "halcy/cloud_client.h"
#include "halcy/lan_feed_registry.h"
#include "printers/printer_adapter.h"

// Holds a pending operation until the test opens it.
class Gate : public QObject {
  Q_OBJECT
 public:
  bool isOpen = false;
  void open() {
    isOpen = true;
    emit opened();
  }
  QCoro::Task<> pass() {
    if (isOpen) co_return;
    SignalWait wait;  // a gate opened twice in one turn must not resume twice
    wait.on(this, &Gate::opened);
    co_await wait;
  }
 signals:
  void opened();
};

// A printer adapter whose link and jobs the test scripts.
class FakeAdapter : public PrinterAdapter {
 public:
  FakeAdapter(PrinterConfigPtr config, AdapterCallbacks callbacks)
      : config(std::move(config)), callbacks(std::move(callbacks)) {}

  PrinterConfigPtr config;
  AdapterCallbacks callbacks;
  // Each connect takes the next failure; none left: it succeeds.
  std::deque<std::exception_ptr> connectFailures;
  bool failAlways = false;
  std::exception_ptr alwaysFailure;
  std::shared_ptr<Gate> connectGate;
  std::shared_ptr<Gate> printGate;
  std::exception_ptr printFailure;
  QElapsedTimer clock;
  std::vector<qint64> connectTimes;
  int disconnects = 0;
  int dismissals = 0;
  QList<Json> prints;
  PrinterRuntimeState current;
  bool camera = true;
  std::optional<CameraHealth> health;
  std::optional<QString> frameFile;

  QCoro::Task<> connect() override {
    if (!clock.isValid()) clock.start();
    connectTimes.push_back(clock.elapsed());
    if (connectGate) co_await connectGate->pass();
    if (failAlways) std::rethrow_exception(alwaysFailure);
    if (!connectFailures.empty()) {
      auto failure = connectFailures.front();
      connectFailures.pop_front();
      std::rethrow_exception(failure);
    }
    current.lanConnected = true;
    current.connection = BridgeConnectionState::lanOnly;
  }
  QCoro::Task<> disconnect() override {
    ++disconnects;
    co_return;
  }
  PrinterRuntimeState runtimeState() const override { return current; }
  std::optional<QString> firmwareVersion() const override { return QStringLiteral("01.02.03"); }
  QCoro::Task<> sendGcode(QString) override { co_return; }
  QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return frameFile; }
  QCoro::Task<> startCloudPrint(Json payload, QString) override {
    prints.append(payload);
    if (printGate) co_await printGate->pass();
    if (printFailure) std::rethrow_exception(printFailure);
  }
  QCoro::Task<> pause(std::optional<QString>) override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> cancel() override { co_return; }
  QCoro::Task<> confirmPrintRemoval() override { co_return; }
  QCoro::Task<> handleCustomCommand(QString) override { co_return; }
  QCoro::Task<> jogPrinter(Json) override { co_return; }
  Json buildHalcyStatus(const QString& serial, const std::optional<QString>& jobId) override {
    return Json{{"serialNumber", json::str(serial)}, {"jobId", json::str(jobId.value_or(QString()))}};
  }
  Json buildHalcyStatusUpdate(const QString& serial, const std::optional<QString>& jobId) override {
    return buildHalcyStatus(serial, jobId);
  }
  bool cameraAvailable() const override { return camera; }
  std::optional<CameraHealth> cameraHealth() const override { return health; }
  QCoro::Task<> dismissTerminalState() override {
    ++dismissals;
    co_return;
  }

  // The printer reports a state.
  void report(int code, std::optional<QString> gcodeState = std::nullopt, bool lan = true) {
    PrinterRuntimeState state;
    state.lanConnected = lan;
    state.connection = lan ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
    state.halcyStatusCode = code;
    state.gcodeState = gcodeState;
    state.printSeconds = 600;
    state.filamentUsed = 1234;
    current = state;
    callbacks.onRuntimeState(state);
  }
};

class FakeBambuAdapter : public FakeAdapter, public BambuAdapterOperations {
 public:
  using FakeAdapter::FakeAdapter;
  std::optional<QString> finishedKey;
  int reprobes = 0;
  int cleanups = 0;

  std::optional<QString> finishedJobKey() const override { return finishedKey; }
  QCoro::Task<bool> reprobeCamera() override {
    ++reprobes;
    co_return true;
  }
  QCoro::Task<> cleanupFinishedJobFile() override {
    ++cleanups;
    co_return;
  }
};

// A cloud client that records what the session asks of it.
class FakeCloudClient : public CloudClient {
 public:
  explicit FakeCloudClient(CloudLinkSetup setup) : setup(std::move(setup)) {}

  CloudLinkSetup setup;
  bool authenticateOnConnect = true;
  std::exception_ptr connectFailure;
  std::shared_ptr<Gate> connectGate;
  std::optional<QString> registerAs;  // connect registers under this serial first
  bool authenticated = false;
  std::optional<QString> currentJobId;
  QStringList calls;
  QList<PrinterRuntimeState> notified;

  QCoro::Task<> connect() override {
    calls << QStringLiteral("connect");
    if (connectGate) co_await connectGate->pass();
    if (connectFailure) std::rethrow_exception(connectFailure);
    if (registerAs) co_await setup.callbacks.onRegistered(*registerAs);
    authenticated = authenticateOnConnect;
    if (authenticated) setup.callbacks.onCloudConnectionChanged(true);
  }
  QCoro::Task<> disconnect() override {
    calls << QStringLiteral("disconnect");
    authenticated = false;
    setup.callbacks.onCloudConnectionChanged(false);
    co_return;
  }
  QCoro::Task<> unregister() override {
    calls << QStringLiteral("unregister");
    co_return;
  }
  bool isAuthenticated() const override { return authenticated; }
  std::optional<QString> jobId() const override { return currentJobId; }
  void notifyPrinterState(const PrinterRuntimeState& state) override { notified << state; }
  void updateCameraAvailable(bool available) override {
    calls << QStringLiteral("updateCameraAvailable %1").arg(available ? "true" : "false");
  }
  QCoro::Task<> resyncCamUrl() override {
    calls << QStringLiteral("resyncCamUrl");
    co_return;
  }
  void syncPrinterType() override { calls << QStringLiteral("syncPrinterType"); }
  void emitSetVersion() override { calls << QStringLiteral("emitSetVersion"); }
  QCoro::Task<> emitJob(QString state, std::optional<QString> jobId, std::optional<qint64> printSeconds,
                        std::optional<qint64> filamentUsed) override {
    const QString id = jobId.value_or(currentJobId.value_or(QStringLiteral("<none>")));
    calls << QStringLiteral("job %1 %2 %3 %4")
                 .arg(state, id)
                 .arg(printSeconds.value_or(-1))
                 .arg(filamentUsed.value_or(-1));
    if (!jobId || jobId == currentJobId) currentJobId.reset();
    co_return;
  }
  void reportIdleToHalcy(QString reason) override {
    calls << QStringLiteral("idle ") + reason;
    currentJobId.reset();
  }
  void acknowledgePlateCleared() override { calls << QStringLiteral("acknowledgePlateCleared"); }

  QStringList jobCalls() const {
    QStringList out;
    for (const QString& call : calls) {
      if (call.startsWith(QLatin1String("job ")) || call.startsWith(QLatin1String("idle "))) out << call;
    }
    return out;
  }
};

// The LAN camera server as far as sessions use it.
class FakeLanServer : public LanFeedRegistry {
 public:
  struct Feed {
    SnapshotFetcher snapshot;
    QStringList aliases;
    LiveStreamOpener live;
  };
  QMap<QString, Feed> feeds;
  QStringList calls;

  void registerFeed(const QString& serial, SnapshotFetcher snapshot, const QStringList& aliases,
                    LiveStreamOpener live) override {
    calls << QStringLiteral("register %1 [%2]").arg(serial, aliases.join(QStringLiteral(", ")));
    feeds.insert(serial, {std::move(snapshot), aliases, std::move(live)});
  }
  void unregisterFeed(const std::optional<QString>& serial) override {
    calls << QStringLiteral("unregister %1").arg(serial.value_or(QStringLiteral("null")));
    if (serial) feeds.remove(*serial);
  }
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString> serial, QString) override {
    if (!serial || !feeds.contains(*serial)) co_return std::nullopt;
    co_return QStringLiteral("http://127.0.0.1:18765/mjpeg/") + *serial;
  }
};
