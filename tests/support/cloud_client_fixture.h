#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "core/config.h"
#include "halcy/halcy_cloud_hub.h"
#include "halcy/halcy_socket_client.h"
#include "halcy/rsa_key_pair_store.h"
#include "support/cloud_double.h"
#include "support/fake_adapter.h"
#include "support/gate.h"
#include "support/test_support.h"

// The hub's limits shrunk for tests that drive a hub against the double themselves.
inline HalcyCloudHub::Timings shrunkHubTimings() {
  using namespace std::chrono_literals;
  HalcyCloudHub::Timings t;
  t.connectTimeout = 600ms;
  t.welcomeTimeout = 400ms;
  t.registerTimeout = 400ms;
  t.helloTimeout = 400ms;
  t.uploadUrlTimeout = 400ms;
  t.connectPoll = 10ms;
  t.socket.openTimeout = 500ms;
  return t;
}

// Records what the client asks of its uploader.
class RecordingUploader : public CloudCameraUploader {
 public:
  explicit RecordingUploader(QStringList* calls) : _calls(calls) {}
  void start(bool enabled, std::optional<QString> jobId, bool printing) override {
    *_calls << QStringLiteral("start %1 %2 %3").arg(flag(enabled), jobId.value_or(QStringLiteral("none")), flag(printing));
  }
  void stop() override { *_calls << QStringLiteral("stop"); }
  void setPrinting(bool printing, std::optional<QString> jobId) override {
    *_calls << QStringLiteral("setPrinting %1 %2").arg(flag(printing), jobId.value_or(QStringLiteral("none")));
  }
  QCoro::Task<> uploadTimelapse(QString file, std::optional<QString> jobId) override {
    *_calls << QStringLiteral("timelapse %1 %2").arg(file, jobId.value_or(QStringLiteral("none")));
    co_return;
  }
  std::optional<Clock::TimePoint> lastUploadAt() const override { return std::nullopt; }
  std::optional<QString> lastFailure() const override { return std::nullopt; }
  std::optional<Clock::TimePoint> lastFailureAt() const override { return std::nullopt; }

 private:
  static QString flag(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
  QStringList* _calls;
};

// The printer a fixture's client reports on: the fake adapter with the LAN gate and
// cleared plate the test controls (the fixture writes its status maps).
template <typename Fixture>
class FixturePrinter : public FakeAdapter {
 public:
  FixturePrinter(const Fixture* fixture, PrinterConfigPtr config)
      : FakeAdapter(std::move(config), AdapterCallbacks{}), _fixture(fixture) {}
  static QString clearedKey() { return QStringLiteral("cleared-plate"); }

  PrinterRuntimeState runtimeState() const override {
    PrinterRuntimeState state = FakeAdapter::runtimeState();
    state.lanConnected = _fixture->gateOpen;
    return state;
  }
  bool cloudStatusWaitsForLan() const override { return _fixture->gated; }
  std::optional<QString> finishedJobKey() const override {
    return _fixture->plateAlreadyCleared ? std::optional<QString>(clearedKey()) : std::nullopt;
  }

 private:
  const Fixture* _fixture;
};

// One printer's real cloud client (built by the product's factory) against the cloud
// double, with status maps the test controls and every session callback recorded.
// Timings are shrunk; tests change them before `build`. With `ownHub` the test owns the
// hub instead of the client, so the hub outlives a freed client, and `build` drops the
// previous client and hub without disconnecting, as a restart of the bridge would.
class CloudClientFixture : public ::testing::Test {
  friend class FixturePrinter<CloudClientFixture>;

 protected:
  CloudClientFixture() {
    cloud = std::make_unique<CloudDouble>();
    config->id = QStringLiteral("5f0c3c8e-8a36-4c59-a4a7-2f1f0e0f9d11");
    config->type = PrinterType::bambu;
    config->lanSerial = QStringLiteral("01S00A123BC4567");
    config->ipAddress = QStringLiteral("192.168.1.40");
    config->model = QStringLiteral("C12");
    AppConfig::version = QStringLiteral("1.4.2");

    hubTimings.connectTimeout = 2s;
    hubTimings.welcomeTimeout = 2s;
    hubTimings.registerTimeout = 2s;
    hubTimings.helloTimeout = 2s;
    hubTimings.uploadUrlTimeout = 500ms;
    hubTimings.connectPoll = 10ms;

    // A tenth of the product's durations for the announcements; the status cadence a
    // hundredth, and long enough everywhere else not to interfere.
    timings.statusActiveInterval = 100ms;
    timings.statusIdleInterval = 300ms;
    timings.statusLogInterval = 300ms;
    timings.statusLogRepeatAfter = 250ms;
    timings.printingModeExpiry = 3s;
    timings.announceJitterSpan = 800ms;
    timings.capabilitiesDelay = 75ms;
    timings.customCommandListDelay = 150ms;
    timings.setVersionDelay = 200ms;
    timings.uploaderStartDelay = 250ms;
    timings.unregisterAnswerWait = 300ms;
  }

