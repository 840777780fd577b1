#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "support/fake_adapter.h"
#include "support/fake_cloud_client.h"
#include "support/test_support.h"

namespace {

const QString server = QStringLiteral("https://cloud.test.example");

// --- Other seams -----------------------------------------------------------------------------

// A desktop keyring answers over D-Bus: every operation takes a moment.
class SlowSecretStore : public SecretStore {
 public:
  int reads = 0;
  QCoro::Task<std::optional<QString>> read(const QString& name) override {
    ++reads;
    co_await sleepFor(1ms);
    co_return co_await _inner.read(name);
  }
  QCoro::Task<> write(const QString& name, const QString& value) override {
    co_await sleepFor(1ms);
    co_await _inner.write(name, value);
  }
  QCoro::Task<> remove(const QString& name) override {
    co_await sleepFor(1ms);
    co_await _inner.remove(name);
  }

 private:
  MemorySecretStore _inner;
};

class QuietFdOs : public FdLimitOs {
 public:
  qint64 openBelow = 10;
  std::optional<RawLimits> readNoFileLimit() override { return RawLimits{1000, 1000}; }
  bool writeNoFileLimit(qint64, qint64) override { return false; }
  bool isDescriptorOpen(int fd) override { return fd < openBelow; }
};

class RecordingLanServer : public BridgeLanServer {
 public:
  std::optional<QString> startFailure;
  int starts = 0;
  QCoro::Task<> start() override {
    ++starts;
    if (startFailure) throw BridgeException(*startFailure);
    co_return;
  }
  int port() const override { return defaultPort; }
  void registerFeed(const QString&, SnapshotFetcher, const QStringList&, LiveStreamOpener) override {}
  void unregisterFeed(const std::optional<QString>&) override {}
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString>, QString) override {
    co_return std::nullopt;
  }
};

class NeverRelaunch : public AppRelauncher {
 public:
  int calls = 0;
  bool relaunch() override {
    ++calls;
    return false;
  }
};

// Counts the atomic replacements of the store file (each save renames a new file in).
class StoreWriteCounter {
 public:
  explicit StoreWriteCounter(const QString& directory) {
    QDir().mkpath(directory);
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(_fd, QFile::encodeName(directory).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~StoreWriteCounter() { ::close(_fd); }
  int count() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len &&
            QString::fromUtf8(event->name) == QLatin1String(CredentialStore::fileName)) {
          ++_count;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return _count;
  }

 private:
  int _fd = -1;
  int _count = 0;
};

PrinterConfig bambu(const QString& serial, const QString& ip) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = PrinterType::bambu;
  config.lanSerial = serial;
  config.ipAddress = ip;
  config.accessCredential = QStringLiteral("12345678");
  config.model = QStringLiteral("Bambu Lab X1 Carbon");
  config.mac = registrationMacFor(config.type, serial);
  return config;
}

class BridgeManagerTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  CredentialStore store{secrets, base.path(), server};
  std::shared_ptr<FakePrinterWorld> printersWorld = std::make_shared<FakePrinterWorld>();
  std::shared_ptr<FakeCloudWorld> cloud = std::make_shared<FakeCloudWorld>();
  QSet<QString> held;                              // printer ids whose new adapters connect only through `release`
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  bool registerFirst = false;                      // an unregistered printer's cloud connect registers first
  QuietFdOs fdOs;
  NeverRelaunch relauncher;
  ManualClock clock;
  RecordingLanServer* lanServer = nullptr;
  std::optional<QString> lanFailure;
  std::unique_ptr<BridgeManager> manager;
  int notified = 0;

  QString storeDirectory() const { return base.path() + QStringLiteral("/ventrix_bridge"); }

  void seed(const QList<PrinterConfig>& printers,
            Credentials credentials = Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), server}) {
    runTask(store.savePrinters(printers));
    runTask(store.saveCredentials(credentials));
  }

  BridgeManager::Seams seams() {
    BridgeManager::Seams s;
    s.session.adapterFactory = fakeAdapterFactory(
        [this](const std::shared_ptr<FakeAdapter>& made) {
          made->firmware.reset();
          if (held.contains(made->config->id)) made->connectGate = release;
        },
        printersWorld);
    s.session.cloudClientFactory = fakeCloudClientFactory(
        [this](const std::shared_ptr<FakeCloudClient>& made) {
          if (registerFirst && !made->setup.config->registered) {
            made->registerAs = QStringLiteral("HC-") + made->setup.config->lanSerial;
          }
        },
        cloud);
    s.session.clock = &clock;
    s.session.cloudWebDomain = QStringLiteral("cloud.test.example");
    s.createLanServer = [this]() -> std::unique_ptr<BridgeLanServer> {
      auto server = std::make_unique<RecordingLanServer>();
      server->startFailure = lanFailure;
      lanServer = server.get();
      return server;
    };
    s.watchdogEnvironment.os = &fdOs;
    s.watchdogEnvironment.clock = &clock;
    s.watchdogEnvironment.relauncher = &relauncher;
    s.watchdogEnvironment.describe = [](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> {
      co_return std::nullopt;
    };
    return s;
  }

  void startManager() {
    manager = std::make_unique<BridgeManager>(store, seams());
    manager->addListener([this] { ++notified; });
    runTask(manager->initialize());
  }

  // Every configured printer has a session whose start has finished.
  bool settled() {
    for (const PrinterConfig& p : manager->printers()) {
      BridgeSession* s = manager->sessionFor(p.id);
      if (!s || !s->adapter()) return false;
      if (!printersWorld->connectFailure.contains(p.id) && !manager->runtimeFor(p.id).lanConnected) return false;
    }
    return true;
  }

  // One live, connected session per printer and no adapter left over from old ones.
  void expectOneSessionEach() {
    const QList<PrinterConfig> printers = manager->printers();
    for (const PrinterConfig& p : printers) {
      SCOPED_TRACE(p.lanSerial.toStdString());
      BridgeSession* s = manager->sessionFor(p.id);
      ASSERT_NE(s, nullptr);
      EXPECT_FALSE(s->isStopped());
      EXPECT_EQ(printersWorld->connected.value(p.id), 1);
      EXPECT_EQ(printersWorld->alive.value(p.id), 1);
      EXPECT_LE(cloud->authenticated.value(p.id), 1);
    }
    EXPECT_EQ(printersWorld->totalConnected(), printers.size());
  }

  void TearDown() override {
    manager.reset();
    // Sessions are freed from the event loop.
    spin(20ms);
  }
};

}  // namespace

TEST_F(BridgeManagerTest, InitializeCorrectsMacsOnceAndStartsOneSessionPerPrinter) {
  PrinterConfig wrongMac = bambu(QStringLiteral("01P00A123456789"), QStringLiteral("192.168.1.40"));
  wrongMac.mac = QStringLiteral("HC:00:00:00:00:00");
  const PrinterConfig rightMac = bambu(QStringLiteral("01P00A987654321"), QStringLiteral("192.168.1.41"));
  seed({wrongMac, rightMac});
  printersWorld->connectDelay = 30ms;
  StoreWriteCounter writes(storeDirectory());
  LogCapture log;

  startManager();
  EXPECT_EQ(writes.count(), 1);
  const QList<PrinterConfig> printers = manager->printers();
  ASSERT_EQ(printers.size(), 2);
  EXPECT_EQ(printers[0].mac, registrationMacFor(PrinterType::bambu, wrongMac.lanSerial));
  EXPECT_EQ(runTask(store.loadPrinters())[0].mac, printers[0].mac);
  EXPECT_EQ(manager->credentials().email, QStringLiteral("me@example.org"));
  EXPECT_TRUE(manager->hasCloudCredentials());
  EXPECT_EQ(lanServer->starts, 1);
  EXPECT_NE(manager->fdWatchdog().pressure(), FdPressure::unknown);  // started

  // initialize does not wait for the sessions: the printers first show fresh states.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(manager->runtimeFor(wrongMac.id), PrinterRuntimeState{});
  ASSERT_TRUE(waitUntil([&] { return settled() && manager->cloudConnected(); }));
  EXPECT_EQ(manager->runtimeFor(rightMac.id).connection, BridgeConnectionState::online);
  expectOneSessionEach();

  // An unknown printer reads as a fresh offline state.
  EXPECT_EQ(manager->runtimeFor(QStringLiteral("nope")), PrinterRuntimeState{});

  // The next start finds every MAC right and saves nothing.
  manager.reset();
  spin(10ms);
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(log.count(QStringLiteral("[ERROR]")), 0) << log.lines().join('\n').toStdString();
}

