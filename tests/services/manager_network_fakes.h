#pragma once

// A manager whose network is scripted: the discovery finders, the families' checks and
// the printers' LAN links answer from tables the test fills, so adding, discovery and
// relocation run against the real BridgeManager and BridgeSession without a network.

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include "printers/bambu/bambu_family.h"
#include "printers/device_merge.h"
#include "printers/elegoo/elegoo_family.h"
#include "printers/moonraker/moonraker_family.h"
#include "printers/prusa/prusa_family.h"
#include "platform/credential_store.h"
#include "printers/printer_family.h"
#include "platform/secret_store.h"
#include "services/bridge_manager.h"
#include "support/test_support.h"

namespace manager_fakes {

using DeviceList = QList<DiscoveredDevice>;

inline DiscoveredDevice device(PrinterType brand, const QString& serial, const QString& ip,
                               std::optional<QString> model = std::nullopt, QString name = {},
                               std::optional<ElegooProtocol> protocol = std::nullopt) {
  return DiscoveredDevice{brand, serial, std::move(name), ip, std::move(model), protocol};
}

// What the wizard gives the manager for a printer the user adds.
inline AddPrinterRequest addRequest(DiscoveredDevice device, QString credential, std::optional<QString> model = {},
                                    QString serial = {}, QString user = QStringLiteral("maker")) {
  return AddPrinterRequest{std::move(device), std::move(credential), std::move(serial), std::move(model),
                           std::move(user)};
}

// One finder's answer: its devices after `delay`, or `failure`.
struct FinderScript {
  DeviceList devices;
  std::chrono::milliseconds delay{0};
  std::optional<QString> failure{};
  int calls = 0;
};

// The finders answer from their scripts; single-address questions from `at`, the
// device that answers at an address (any family), and `controlPorts`, the addresses
// whose Bambu control ports are open. Every call is written to `calls`.
class ScriptedDiscovery : public LocalNetworks {
 public:
  using ms = std::chrono::milliseconds;
  QStringList subnets;
  FinderScript ssdp, mdns, elegoo, prusaMdns;
  QHash<QString, FinderScript> bambuSubnets;  // by subnet
  QHash<QString, FinderScript> prusaSubnets;
  // Progress a Bambu subnet sweep reports, in order.
  QList<std::pair<int, int>> bambuSweepProgress;
  QList<MoonrakerSighting> moonrakerHosts;
  std::chrono::milliseconds moonrakerDelay{0};
  QList<std::pair<int, int>> moonrakerProgress;
  int moonrakerSweeps = 0;
  QHash<QString, DiscoveredDevice> at;
  QSet<QString> controlPorts;
  // The single-address probes answer by address (each with its family's devices),
  // after `probeDelay`.
  QHash<QString, DeviceList> hostProbes;
  std::chrono::milliseconds probeDelay{0};

