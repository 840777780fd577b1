#pragma once

#include <QHash>
#include <QStringList>
#include <memory>

#include "halcy/cloud_client.h"
#include "support/gate.h"

// Shared by every fake cloud client of one test that needs a view over all of them.
struct FakeCloudWorld {
  bool accept = true;  // connect authenticates
  std::optional<QString> unregisterFailure;
  int connects = 0;
  int unregisters = 0;
  QHash<QString, int> authenticated;  // printer id -> authenticated clients
};

// A cloud client that records what the session asks of it and whose connect the test
// scripts.
class FakeCloudClient : public CloudClient {
 public:
  explicit FakeCloudClient(CloudLinkSetup setup, std::shared_ptr<FakeCloudWorld> world = nullptr)
      : setup(std::move(setup)), world(std::move(world)) {}
  ~FakeCloudClient() override {
    if (world && authenticated) --world->authenticated[setup.config->id];
  }

  CloudLinkSetup setup;
  std::shared_ptr<FakeCloudWorld> world;
  bool authenticateOnConnect = true;
  std::exception_ptr connectFailure;
  std::shared_ptr<Gate> connectGate;
  std::optional<QString> registerAs;  // connect registers under this serial first
  bool authenticated = false;
  std::optional<QString> currentJobId;
  // Everything asked, in order ("connect", "job completed job-1 600 1234", "idle cancel", ...).
  QStringList calls;
  // The job reports and idle reports alone, short: "completed job-7", "idle cancel".
  QStringList jobs;
  QList<PrinterRuntimeState> notified;

  QCoro::Task<> connect() override {
    calls << QStringLiteral("connect");
    if (world) {
      ++world->connects;
      if (!world->accept) co_return;
    }
    if (const auto gate = connectGate) co_await gate->pass();
    if (connectFailure) std::rethrow_exception(connectFailure);
    if (registerAs) co_await setup.callbacks.onRegistered(*registerAs);
    _setAuthenticated(authenticateOnConnect);
  }
  QCoro::Task<> disconnect() override {
    calls << QStringLiteral("disconnect");
    _setAuthenticated(false, true);
    co_return;
  }
  QCoro::Task<> unregister() override {
    calls << QStringLiteral("unregister");
    if (world) {
      ++world->unregisters;
      if (world->unregisterFailure) throw BridgeException(*world->unregisterFailure);
      _setAuthenticated(false);
    }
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
    calls << QStringLiteral("job %1 %2 %3 %4").arg(state, id).arg(printSeconds.value_or(-1)).arg(filamentUsed.value_or(-1));
    jobs << state + QLatin1Char(' ') + id;
    if (!jobId || jobId == currentJobId) currentJobId.reset();
    co_return;
  }
  void reportIdleToHalcy(QString reason) override {
    calls << QStringLiteral("idle ") + reason;
    jobs << QStringLiteral("idle ") + reason;
    currentJobId.reset();
  }
  void acknowledgePlateCleared(std::optional<QString>) override { calls << QStringLiteral("acknowledgePlateCleared"); }

  // The job and idle reports in the long form of `calls`.
  QStringList jobCalls() const {
    QStringList out;
    for (const QString& call : calls) {
      if (call.startsWith(QLatin1String("job ")) || call.startsWith(QLatin1String("idle "))) out << call;
    }
    return out;
  }

 private:
  // Without a world the session hears of every disconnect and every authenticated
  // connect; with one, of each change (the world counts authenticated clients).
  void _setAuthenticated(bool on, bool always = false) {
    if (world) {
      if (on == authenticated) return;
      authenticated = on;
      world->authenticated[setup.config->id] += on ? 1 : -1;
    } else {
      authenticated = on;
      if (!on && !always) return;
    }
    if (setup.callbacks.onCloudConnectionChanged) setup.callbacks.onCloudConnectionChanged(on);
  }
};

// A factory for the session's cloud seam that makes fakes and hands each one to
// `made` before the session sees it.
inline CloudClientFactory fakeCloudClientFactory(std::function<void(const std::shared_ptr<FakeCloudClient>&)> made = {},
                                                 std::shared_ptr<FakeCloudWorld> world = nullptr) {
  return [made = std::move(made), world = std::move(world)](CloudLinkSetup setup) -> std::shared_ptr<CloudClient> {
    auto client = std::make_shared<FakeCloudClient>(std::move(setup), world);
    if (made) made(client);
    return client;
  };
}