// The key pairs the coming registrations need are started before the printers'
// secrets are read, one for each printer whose connect would make a pair; none
// without a cloud account.
TEST_F(BridgeManagerTest, KeyPairsForComingRegistrationsAreStartedFirst) {
  auto keyFiles = [&](const PrinterConfig& p, bool publicToo) {
    for (bool isPublic : {false, true}) {
      if (isPublic && !publicToo) continue;
      QFile file(store.keyFile(p.id, isPublic));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
  };
  PrinterConfig fresh = bambu(QStringLiteral("01P00A000000001"), QStringLiteral("192.168.1.41"));
  PrinterConfig known = bambu(QStringLiteral("01P00A000000002"), QStringLiteral("192.168.1.42"));
  known.registered = true;
  known.cloudSerial = QStringLiteral("HC-2");
  PrinterConfig knownHalf = known;
  knownHalf.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  knownHalf.lanSerial = QStringLiteral("01P00A000000003");
  knownHalf.cloudSerial = QStringLiteral("HC-3");
  PrinterConfig freshHalf = fresh;
  freshHalf.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  freshHalf.lanSerial = QStringLiteral("01P00A000000004");
  PrinterConfig knownNone = known;
  knownNone.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  knownNone.lanSerial = QStringLiteral("01P00A000000005");
  knownNone.cloudSerial = QStringLiteral("HC-5");
  keyFiles(known, true);
  keyFiles(knownHalf, false);  // refused at connect, never replaced
  keyFiles(freshHalf, false);
  seed({fresh, known, knownHalf, freshHalf, knownNone});

  std::vector<std::pair<int, qsizetype>> calls;  // (count, printers loaded by then)
  auto start = [&] {
    BridgeManager::Seams s = seams();
    s.makeCloudKeysAhead = [&](int count) { calls.emplace_back(count, manager ? manager->printerCount() : -1); };
    manager = std::make_unique<BridgeManager>(store, std::move(s));
    runTask(manager->initialize());
    ASSERT_TRUE(waitUntil([&] { return settled(); }));
  };
  start();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 3);
  EXPECT_EQ(calls[0].second, 0);

  manager.reset();
  spin(10ms);
  calls.clear();
  runTask(store.saveCredentials(Credentials{QStringLiteral("me@example.org"), QString(), server}));
  start();
  EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeManagerTest, FailuresAtStartAreLoggedAndDoNotStopTheOthers) {
  const PrinterConfig broken = bambu(QStringLiteral("01P00A000000001"), QStringLiteral("192.168.1.40"));
  const PrinterConfig fine = bambu(QStringLiteral("01P00A000000002"), QStringLiteral("192.168.1.41"));
  seed({broken, fine});
  printersWorld->noAdapter.insert(broken.id);
  lanFailure = QStringLiteral("Address already in use");
  LogCapture log;

  startManager();
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] LAN camera stream unavailable (port 18765): Address already in use")), 1);
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(fine.id).lanConnected; }));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Bridge session failed")); }));
  EXPECT_EQ(log.count(QStringLiteral("[ERROR] Bridge session failed: No printer adapter for 01P00A000000001")), 1);
  EXPECT_NE(manager->sessionFor(broken.id), nullptr);  // stays registered
}

TEST_F(BridgeManagerTest, StatesFromSessionsReachTheManagerAndItsListeners) {
  const PrinterConfig printer = bambu(QStringLiteral("01P00A000000003"), QStringLiteral("192.168.1.40"));
  seed({printer});
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled(); }));

  auto* adapter = dynamic_cast<FakeAdapter*>(manager->sessionFor(printer.id)->adapter().get());
  ASSERT_NE(adapter, nullptr);
  const int before = notified;
  PrinterRuntimeState printing = adapter->runtimeState();
  printing.halcyStatusCode = CloudStatus::printing;
  printing.nozzleTemp = 215.0;
  adapter->report(printing);
  EXPECT_EQ(notified, before + 1);
  EXPECT_EQ(manager->runtimeFor(printer.id).halcyStatusCode, CloudStatus::printing);
  EXPECT_EQ(manager->runtimeFor(printer.id).nozzleTemp, 215.0);
}