  QStringList calls;
  QList<QSet<QString>> bambuSweepSkips;
  QList<int> bambuSweepBatches;

  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& call : calls) n += call.startsWith(prefix) ? 1 : 0;
    return n;
  }

  QStringList localSubnets() override {
    calls << QStringLiteral("localSubnets");
    return subnets;
  }
  QCoro::Task<DeviceList> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
    calls << QStringLiteral("bambuSsdpDiscover %1").arg(listen.count());
    co_return co_await _run(ssdp, cancellation);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) {
    calls << QStringLiteral("bambuSsdpDiscoverAt %1 %2").arg(ip).arg(listen.count());
    co_return _at(ip, PrinterType::bambu);
  }
  QCoro::Task<DeviceList> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
    calls << QStringLiteral("bambuMdnsDiscover %1").arg(listen.count());
    co_return co_await _run(mdns, cancellation);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) {
    calls << QStringLiteral("bambuMdnsLookupAtIp %1").arg(ip);
    for (const DiscoveredDevice& d : mdns.devices) {
      if (d.ip == ip) co_return d;
    }
    co_return std::nullopt;
  }
  QCoro::Task<DeviceList> scanBambuSubnet(QString subnet, QSet<QString> skip, DiscoveryCancellationPtr cancellation,
                                          DiscoverySweepProgress onProgress, int portBatchSize) {
    calls << QStringLiteral("scanBambuSubnet %1").arg(subnet);
    bambuSweepSkips << skip;
    bambuSweepBatches << portBatchSize;
    for (const auto& [done, total] : bambuSweepProgress) {
      if (onProgress) onProgress(done, total);
    }
    co_return co_await _run(bambuSubnets[subnet], cancellation);
  }
  QCoro::Task<DeviceList> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode, QString secret,
                                          QString username) {
    calls << QStringLiteral("scanPrusaSubnet %1 %2 %3 %4")
                 .arg(subnet, mode ? valueName(*mode) : QStringLiteral("null"), secret, username);
    co_return co_await _run(prusaSubnets[subnet], nullptr);
  }
  QCoro::Task<DeviceList> probeBambuHost(QString ip) {
    calls << QStringLiteral("probeBambuHost %1").arg(ip);
    co_return co_await _probed(ip, PrinterType::bambu);
  }
  QCoro::Task<DeviceList> probePrusaHost(QString ip, std::optional<QString> secret, QString username) {
    calls << QStringLiteral("probePrusaHost %1 secret=%2 user=%3").arg(ip, secret.value_or(QStringLiteral("null")), username);
    co_return co_await _probed(ip, PrinterType::prusa);
  }
  QCoro::Task<bool> hasBambuControlPort(QString ip) {
    calls << QStringLiteral("hasBambuControlPort %1").arg(ip);
    co_return controlPorts.contains(ip);
  }
  QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip, DiscoveryCancellationPtr cancellation,
                                                             DiscoverySweepProgress onProgress) {
    QStringList skipped(skip.begin(), skip.end());
    skipped.sort();
    calls << QStringLiteral("scanMoonrakerSubnets skip=[%1]").arg(skipped.join(u','));
    ++moonrakerSweeps;
    for (const auto& [done, total] : moonrakerProgress) {
      if (onProgress) onProgress(done, total);
    }
    FinderScript wait{{}, moonrakerDelay, std::nullopt, 0};
    co_await _run(wait, cancellation);
    co_return moonrakerHosts;
  }
  QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                   std::optional<QString> apiKey) {
    calls << QStringLiteral("moonrakerDiscoverAt %1 %2 key=%3").arg(ip, valueName(brand), apiKey.value_or("null"));
    std::optional<DiscoveredDevice> found = _at(ip, std::nullopt);
    if (found && (found->brand == PrinterType::qidi || found->brand == PrinterType::snapmaker ||
                  found->elegooProtocol == ElegooProtocol::moonraker)) {
      found->brand = brand;
      co_return found;
    }
    co_return std::nullopt;
  }
  DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const {
    DiscoveredDevice d{brand, host.identity ? host.identity->serial : valueName(brand) + u'-' + host.ip,
                       host.identity ? host.identity->hostname.value_or(QString()) : QString(), host.ip, std::nullopt,
                       std::nullopt};
    if (brand == PrinterType::elegoo) d.elegooProtocol = ElegooProtocol::moonraker;
    return d;
  }
  QCoro::Task<DeviceList> elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
    calls << QStringLiteral("elegooDiscover %1").arg(listen.count());
    co_return co_await _run(elegoo, cancellation);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) {
    calls << QStringLiteral("elegooDiscoverAt %1").arg(ip);
    std::optional<DiscoveredDevice> found = _at(ip, PrinterType::elegoo);
    if (found && found->elegooProtocol == ElegooProtocol::moonraker) co_return std::nullopt;
    co_return found;
  }
  QCoro::Task<DeviceList> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                            DiscoveryCancellationPtr cancellation,
                                            std::optional<PrusaAuthMode> mode) {
    calls << QStringLiteral("prusaMdnsDiscover %1 %2 %3")
                 .arg(secret.value_or(QStringLiteral("null")), username,
                      mode ? valueName(*mode) : QStringLiteral("null"));
    co_return co_await _run(prusaMdns, cancellation);
  }

 private:
  QCoro::Task<DeviceList> _probed(QString ip, PrinterType brand) {
    if (probeDelay.count() > 0) co_await sleepFor(probeDelay);
    DeviceList devices;
    for (const DiscoveredDevice& d : hostProbes.value(ip)) {
      if (d.brand == brand) devices << d;
    }
    co_return devices;
  }

  std::optional<DiscoveredDevice> _at(const QString& ip, std::optional<PrinterType> brand) const {
    const auto it = at.constFind(ip);
    if (it == at.cend() || (brand && it->brand != *brand)) return std::nullopt;
    return *it;
  }

  // Waits out the delay in small steps, noticing cancellation like the real finders.
  static QCoro::Task<DeviceList> _run(FinderScript& script, DiscoveryCancellationPtr cancellation) {
    ++script.calls;
    const DeviceList devices = script.devices;
    const std::optional<QString> failure = script.failure;
    auto left = script.delay;
    while (left.count() > 0) {
      const auto step = std::min(left, std::chrono::milliseconds(5));
      co_await sleepFor(step);
      left -= step;
      throwIfCancelled(cancellation);
    }
    throwIfCancelled(cancellation);
    if (failure) throw BridgeException(*failure);
    co_return devices;
  }
};