  ~CloudClientFixture() override {
    if (client) runTask(client->disconnect());
    client.reset();
    hub.reset();
    waitUntil([] { return false; }, 20ms);
  }

  // The status maps as a family might build them from the printer's state.
  Json builtStatus() const {
    if (statusMap) return statusMap();
    Json s = Json::object();
    s["serialNumber"] = json::str(config->cloudSerial.value_or(QString()));
    s["status"] = wireCode(printer.halcyStatusCode);
    s["progress"] = json::str(printer.progressDetail.value_or(QStringLiteral("idle")));
    if (printer.nozzleTemp) s["tool0"] = *printer.nozzleTemp;
    if (printer.bedTemp) s["bed"] = *printer.bedTemp;
    s["jobId"] = json::str(client && client->jobId() ? *client->jobId() : QString());
    return s;
  }
  Json builtStatusUpdate() const {
    if (updateMap) return updateMap();
    Json s = Json::object();
    s["status"] = wireCode(printer.halcyStatusCode);
    s["progressDetail"] = json::str(printer.progressDetail.value_or(QStringLiteral("idle")));
    if (printer.nozzleTemp) s["temperature"] = *printer.nozzleTemp;
    if (printer.bedTemp) s["temperature_bed"] = *printer.bedTemp;
    s["jobId"] = json::str(client && client->jobId() ? *client->jobId() : QString());
    return s;
  }

  void build() {
    if (client && !ownHub) runTask(client->disconnect());
    client.reset();
    hub.reset();
    HalcySocketClient::Callbacks cb;
    cb.onCloudConnectionChanged = [this](bool up) { calls << (up ? "link:up" : "link:down"); };
    cb.onCommand = [this](QString event, Json payload) -> QCoro::Task<> {
      commands << event;
      commandPayloads.push_back(payload);
      if (commandHandler) co_await commandHandler(event, payload);
    };
    cb.customCommandListBuilder = [this] {
      return Json{{"serialNumber", json::str(config->cloudOrLanSerial())},
                  {"commandList", Json::array({Json{{"label", "Home"}, {"command", "home"}, {"helpText", "Homes"}}})}};
    };
    cb.fetchTimelapse = [this]() -> QCoro::Task<std::optional<QString>> {
      calls << QStringLiteral("fetchTimelapse");
      // A copy: QCoro moves from a plain lvalue given to co_return.
      co_return std::optional<QString>(timelapseFile);
    };
    cb.onRegistered = [this](QString serial) -> QCoro::Task<> {
      calls << "registered:" + serial;
      co_return;
    };
    cb.onCloudError = [this](QString text) { calls << "error:" + text; };
    cb.onDeleted = [this]() -> QCoro::Task<> {
      calls << QStringLiteral("deleted");
      co_return;
    };
    cb.onReregistering = [this]() -> QCoro::Task<> {
      calls << QStringLiteral("reregistering");
      co_return;
    };
    cb.onKeyRejected = [this](QString text) { calls << "keyRejected:" + text; };
    cb.firmwareVersionProvider = [this] { return firmware; };
    cb.cameraUrlProvider = [this]() -> QCoro::Task<std::optional<QString>> {
      co_return std::optional<QString>(cameraUrl);
    };
    if (captureFrame) cb.captureFrame = captureFrame;

    Credentials account;
    account.email = QStringLiteral("maker@example.org");
    account.pin = pin;
    account.statusServer = cloud->url();
    CloudLinkSetup setup;
    setup.config = config;
    setup.credentials = account;
    setup.publicKeyFile = keyDir.filePath(QStringLiteral("public.pem"));
    setup.privateKeyFile = keyDir.filePath(QStringLiteral("private.pem"));
    keys = std::make_shared<RsaKeyPairStore>(keyDir.path());
    setup.cameraAvailable = camera;
    // The family's rules follow the configured type.
    adapter = std::make_shared<FixturePrinter<CloudClientFixture>>(this, config);
    setup.printer = adapter;
    setup.clearedPlateKey = FixturePrinter<CloudClientFixture>::clearedKey();
    setup.callbacks = cb;
    setup.onSocketDropped = [this](std::optional<QString> reason) { calls << "drop:" + reason.value_or(QString()); };

    HalcyCloudLinkOptions options;
    options.hubTimings = hubTimings;
    options.clientTimings = timings;
    options.clientSeams.clock = clock;
    // The maps as the test shapes them, whatever the printer's figures.
    options.clientSeams.statusMap = [this](const QString&, const CloudStatusFigures&) { return builtStatus(); };
    options.clientSeams.statusUpdateMap = [this](const QString&, const CloudStatusFigures&) {
      return builtStatusUpdate();
    };
    options.clientSeams.uploaderFactory = uploaderFactory ? uploaderFactory
                                                          : [this](HalcySocketClient&) -> std::shared_ptr<CloudCameraUploader> {
      return std::make_shared<RecordingUploader>(&uploaderCalls);
    };
    if (ownHub) {
      hub = std::make_unique<HalcyCloudHub>(setup.credentials, std::move(setup.onSocketDropped), hubTimings);
      client = std::make_shared<HalcySocketClient>(hub.get(), config, keys, camera, std::move(cb), timings,
                                                   options.clientSeams);
      client->setPrinter(adapter, setup.clearedPlateKey);
      return;
    }
    client = std::dynamic_pointer_cast<HalcySocketClient>(createHalcyCloudClient(std::move(setup), options));
    ASSERT_TRUE(client);
  }