TEST_F(BridgeManagerTest, SaveCredentials) {
  const PrinterConfig a = bambu(QStringLiteral("01P00A000000011"), QStringLiteral("192.168.1.40"));
  const PrinterConfig b = bambu(QStringLiteral("01P00A000000012"), QStringLiteral("192.168.1.41"));
  seed({a, b});
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled() && manager->cloudConnected(); }));
  const Credentials same{QStringLiteral("me@example.org"), QStringLiteral("4321"), server};

  // Unchanged while a cloud link is up: stored, nothing reconnected.
  int connects = cloud->connects;
  int before = notified;
  EXPECT_FALSE(runTask(manager->saveCredentials(same)));
  EXPECT_EQ(cloud->connects, connects);
  EXPECT_EQ(notified, before + 1);

  // A new PIN reconnects every session.
  Credentials changed = same;
  changed.pin = QStringLiteral("9999");
  before = notified;
  EXPECT_TRUE(runTask(manager->saveCredentials(changed)));
  EXPECT_EQ(cloud->connects, connects + 2);
  EXPECT_GT(notified, before);
  EXPECT_EQ(manager->credentials().pin, QStringLiteral("9999"));
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QStringLiteral("9999"));
  EXPECT_TRUE(manager->cloudConnected());

  // Unchanged but no link up: every session reconnects.
  cloud->accept = false;
  runTask(manager->reconnectCloud());
  EXPECT_FALSE(manager->cloudConnected());
  connects = cloud->connects;
  EXPECT_TRUE(runTask(manager->saveCredentials(changed)));
  EXPECT_EQ(cloud->connects, connects + 2);

  // An empty PIN is refused in the log but stored, and the sessions say so.
  LogCapture log;
  Credentials noPin = changed;
  noPin.pin.clear();
  EXPECT_TRUE(runTask(manager->saveCredentials(noPin)));
  EXPECT_EQ(log.count(QStringLiteral(
                "[ERROR] Cannot save Halcy Cloud credentials: email and PIN are both required")),
            1);
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QString());
  EXPECT_FALSE(manager->hasCloudCredentials());
  EXPECT_EQ(manager->runtimeFor(a.id).cloudError,
            QStringLiteral("Halcy Cloud email and PIN not configured — open Credentials"));
  EXPECT_EQ(cloud->connects, connects + 2);
}

TEST_F(BridgeManagerTest, RestartAllReplacesEverySession) {
  const PrinterConfig a = bambu(QStringLiteral("01P00A000000021"), QStringLiteral("192.168.1.40"));
  const PrinterConfig b = bambu(QStringLiteral("01P00A000000022"), QStringLiteral("192.168.1.41"));
  seed({a, b});
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  BridgeSession* oldA = manager->sessionFor(a.id);

  // The runtime states pass through offline while the sessions are replaced.
  bool sawOffline = false;
  manager->addListener([&] { sawOffline = sawOffline || !manager->runtimeFor(a.id).lanConnected; });
  runTask(manager->restartAll());
  EXPECT_TRUE(sawOffline);
  EXPECT_NE(manager->sessionFor(a.id), oldA);
  EXPECT_EQ(printersWorld->created.value(a.id), 2);
  EXPECT_EQ(printersWorld->created.value(b.id), 2);
  EXPECT_TRUE(manager->runtimeFor(a.id).lanConnected);
  spin(10ms);
  expectOneSessionEach();
}

// A printer slow to answer holds up no other printer's restart.
TEST_F(BridgeManagerTest, RestartAllStartsThePrintersSideBySide) {
  QList<PrinterConfig> printers;
  for (int i = 0; i < 3; ++i) {
    printers << bambu(QStringLiteral("01P00A00000006%1").arg(i), QStringLiteral("192.168.1.%1").arg(60 + i));
  }
  seed(printers);
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled(); }));

  held.insert(printers[0].id);  // the first in the list answers only when released
  auto restart = manager->restartAll();
  const auto restarted = [&](const PrinterConfig& p) {
    return printersWorld->created.value(p.id) == 2 && printersWorld->connected.value(p.id) == 1;
  };
  EXPECT_TRUE(waitUntil([&] { return restarted(printers[1]) && restarted(printers[2]); }, 5s));
  EXPECT_FALSE(restarted(printers[0]));
  release->open();
  runTask(std::move(restart));
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  spin(10ms);
  expectOneSessionEach();
}