// The families' checks answer from fields; every call is written to `calls`.
class ScriptedChecks {
 public:
  std::optional<QString> bambuReason, elegooReason, cc2Reason;
  MoonrakerConnectionResult moonraker;
  std::optional<PrusaAuthMode> prusaMode = PrusaAuthMode::digest;
  // PrusaLink identification and Bambu probes by address.
  QHash<QString, DiscoveredDevice> prusaAt;
  QSet<QString> prusaRefusesAt;  // PrusaLink printers there refuse the credential
  QHash<QString, DiscoveredDevice> bambuProbeAt;
  std::optional<PrusaLinkInfo> prusaInfo;
  QString prusaInfoFailure = QStringLiteral("HTTP 401");
  // Every check waits this long (to overlap with other work).
  std::chrono::milliseconds delay{0};

  QStringList calls;

  QCoro::Task<std::optional<QString>> bambuConnectionTest(QString code, QString ip, QString serial,
                                                          bool devMode) {
    calls << QStringLiteral("bambu %1 %2 %3 devMode=%4")
                 .arg(code, ip, serial, devMode ? QStringLiteral("true") : QStringLiteral("false"));
    co_await _wait();
    co_return bambuReason;
  }
  QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) {
    calls << QStringLiteral("elegoo %1").arg(ip);
    co_await _wait();
    co_return elegooReason;
  }
  QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString code, QString ip, QString serial) {
    calls << QStringLiteral("cc2 %1 %2 %3").arg(code, ip, serial);
    co_await _wait();
    co_return cc2Reason;
  }
  QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString key, QString ip) {
    calls << QStringLiteral("moonraker %1 %2").arg(key, ip);
    co_await _wait();
    co_return moonraker;
  }
  QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString ip, QString secret, QString username) {
    calls << QStringLiteral("prusa %1 %2 %3").arg(ip, secret, username);
    co_await _wait();
    co_return prusaMode;
  }
  QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials credentials, QString ip,
                                                                   std::chrono::milliseconds limit,
                                                                   bool typedAddress) {
    calls << QStringLiteral("prusaDiscoverDevice %1 %2 %3 %4 %5%6")
                 .arg(ip, credentials.secret, credentials.username,
                      credentials.mode ? valueName(*credentials.mode) : QStringLiteral("null"))
                 .arg(limit.count())
                 .arg(typedAddress ? QStringLiteral(" typed") : QString());
    co_await _wait();
    if (prusaAt.contains(ip)) co_return prusaAt.value(ip);
    if (prusaRefusesAt.contains(ip)) throw PrusaLinkCredentialRefused(ip);
    throw BridgeException(QStringLiteral("Connection refused"));
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString code) {
    calls << QStringLiteral("bambuProbe %1 %2").arg(ip, code);
    co_await _wait();
    if (bambuProbeAt.contains(ip)) co_return bambuProbeAt.value(ip);
    co_return std::nullopt;
  }
  QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) {
    calls << QStringLiteral("prusaFetchInfo %1 %2 %3").arg(ip, credentials.secret, credentials.username);
    co_await _wait();
    if (!prusaInfo) throw BridgeException(prusaInfoFailure);
    co_return *prusaInfo;
  }

 private:
  QCoro::Task<> _wait() {
    if (delay.count() > 0) co_await sleepFor(delay);
  }
};

