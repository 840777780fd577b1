#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <deque>
#include <memory>
#include <vector>

#include "core/async.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/printer_adapter.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "support/gate.h"

// What each family's adapter answers to the session's and the cloud link's questions,
// as printer_adapter.h and cloud_status_source.h list them. The fakes answer for the
// printer's configured family, so the behaviour of families whose adapter is not in
// this build stays tested.
namespace family_answers {

inline bool servesLanCameraFeed(const PrinterConfig& c) {
  return c.type == PrinterType::bambu || (c.type == PrinterType::elegoo && c.elegooProtocol == ElegooProtocol::cc2);
}
inline bool cloudStatusWaitsForLan(const PrinterConfig& c) {
  return c.type != PrinterType::bambu;
}
inline ReportedModelRule reportedModelRule(const PrinterConfig& c, const QString& saved, const QString& reported) {
  switch (c.type) {
    case PrinterType::bambu:
      return BambuHalcyMake::isHalcyMakeName(saved) ? ReportedModelRule::keepSaved : ReportedModelRule::adopt;
    case PrinterType::elegoo:
      if (ElegooHalcyMake::isHalcyMakeName(saved) &&
          ElegooHalcyMake::toHalcyName(saved) == ElegooHalcyMake::toHalcyName(reported)) {
        return ReportedModelRule::keepSaved;
      }
      return ReportedModelRule::adopt;
    case PrinterType::prusa:
      return PrusaHalcyMake::isHalcyMakeName(saved) ? ReportedModelRule::ignore : ReportedModelRule::adopt;
    case PrinterType::qidi:
    case PrinterType::snapmaker:
      return ReportedModelRule::adopt;
  }
  return ReportedModelRule::adopt;
}
inline bool masksClearedPlateUpdateCode(const PrinterConfig& c, CloudStatus code) {
  if (c.type == PrinterType::bambu) return code == CloudStatus::clearPlate || code == CloudStatus::error;
  if (c.type == PrinterType::prusa) return code == CloudStatus::clearPlate;
  return false;
}
inline bool enablesTimelapseForCloudPrint(const PrinterConfig& c) { return c.type == PrinterType::bambu; }
// Bambu printers have a finished-job key, re-probe their camera and clean up the job
// file; the fakes do so for them.
inline bool hasBambuOperations(const PrinterConfig& c) { return c.type == PrinterType::bambu; }

}  // namespace family_answers

// Shared by every fake adapter of one test that needs a view over all printers: what
// each printer's link does and how many adapters exist, by printer id.
struct FakePrinterWorld {
  std::chrono::milliseconds connectDelay{0};
  std::chrono::milliseconds disconnectDelay{0};
  QHash<QString, QString> connectFailure;  // printer id -> error text of every connect
  QSet<QString> noAdapter;                 // printer ids the factory has no adapter for
  QHash<QString, int> created;
  QHash<QString, int> connected;  // adapters connected and not disconnected since
  QHash<QString, int> alive;      // adapter objects in existence
  int statusCode = 0;

  int totalConnected() const {
    int n = 0;
    for (int c : connected) n += c;
    return n;
  }
};

// A printer adapter whose link and jobs the test scripts and whose operations it reads
// back. It answers the family questions for its configuration's family.
class FakeAdapter : public PrinterAdapter {
 public:
  FakeAdapter(PrinterConfigPtr config, AdapterCallbacks callbacks, std::shared_ptr<FakePrinterWorld> world = nullptr)
      : config(std::move(config)), callbacks(std::move(callbacks)), world(std::move(world)) {
    _id = this->config->id;
    if (this->world) {
      ++this->world->created[_id];
      ++this->world->alive[_id];
    }
  }
  ~FakeAdapter() override {
    *_gone = true;
    if (world) --world->alive[_id];
  }

  PrinterConfigPtr config;
  AdapterCallbacks callbacks;
  std::shared_ptr<FakePrinterWorld> world;

  // The operations asked for, in order ("connect", "pause filament", "dismiss", ...).
  QStringList calls;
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
  std::optional<QString> firmware = QStringLiteral("01.02.03");
  Json commandList = Json::array();
  // Bambu printers only: the finished job's key, camera re-probes, job-file clean-ups.
  std::optional<QString> finishedKey;
  int reprobes = 0;
  int cleanups = 0;