// Printers registering at once each change the stored list: the changes share their
// writes (each write reads every printer's secret), and every serial is kept.
TEST_F(BridgeManagerTest, RegistrationsAtOnceShareTheirStoreWrites) {
  auto slowSecrets = std::make_shared<SlowSecretStore>();
  const QString slowBase = base.path() + QStringLiteral("/slow");
  CredentialStore slowStore(slowSecrets, slowBase, server);
  QList<PrinterConfig> printers;
  for (int i = 0; i < 12; ++i) {
    printers << bambu(QStringLiteral("01P00A0000001%1").arg(i, 2, 10, QLatin1Char('0')),
                      QStringLiteral("192.168.2.%1").arg(10 + i));
  }
  runTask(slowStore.savePrinters(printers));
  runTask(slowStore.saveCredentials(Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), server}));
  registerFirst = true;
  StoreWriteCounter writes(slowBase + QStringLiteral("/ventrix_bridge"));

  manager = std::make_unique<BridgeManager>(slowStore, seams());
  runTask(manager->initialize());
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const PrinterConfig& p : printers) {
          if (!manager->runtimeFor(p.id).cloudConnected) return false;
        }
        return true;
      },
      10s));
  EXPECT_LE(writes.count(), 3);
  for (const PrinterConfig& saved : runTask(slowStore.loadPrinters())) {
    EXPECT_EQ(saved.cloudSerial, QStringLiteral("HC-") + saved.lanSerial);
    EXPECT_TRUE(saved.registered);
  }
  manager.reset();
  spin(20ms);
}

// However restarts, removals and starts overlap, a printer never ends up with two
// sessions, and every session that was replaced was stopped.
TEST_F(BridgeManagerTest, OverlappingRestartsNeverLeaveASessionBehind) {
  QList<PrinterConfig> printers;
  for (int i = 0; i < 4; ++i) {
    printers << bambu(QStringLiteral("01P00A00000003%1").arg(i), QStringLiteral("192.168.1.%1").arg(50 + i));
  }
  seed(printers);
  printersWorld->connectDelay = 15ms;
  printersWorld->disconnectDelay = 10ms;
  startManager();

  // Restarts while the first sessions are still connecting, one from the watchdog's
  // callback among them, and a removal in the middle.
  std::vector<QCoro::Task<>> running;
  running.push_back(manager->restartAll());
  running.push_back(manager->restartAll());
  spin(25ms);
  running.push_back(manager->unbindPrinter(printers[2].id));
  running.push_back(manager->restartAll());
  spin(5ms);
  running.push_back(manager->restartAll());
  for (auto& task : running) runTask(std::move(task), 20s);
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  spin(50ms);

  ASSERT_EQ(manager->printers().size(), 3);
  expectOneSessionEach();
  EXPECT_EQ(manager->sessionFor(printers[2].id), nullptr);
  EXPECT_EQ(printersWorld->connected.value(printers[2].id), 0);
  EXPECT_EQ(printersWorld->alive.value(printers[2].id), 0);
  EXPECT_EQ(manager->runtimeFor(printers[2].id), PrinterRuntimeState{});
}