// The families' networks over the two scripts: finders from ScriptedDiscovery, checks
// from ScriptedChecks.
class ScriptedBambu : public BambuNetwork {
 public:
  ScriptedBambu(std::shared_ptr<ScriptedDiscovery> d, std::shared_ptr<ScriptedChecks> c) : _d(d), _c(c) {}
  QCoro::Task<DeviceList> bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr token) override {
    return _d->bambuSsdpDiscover(listen, token);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuSsdpDiscoverAt(QString ip, ms listen) override {
    return _d->bambuSsdpDiscoverAt(ip, listen);
  }
  QCoro::Task<DeviceList> bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr token) override {
    return _d->bambuMdnsDiscover(listen, token);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuMdnsLookupAtIp(QString ip) override {
    return _d->bambuMdnsLookupAtIp(ip);
  }
  QCoro::Task<DeviceList> scanBambuSubnet(QString subnet, QSet<QString> skip, DiscoveryCancellationPtr token,
                                          DiscoverySweepProgress onProgress, int batch) override {
    return _d->scanBambuSubnet(subnet, skip, token, onProgress, batch);
  }
  QCoro::Task<DeviceList> probeBambuHost(QString ip) override { return _d->probeBambuHost(ip); }
  QCoro::Task<bool> hasBambuControlPort(QString ip) override { return _d->hasBambuControlPort(ip); }
  QCoro::Task<std::optional<QString>> bambuConnectionTest(QString code, QString ip, QString serial,
                                                          bool devMode) override {
    return _c->bambuConnectionTest(code, ip, serial, devMode);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> bambuProbe(QString ip, QString code) override {
    return _c->bambuProbe(ip, code);
  }

 private:
  std::shared_ptr<ScriptedDiscovery> _d;
  std::shared_ptr<ScriptedChecks> _c;
};

class ScriptedElegoo : public ElegooNetwork {
 public:
  ScriptedElegoo(std::shared_ptr<ScriptedDiscovery> d, std::shared_ptr<ScriptedChecks> c) : _d(d), _c(c) {}
  QCoro::Task<DeviceList> elegooDiscover(ms listen, DiscoveryCancellationPtr token) override {
    return _d->elegooDiscover(listen, token);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> elegooDiscoverAt(QString ip) override { return _d->elegooDiscoverAt(ip); }
  QCoro::Task<std::optional<QString>> elegooConnectionTest(QString ip) override { return _c->elegooConnectionTest(ip); }
  QCoro::Task<std::optional<QString>> elegooCc2ConnectionTest(QString code, QString ip, QString serial) override {
    return _c->elegooCc2ConnectionTest(code, ip, serial);
  }

 private:
  std::shared_ptr<ScriptedDiscovery> _d;
  std::shared_ptr<ScriptedChecks> _c;
};

class ScriptedMoonraker : public MoonrakerNetwork {
 public:
  ScriptedMoonraker(std::shared_ptr<ScriptedDiscovery> d, std::shared_ptr<ScriptedChecks> c) : _d(d), _c(c) {}
  QCoro::Task<QList<MoonrakerSighting>> scanMoonrakerSubnets(QSet<QString> skip, DiscoveryCancellationPtr token,
                                                             DiscoverySweepProgress onProgress) override {
    return _d->scanMoonrakerSubnets(skip, token, onProgress);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                   std::optional<QString> apiKey) override {
    return _d->moonrakerDiscoverAt(ip, brand, apiKey);
  }
  DiscoveredDevice moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const override {
    return _d->moonrakerDevice(host, brand);
  }
  QCoro::Task<MoonrakerConnectionResult> moonrakerIdentify(QString key, QString ip) override {
    return _c->moonrakerIdentify(key, ip);
  }

 private:
  std::shared_ptr<ScriptedDiscovery> _d;
  std::shared_ptr<ScriptedChecks> _c;
};

class ScriptedPrusa : public PrusaNetwork {
 public:
  ScriptedPrusa(std::shared_ptr<ScriptedDiscovery> d, std::shared_ptr<ScriptedChecks> c) : _d(d), _c(c) {}
  QCoro::Task<DeviceList> scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode, QString secret,
                                          QString username) override {
    return _d->scanPrusaSubnet(subnet, mode, secret, username);
  }
  QCoro::Task<DeviceList> probePrusaHost(QString ip, std::optional<QString> secret, QString username) override {
    return _d->probePrusaHost(ip, secret, username);
  }
  QCoro::Task<DeviceList> prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                            DiscoveryCancellationPtr token, std::optional<PrusaAuthMode> mode) override {
    return _d->prusaMdnsDiscover(secret, username, token, mode);
  }
  QCoro::Task<std::optional<PrusaAuthMode>> prusaVerify(QString ip, QString secret, QString username) override {
    return _c->prusaVerify(ip, secret, username);
  }
  QCoro::Task<std::optional<DiscoveredDevice>> prusaDiscoverDevice(PrusaLinkCredentials credentials, QString ip,
                                                                   std::chrono::milliseconds limit,
                                                                   bool typedAddress) override {
    return _c->prusaDiscoverDevice(credentials, ip, limit, typedAddress);
  }
  QCoro::Task<PrusaLinkInfo> prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) override {
    return _c->prusaFetchInfo(credentials, ip);
  }

 private:
  std::shared_ptr<ScriptedDiscovery> _d;
  std::shared_ptr<ScriptedChecks> _c;
};