  // A built client, authenticated.
  // Returns once the double has what the client sent on authentication (the printer
  // type goes out right after the first status pair).
  void connect() {
    if (!client) build();
    const size_t before = sentSince(0, QStringLiteral("halcyBoxPrinterType")).size();
    runTask(client->connect());
    ASSERT_TRUE(client->isAuthenticated()) << calls.join(u'|').toStdString();
    ASSERT_TRUE(waitForSent(0, QStringLiteral("halcyBoxPrinterType"), before + 1));
  }

  // The printer reports a state (an empty G-code state: none); the builders read it.
  void report(int code, std::optional<double> nozzle = std::nullopt, std::optional<double> bed = std::nullopt,
              const QString& gcode = QString()) {
    printer.halcyStatusCode = cloudStatusOf(code);
    printer.nozzleTemp = nozzle;
    printer.bedTemp = bed;
    printer.gcodeState.reset();
    if (!gcode.isEmpty()) printer.gcodeState = gcode;
    printer.lanConnected = true;
    client->notifyPrinterState(printer);
  }

  // Events the client sent since `from` (an index into everything sent).
  std::vector<CloudDouble::SentEvent> sentSince(size_t from, const QString& name = {}) {
    std::vector<CloudDouble::SentEvent> out;
    const auto all = cloud->sentEvents();
    for (size_t i = from; i < all.size(); ++i) {
      if (name.isEmpty() || all[i].name == name) out.push_back(all[i]);
    }
    return out;
  }
  size_t mark() { return cloud->sentEvents().size(); }
  // Waits until `count` events named `name` arrived since `from`.
  bool waitForSent(size_t from, const QString& name, size_t count = 1, std::chrono::milliseconds limit = 3s) {
    return waitUntil([&] { return sentSince(from, name).size() >= count; }, limit);
  }
  // The last "status" and "statusUpdate" the double received.
  std::pair<Json, Json> lastStatusPair() {
    const auto statuses = sentSince(0, QStringLiteral("status"));
    const auto updates = sentSince(0, QStringLiteral("statusUpdate"));
    return {statuses.empty() ? Json() : statuses.back().payload, updates.empty() ? Json() : updates.back().payload};
  }

  std::unique_ptr<CloudDouble> cloud;
  QTemporaryDir tmp;
  QTemporaryDir keyDir;
  PrinterConfigPtr config = std::make_shared<PrinterConfig>();
  HalcyCloudHub::Timings hubTimings;
  HalcySocketClient::Timings timings;
  const Clock* clock = &Clock::system();
  QString pin = QStringLiteral("123456");
  bool ownHub = false;

  PrinterRuntimeState printer;
  std::function<Json()> statusMap;
  std::function<Json()> updateMap;
  std::optional<QString> firmware = QStringLiteral("01.08.00.00");
  std::optional<QString> cameraUrl = QStringLiteral("http://192.168.1.5:18765/mjpeg/serial");
  std::optional<QString> timelapseFile;
  bool camera = true;
  bool gated = false;
  bool gateOpen = true;
  bool plateAlreadyCleared = false;
  std::function<QCoro::Task<>(QString, Json)> commandHandler;

  QStringList calls;
  QStringList commands;
  std::vector<Json> commandPayloads;
  QStringList uploaderCalls;
  // When set: the real uploader (or another) instead of the recording one, and the
  // session's frame capture.
  CloudCameraUploaderFactory uploaderFactory;
  std::function<QCoro::Task<std::optional<QString>>()> captureFrame;
  // The key pair's files (the client's own store with `ownHub`).
  std::shared_ptr<RsaKeyPairStore> keys;
  std::unique_ptr<HalcyCloudHub> hub;  // with `ownHub` only
  std::shared_ptr<HalcySocketClient> client;
  std::shared_ptr<FakeAdapter> adapter;
};