TEST_F(BridgeManagerTest, UnbindPrinter) {
  const PrinterConfig a = bambu(QStringLiteral("01P00A000000041"), QStringLiteral("192.168.1.40"));
  const PrinterConfig b = bambu(QStringLiteral("01P00A000000042"), QStringLiteral("192.168.1.41"));
  seed({a, b});
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled() && manager->cloudConnected(); }));
  StoreWriteCounter writes(storeDirectory());

  // A refused unregistration keeps the printer, with one fresh running session.
  cloud->unregisterFailure = QStringLiteral("cloud said no");
  BridgeSession* old = manager->sessionFor(a.id);
  EXPECT_THROW(
      {
        try {
          runTask(manager->unbindPrinter(a.id));
        } catch (const BridgeException& e) {
          EXPECT_EQ(e.message(), QStringLiteral("cloud said no"));
          throw;
        }
      },
      BridgeException);
  EXPECT_EQ(manager->printers().size(), 2);
  EXPECT_NE(manager->sessionFor(a.id), old);
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  spin(10ms);
  expectOneSessionEach();
  EXPECT_EQ(writes.count(), 0);

  cloud->unregisterFailure.reset();
  int before = notified;
  const int unregisters = cloud->unregisters;
  BridgeSession* other = manager->sessionFor(b.id);
  const PrinterRuntimeState otherState = manager->runtimeFor(b.id);
  runTask(manager->unbindPrinter(a.id));
  EXPECT_EQ(cloud->unregisters, unregisters + 1);
  EXPECT_EQ(writes.count(), 1);
  EXPECT_GE(notified, before + 1);
  ASSERT_EQ(manager->printers().size(), 1);
  EXPECT_EQ(manager->printerCount(), 1);
  EXPECT_EQ(manager->sessionFor(a.id), nullptr);
  // The printer after it moved up in the lists: still found by its id.
  EXPECT_EQ(manager->sessionFor(b.id), other);
  EXPECT_EQ(manager->runtimeFor(b.id), otherState);
  spin(10ms);
  EXPECT_EQ(printersWorld->alive.value(a.id), 0);

  // An unknown id still saves and notifies.
  before = notified;
  runTask(manager->unbindPrinter(QStringLiteral("unknown")));
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(notified, before + 1);

  // The last printer: everything empty, an empty list saved.
  runTask(manager->unbindPrinter(b.id));
  EXPECT_TRUE(manager->printers().isEmpty());
  EXPECT_EQ(manager->sessionFor(b.id), nullptr);
  EXPECT_EQ(manager->runtimeFor(b.id), PrinterRuntimeState{});
  EXPECT_TRUE(runTask(store.loadPrinters()).isEmpty());
  EXPECT_FALSE(manager->cloudConnected());
  spin(10ms);
  EXPECT_EQ(printersWorld->totalConnected(), 0);
}

TEST_F(BridgeManagerTest, UpdatePrinterModel) {
  const PrinterConfig printer = bambu(QStringLiteral("01P00A000000051"), QStringLiteral("192.168.1.40"));
  seed({printer});
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled(); }));
  StoreWriteCounter writes(storeDirectory());

  const struct {
    QString id;
    QString model;
  } ignored[] = {{printer.id, QStringLiteral("  ")},
                 {printer.id, QStringLiteral("Bambu Lab X1 Carbon")},
                 {printer.id, QStringLiteral(" Bambu Lab X1 Carbon ")},
                 {QStringLiteral("unknown"), QStringLiteral("Bambu Lab P1S")}};
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.model.toStdString());
    const int before = notified;
    runTask(manager->updatePrinterModel(c.id, c.model));
    EXPECT_EQ(notified, before);
    EXPECT_EQ(writes.count(), 0);
  }

  const int before = notified;
  runTask(manager->updatePrinterModel(printer.id, QStringLiteral("  Bambu Lab P1S ")));
  EXPECT_EQ(manager->printers()[0].model, QStringLiteral("Bambu Lab P1S"));
  EXPECT_EQ(manager->sessionFor(printer.id)->config()->model, QStringLiteral("Bambu Lab P1S"));
  EXPECT_EQ(runTask(store.loadPrinters())[0].model, QStringLiteral("Bambu Lab P1S"));
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(notified, before + 1);
}

TEST_F(BridgeManagerTest, SavedLanCredentials) {
  seed({});
  startManager();
  runTask(manager->rememberLanCredential(QStringLiteral(" 11112222 "), QStringLiteral("192.168.1.40"),
                                         QStringLiteral("SERIAL1")));
  runTask(manager->rememberLanCredential(QStringLiteral("33334444"), QStringLiteral(""),
                                         QStringLiteral("SERIAL2")));
  runTask(manager->rememberLanCredential(QStringLiteral(""), QStringLiteral("192.168.1.42"),
                                         QStringLiteral("SERIAL3")));  // not remembered

  const struct {
    const char* ip;
    std::optional<QString> serial;
    std::optional<QString> code;
  } cases[] = {
      {"192.168.1.99", QStringLiteral("SERIAL1"), QStringLiteral("11112222")},
      {"", QStringLiteral(" SERIAL2 "), QStringLiteral("33334444")},
      {"192.168.1.40", std::nullopt, QStringLiteral("11112222")},
      {" 192.168.1.40 ", QStringLiteral(""), QStringLiteral("11112222")},
      {"192.168.1.40", QStringLiteral("SERIAL1"), QStringLiteral("11112222")},
      {"192.168.1.40", QStringLiteral("OTHER"), std::nullopt},
      {"192.168.1.42", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", QStringLiteral("serial1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " / " + (c.serial ? c.serial->toStdString() : "none"));
    const auto found = runTask(manager->savedLanCredentialFor(QString::fromUtf8(c.ip), c.serial));
    EXPECT_EQ(found ? std::optional<QString>(found->accessCode) : std::nullopt, c.code);
  }
}