// The table of the real families, each over its scripted network.
inline PrinterFamiliesPtr scriptedFamilies(std::shared_ptr<ScriptedDiscovery> d, std::shared_ptr<ScriptedChecks> c) {
  return std::make_shared<PrinterFamilies>(
      std::vector<std::shared_ptr<PrinterFamily>>{
          std::make_shared<BambuFamily>(std::make_shared<ScriptedBambu>(d, c)),
          std::make_shared<ElegooFamily>(std::make_shared<ScriptedElegoo>(d, c)),
          std::make_shared<MoonrakerFamily>(std::make_shared<ScriptedMoonraker>(d, c)),
          std::make_shared<PrusaFamily>(std::make_shared<ScriptedPrusa>(d, c)),
      },
      d);
}

// Which printer answers the LAN link at each address: a session's connect succeeds
// when the printer with its LAN serial is at its stored address.
struct LanWorld {
  QHash<QString, QString> serialAt;  // address -> LAN serial
  QHash<QString, int> connects;      // printer id -> connect attempts
  QHash<QString, QString> lastAddress;
};

class LanAdapter : public PrinterAdapter {
 public:
  LanAdapter(PrinterConfigPtr config, std::shared_ptr<LanWorld> world) : _config(config), _world(world) {}
  QCoro::Task<> connect() override {
    ++_world->connects[_config->id];
    _world->lastAddress[_config->id] = _config->ipAddress;
    if (_world->serialAt.value(_config->ipAddress) != _config->lanSerial) {
      throw BridgeException(QStringLiteral("No route to host"));
    }
    _connected = true;
    co_return;
  }
  QCoro::Task<> disconnect() override {
    _connected = false;
    co_return;
  }
  PrinterRuntimeState runtimeState() const override {
    PrinterRuntimeState state;
    state.lanConnected = _connected;
    state.connection = _connected ? BridgeConnectionState::lanOnly : BridgeConnectionState::offline;
    return state;
  }
  std::optional<QString> firmwareVersion() const override { return std::nullopt; }
  QCoro::Task<> sendGcode(QString) override { co_return; }
  QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return std::nullopt; }
  QCoro::Task<> startCloudPrint(Json, QString) override { co_return; }
  QCoro::Task<> pause(std::optional<QString>) override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> cancel() override { co_return; }
  QCoro::Task<> confirmPrintRemoval() override { co_return; }
  QCoro::Task<> handleCustomCommand(QString) override { co_return; }
  QCoro::Task<> jogPrinter(Json) override { co_return; }
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>&) const override { return {}; }

 private:
  PrinterConfigPtr _config;
  std::shared_ptr<LanWorld> _world;
  bool _connected = false;
};