  QCoro::Task<> connect() override {
    calls << QStringLiteral("connect");
    if (!clock.isValid()) clock.start();
    connectTimes.push_back(clock.elapsed());
    const auto gone = _gone;
    const auto shared = world;
    if (shared && shared->connectDelay.count() > 0) co_await sleepFor(shared->connectDelay);
    if (*gone) co_return;
    if (const auto gate = connectGate) co_await gate->pass();
    if (*gone) co_return;
    if (shared) {
      if (_closed) throw BridgeException(QStringLiteral("disconnected"));
      if (shared->connectFailure.contains(_id)) throw BridgeException(shared->connectFailure.value(_id));
    }
    if (failAlways) std::rethrow_exception(alwaysFailure);
    if (!connectFailures.empty()) {
      auto failure = connectFailures.front();
      connectFailures.pop_front();
      std::rethrow_exception(failure);
    }
    if (shared && !_connected) ++shared->connected[_id];
    _connected = true;
    current.lanConnected = true;
    current.connection = BridgeConnectionState::lanOnly;
  }
  // Closed for good: with a world, a connect still under way gives up.
  QCoro::Task<> disconnect() override {
    ++disconnects;
    _closed = true;
    const auto gone = _gone;
    const auto shared = world;
    if (shared && shared->disconnectDelay.count() > 0) co_await sleepFor(shared->disconnectDelay);
    if (*gone) co_return;
    if (shared && _connected) --shared->connected[_id];
    _connected = false;
  }
  PrinterRuntimeState runtimeState() const override {
    if (!world) return current;
    PrinterRuntimeState state;
    state.lanConnected = _connected;
    state.connection = _connected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
    state.halcyStatusCode = cloudStatusOf(world->statusCode);
    return state;
  }
  std::optional<QString> firmwareVersion() const override { return firmware; }
  QCoro::Task<> sendGcode(QString gcode) override {
    calls << QStringLiteral("sendGcode ") + gcode;
    co_return;
  }
  QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return frameFile; }
  QCoro::Task<> startCloudPrint(Json payload, QString) override {
    calls << QStringLiteral("startCloudPrint ") + json::qstr(payload.dump());
    prints.append(payload);
    if (const auto gate = printGate) co_await gate->pass();
    if (printFailure) std::rethrow_exception(printFailure);
  }
  QCoro::Task<> pause(std::optional<QString> type) override {
    calls << QStringLiteral("pause ") + type.value_or(QStringLiteral("none"));
    co_return;
  }
  QCoro::Task<> resume() override {
    calls << QStringLiteral("resume");
    co_return;
  }
  QCoro::Task<> cancel() override {
    calls << QStringLiteral("cancel");
    co_return;
  }
  QCoro::Task<> confirmPrintRemoval() override {
    calls << QStringLiteral("confirmPrintRemoval");
    co_return;
  }
  QCoro::Task<> handleCustomCommand(QString command) override {
    calls << QStringLiteral("custom ") + command;
    co_return;
  }
  QCoro::Task<> jogPrinter(Json request) override {
    calls << QStringLiteral("jog ") + json::qstr(request.dump());
    co_return;
  }
  QCoro::Task<> enableTimelapse(bool enable) override {
    calls << QStringLiteral("timelapse ") + (enable ? QStringLiteral("true") : QStringLiteral("false"));
    co_return;
  }
  QCoro::Task<> dismissTerminalState() override {
    calls << QStringLiteral("dismiss");
    ++dismissals;
    co_return;
  }
  // The figures of the printer's current state, naming the job asked for.
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const override {
    const PrinterRuntimeState state = runtimeState();
    CloudStatusFigures figures;
    figures.status = state.halcyStatusCode;
    figures.statusWord = state.progressDetail.value_or(cloudStatusLabel(state.halcyStatusCode));
    figures.nozzle = state.nozzleTemp;
    figures.nozzleTarget = state.nozzleTarget;
    figures.bed = state.bedTemp;
    figures.bedTarget = state.bedTarget;
    figures.printSeconds = state.printSeconds;
    figures.filamentUsed = state.filamentUsed;
    figures.remainingSeconds = state.estimatedTime;
    figures.jobId = jobId;
    return figures;
  }
  Json customCommandList() const override { return commandList; }
  bool cameraAvailable() const override { return camera; }
  std::optional<CameraHealth> cameraHealth() const override { return health; }

  // The family's answers.
  bool servesLanCameraFeed() const override { return family_answers::servesLanCameraFeed(*config); }
  bool cloudStatusWaitsForLan() const override { return family_answers::cloudStatusWaitsForLan(*config); }
  ReportedModelRule reportedModelRule(const QString& saved, const QString& reported) const override {
    return family_answers::reportedModelRule(*config, saved, reported);
  }
  bool masksClearedPlateUpdateCode(CloudStatus code) const override {
    return family_answers::masksClearedPlateUpdateCode(*config, code);
  }
  bool enablesTimelapseForCloudPrint() const override { return family_answers::enablesTimelapseForCloudPrint(*config); }
  std::optional<QString> finishedJobKey() const override {
    return family_answers::hasBambuOperations(*config) ? finishedKey : std::nullopt;
  }
  bool reprobesCamera() const override { return family_answers::hasBambuOperations(*config); }
  QCoro::Task<bool> reprobeCamera() override {
    ++reprobes;
    co_return true;
  }
  QCoro::Task<> cleanupFinishedJobFile() override {
    if (family_answers::hasBambuOperations(*config)) ++cleanups;
    co_return;
  }

  // The printer reports a state: the code, the G-code state and whether the LAN link
  // is up, with fixed print figures.
  void report(int code, std::optional<QString> gcodeState = std::nullopt, bool lan = true) {
    PrinterRuntimeState state;
    state.lanConnected = lan;
    state.connection = lan ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
    state.halcyStatusCode = cloudStatusOf(code);
    state.gcodeState = gcodeState;
    state.printSeconds = 600;
    state.filamentUsed = 1234;
    report(state);
  }
  // The printer reports `state` as it is.
  void report(const PrinterRuntimeState& state) {
    current = state;
    if (callbacks.onRuntimeState) callbacks.onRuntimeState(state);
  }

 private:
  QString _id;
  std::shared_ptr<bool> _gone = std::make_shared<bool>(false);
  bool _connected = false;
  bool _closed = false;
};

// A factory for the session's adapter seam that makes fakes and hands each one to
// `made` (for the test to keep and prepare) before the session sees it.
inline AdapterFactory fakeAdapterFactory(std::function<void(const std::shared_ptr<FakeAdapter>&)> made = {},
                                         std::shared_ptr<FakePrinterWorld> world = nullptr) {
  return [made = std::move(made), world = std::move(world)](PrinterConfigPtr config,
                                                            AdapterCallbacks callbacks) -> std::shared_ptr<PrinterAdapter> {
    if (world && world->noAdapter.contains(config->id)) return nullptr;
    auto adapter = std::make_shared<FakeAdapter>(std::move(config), std::move(callbacks), world);
    if (made) made(adapter);
    return adapter;
  };
}