TEST_F(BridgeManagerTest, LocalNetworkBlocked) {
  const PrinterConfig a = bambu(QStringLiteral("01P00A000000061"), QStringLiteral("192.168.1.40"));
  const PrinterConfig b = bambu(QStringLiteral("01P00A000000062"), QStringLiteral("192.168.1.41"));
  seed({a, b});
  const QString denied = QStringLiteral("connect failed (errno = 65)");
  const QString refused = QStringLiteral("Connection refused");
  const struct {
    std::optional<QString> failA, failB;
    bool blocked;
  } cases[] = {
      {denied, denied, true},
      {denied, refused, true},
      {denied, std::nullopt, false},  // one printer on the LAN is enough
      {refused, refused, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    printersWorld->connectFailure.clear();
    if (c.failA) printersWorld->connectFailure.insert(a.id, *c.failA);
    if (c.failB) printersWorld->connectFailure.insert(b.id, *c.failB);
    startManager();
    auto ready = [&](const QString& id, bool failing) {
      BridgeSession* session = manager->sessionFor(id);
      return failing ? session && session->hasPendingLanRetry() : manager->runtimeFor(id).lanConnected;
    };
    ASSERT_TRUE(waitUntil([&] { return ready(a.id, c.failA.has_value()) && ready(b.id, c.failB.has_value()); }));
    EXPECT_EQ(manager->localNetworkBlocked(), c.blocked);
    manager.reset();
    spin(10ms);
  }
  manager = std::make_unique<BridgeManager>(store, seams());
  EXPECT_FALSE(manager->localNetworkBlocked());  // no printers loaded yet
}

// The watchdog restarts the sessions through the manager, and waits while the
// manager reports an active print.
TEST_F(BridgeManagerTest, WatchdogRestartsThroughTheManager) {
  const PrinterConfig printer = bambu(QStringLiteral("01P00A000000071"), QStringLiteral("192.168.1.40"));
  seed({printer});
  printersWorld->statusCode = 3;
  startManager();
  ASSERT_TRUE(waitUntil([&] { return settled() && manager->runtimeFor(printer.id).halcyStatusCode == CloudStatus::printing; }));
  EXPECT_EQ(&manager->fdWatchdog(), &manager->fdWatchdog());

  LogCapture log;
  fdOs.openBelow = 950;  // 95 %
  runTask(manager->fdWatchdog().check());
  EXPECT_EQ(log.count(QStringLiteral("waiting for the active print to finish")), 1);
  EXPECT_EQ(printersWorld->created.value(printer.id), 1);

  printersWorld->statusCode = 0;
  auto* adapter = dynamic_cast<FakeAdapter*>(manager->sessionFor(printer.id)->adapter().get());
  adapter->report(adapter->runtimeState());
  runTask(manager->fdWatchdog().check());
  EXPECT_EQ(log.count(QStringLiteral("(950 of 1000) — restarting all bridges")), 1);
  EXPECT_EQ(printersWorld->created.value(printer.id), 2);
  spin(10ms);
  expectOneSessionEach();
}

TEST_F(BridgeManagerTest, ReregisterOfAnUnknownPrinterOnlyNotifies) {
  seed({});
  startManager();
  const int before = notified;
  runTask(manager->reregisterPrinter(QStringLiteral("unknown")));
  EXPECT_EQ(notified, before + 1);
}

// The manager lives for the whole run, but freeing it while sessions still connect
// and a restart waits must not touch freed memory.
TEST_F(BridgeManagerTest, FreedWhileSessionsAreStarting) {
  seed({bambu(QStringLiteral("01P00A000000081"), QStringLiteral("192.168.1.40")),
        bambu(QStringLiteral("01P00A000000082"), QStringLiteral("192.168.1.41"))});
  printersWorld->connectDelay = 20ms;
  printersWorld->disconnectDelay = 20ms;
  startManager();
  runDetached(manager->restartAll());
  runDetached(manager->restartAll());
  manager.reset();
  spin(100ms);
  int alive = 0;
  for (int n : printersWorld->alive) alive += n;
  EXPECT_EQ(alive, 0);
}