class QuietFdOs : public FdLimitOs {
 public:
  std::optional<RawLimits> readNoFileLimit() override { return RawLimits{1000, 1000}; }
  bool writeNoFileLimit(qint64, qint64) override { return false; }
  bool isDescriptorOpen(int fd) override { return fd < 10; }
};

class NoRelaunch : public AppRelauncher {
 public:
  bool relaunch() override { return false; }
};

inline PrinterConfig printer(PrinterType type, const QString& serial, const QString& ip,
                             std::optional<ElegooProtocol> protocol = std::nullopt) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = type;
  config.lanSerial = serial;
  config.ipAddress = ip;
  config.accessCredential = QStringLiteral("12345678");
  config.elegooProtocol = protocol;
  config.mac = registrationMacFor(type, serial);
  if (type == PrinterType::prusa) {
    config.prusaAuthMode = PrusaAuthMode::digest;
    config.prusaUsername = QStringLiteral("maker");
  }
  return config;
}

// The manager over a scripted network, with a clock the test moves. The watch ticks
// every few milliseconds of real time; its rules read the clock.
class ManagerNetworkTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  CredentialStore store{secrets, base.path(), QStringLiteral("https://cloud.test.example")};
  ManualClock clock;
  std::shared_ptr<ScriptedDiscovery> discovery = std::make_shared<ScriptedDiscovery>();
  std::shared_ptr<ScriptedChecks> checks = std::make_shared<ScriptedChecks>();
  std::shared_ptr<LanWorld> lan = std::make_shared<LanWorld>();
  BridgeManagerTimings timings = shrunkTimings();
  QuietFdOs fdOs;
  NoRelaunch relauncher;
  std::unique_ptr<BridgeManager> manager;
  int notified = 0;

  static BridgeManagerTimings shrunkTimings() {
    BridgeManagerTimings t;
    t.movedWatchInterval = 5ms;
    t.subnetStagePause = 1ms;
    return t;
  }

  BridgeManager::Seams seams() {
    BridgeManager::Seams s;
    auto world = lan;
    s.session.adapterFactory = [world](PrinterConfigPtr config, AdapterCallbacks) -> std::shared_ptr<PrinterAdapter> {
      return std::make_shared<LanAdapter>(config, world);
    };
    s.session.cloudClientFactory = nullptr;
    s.session.clock = &clock;
    s.watchdogEnvironment.os = &fdOs;
    s.watchdogEnvironment.clock = &clock;
    s.watchdogEnvironment.relauncher = &relauncher;
    s.watchdogEnvironment.describe = [](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> {
      co_return std::nullopt;
    };
    s.families = scriptedFamilies(discovery, checks);
    s.timings = timings;
    return s;
  }

  // Stores the printers (each reachable at its address unless `offline`) and starts.
  void start(const QList<PrinterConfig>& printers, const QSet<QString>& offline = {}) {
    for (const PrinterConfig& p : printers) {
      if (!offline.contains(p.id)) lan->serialAt.insert(p.ipAddress, p.lanSerial);
    }
    testing_support::runTask(store.savePrinters(printers));
    manager = std::make_unique<BridgeManager>(store, seams());
    manager->addListener([this] { ++notified; });
    testing_support::runTask(manager->initialize());
    for (const PrinterConfig& p : printers) {
      const bool online = !offline.contains(p.id);
      EXPECT_TRUE(testing_support::waitUntil([&] {
        return lan->connects.value(p.id) > 0 && manager->runtimeFor(p.id).lanConnected == online;
      })) << p.lanSerial.toStdString();
    }
  }

  std::optional<PrinterConfig> configOf(const QString& id) const {
    for (const PrinterConfig& p : manager->printers()) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  std::optional<PrinterConfig> storedConfigOf(const QString& id) {
    for (const PrinterConfig& p : testing_support::runTask(store.loadPrinters())) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }

  void TearDown() override {
    manager.reset();
    testing_support::spin(20ms);
  }
};

// The text of the failure of `task` (a StateError's message as the user sees it).
template <typename T>
QString refusal(QCoro::Task<T> task) {
  return testing_support::failureOf(std::move(task));
}

}  // namespace manager_fakes
