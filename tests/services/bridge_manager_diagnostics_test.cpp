#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include "core/config.h"
#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "services/lan_server_binding.h"
#include "services/session_fakes.h"
#include "support/mjpeg_test_support.h"
#include "support/test_support.h"

namespace {

const QString kServer = QStringLiteral("https://cloud.test.example");

// A cloud client whose snapshot uploader history the test sets.
class HistoryCloudClient : public FakeCloudClient {
 public:
  using FakeCloudClient::FakeCloudClient;
  std::optional<Clock::TimePoint> uploadAt;
  std::optional<QString> failure;
  std::optional<Clock::TimePoint> failureAt;
  std::optional<Clock::TimePoint> lastSnapshotUploadAt() const override { return uploadAt; }
  std::optional<QString> lastSnapshotFailure() const override { return failure; }
  std::optional<Clock::TimePoint> lastSnapshotFailureAt() const override { return failureAt; }
};

class NoRelaunch : public AppRelauncher {
 public:
  bool relaunch() override { return false; }
};

PrinterConfig diagnosedPrinter(PrinterType type, const QString& serial, const QString& ip) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = type;
  config.lanSerial = serial;
  config.ipAddress = ip;
  config.accessCredential = QStringLiteral("12345678");
  config.mac = registrationMacFor(type, serial);
  return config;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void start(const QList<PrinterConfig>& printers, Credentials credentials) {
    runTask(store.savePrinters(printers));
    runTask(store.saveCredentials(credentials));
    BridgeManager::Seams seams;
    seams.session.adapterFactory = [this](PrinterConfigPtr config, AdapterCallbacks callbacks)
        -> std::shared_ptr<PrinterAdapter> {
      auto adapter = std::make_shared<FakeAdapter>(config, std::move(callbacks));
      adapters[config->lanSerial] = adapter;
      return adapter;
    };
    seams.session.cloudClientFactory = [this](CloudLinkSetup setup) -> std::shared_ptr<CloudClient> {
      const QString serial = setup.config->lanSerial;
      auto client = std::make_shared<HistoryCloudClient>(std::move(setup));
      client->authenticateOnConnect = authenticate;
      if (cloudFailure) client->connectFailure = std::make_exception_ptr(BridgeException(*cloudFailure));
      clients[serial] = client;
      return client;
    };
    seams.session.clock = &clock;
    seams.session.cloudWebDomain = QStringLiteral("cloud.test.example");
    seams.createLanServer = [this]() -> std::unique_ptr<BridgeLanServer> {
      LanMjpegServerOptions options;
      options.address = QHostAddress(QStringLiteral("127.0.0.1"));
      auto binding = std::make_unique<LanServerBinding>(0, options);
      lan = binding.get();
      return binding;
    };
    seams.watchdogEnvironment.clock = &clock;
    seams.watchdogEnvironment.relauncher = &relauncher;
    seams.watchdogEnvironment.describe = [](std::chrono::milliseconds) -> QCoro::Task<std::optional<QString>> {
      co_return std::nullopt;
    };
    manager = std::make_unique<BridgeManager>(store, std::move(seams));
    runTask(manager->initialize());
    waitUntil([&] {
      for (const PrinterConfig& p : manager->printers()) {
        if (!manager->runtimeFor(p.id).lanConnected) return false;
        if (credentials.isValid() && !clients.contains(p.lanSerial)) return false;
      }
      return true;
    });
  }

  QString idOf(const QString& lanSerial) const {
    for (const PrinterConfig& p : manager->printers()) {
      if (p.lanSerial == lanSerial) return p.id;
    }
    return {};
  }

  QTemporaryDir base;
  CredentialStore store{std::make_shared<MemorySecretStore>(), base.path(), kServer};
  ManualClock clock;
  NoRelaunch relauncher;
  bool authenticate = false;
  std::optional<QString> cloudFailure;
  QMap<QString, std::shared_ptr<FakeAdapter>> adapters;
  QMap<QString, std::shared_ptr<HistoryCloudClient>> clients;
  LanServerBinding* lan = nullptr;
  std::unique_ptr<BridgeManager> manager;
};

std::vector<std::string> keysOf(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The document as a viewer on the LAN gets it, and what each key holds.
TEST_F(DiagnosticsTest, DocumentServedOnTheLanWithItsKeysInOrder) {
  PrinterConfig x1 = diagnosedPrinter(PrinterType::bambu, QStringLiteral("01P00A000000001"), QStringLiteral("192.168.1.10"));
  x1.model = QStringLiteral("Bambu Lab X1 Carbon");
  x1.cloudSerial = QStringLiteral("BMBU-CLOUD-1");
  x1.registered = true;
  PrinterConfig mk4 = diagnosedPrinter(PrinterType::prusa, QStringLiteral("PRUSA-2"), QStringLiteral("192.168.1.11"));
  const QDateTime startedAt = clock.nowDateTime();
  start({x1, mk4}, Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), kServer});
  ASSERT_NE(lan, nullptr);
  clock.advance(125s);
  const QDateTime now = clock.nowDateTime();

  PrinterRuntimeState state;
  state.lanConnected = true;
  state.connection = BridgeConnectionState::lanOnly;
  state.halcyStatusCode = CloudStatus::printing;
  state.gcodeState = QStringLiteral("RUNNING");
  state.lastReportAt = now.addMSecs(-7900);  // 7.9 s: 7 whole seconds
  adapters[x1.lanSerial]->current = state;
  adapters[x1.lanSerial]->callbacks.onRuntimeState(state);
  auto client = clients[x1.lanSerial];
  ASSERT_TRUE(client);
  client->uploadAt = clock.now() - 12s;
  client->failure = QStringLiteral("fail idle no frame from camera");
  client->failureAt = clock.now() - 5500ms;  // 5.5 s: 5 whole seconds

  const auto reply = mjpeg_test::runCurl(
      {QStringLiteral("http://127.0.0.1:%1/diagnostics").arg(manager->lanServer()->port())});
  const auto doc = json::tryParse(reply.output);
  ASSERT_TRUE(doc) << reply.output.toStdString();
  // Two blanks per level, as served.
  EXPECT_TRUE(reply.output.startsWith("{\n  \"app\": \"Ventrix Bridge\",\n  \"version\": "));

  EXPECT_EQ(keysOf(*doc), (std::vector<std::string>{"app", "version", "platform", "pid", "generatedAt",
                                                    "uptimeSeconds", "openFiles", "cloud", "printers"}));
  EXPECT_EQ((*doc)["version"], json::str(AppConfig::version));
  EXPECT_TRUE(QString::fromStdString((*doc)["platform"].get<std::string>()).startsWith(QStringLiteral("linux ")));
  EXPECT_EQ((*doc)["pid"], QCoreApplication::applicationPid());
  EXPECT_EQ((*doc)["generatedAt"], json::str(AppLogger::formatTime(clock.now())));
  EXPECT_FALSE(QString::fromStdString((*doc)["generatedAt"].get<std::string>()).contains(QLatin1Char('+')));
  EXPECT_EQ((*doc)["uptimeSeconds"], startedAt.secsTo(now));

  const Json& files = (*doc)["openFiles"];
  const auto fileKeys = keysOf(files);
  ASSERT_GE(fileKeys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(fileKeys.begin(), fileKeys.begin() + 3),
            (std::vector<std::string>{"open", "limit", "pressure"}));
  EXPECT_TRUE(files["open"].is_number_integer());
  EXPECT_TRUE(files["limit"].is_number_integer());

  EXPECT_EQ((*doc)["cloud"], (Json{{"connected", false}, {"summary", "Connecting to Halcy Cloud\u2026"}}));

  const Json& printers = (*doc)["printers"];
  ASSERT_EQ(printers.size(), 2u);
  const Json expectedX1 = {{"serial", "BMBU-CLOUD-1"},
                           {"model", json::str(displayModel(manager->printers()[0]))},
                           {"type", "bambu"},
                           {"ip", "192.168.1.10"},
                           {"registered", true},
                           {"lanConnected", true},
                           {"cloudOnline", false},
                           {"halcyStatusCode", 3},
                           {"gcodeState", "RUNNING"},
                           {"lastPrinterReportAgeSeconds", 7},
                           {"lastSnapshotUploadAgeSeconds", 12},
                           {"lastSnapshotFailure", "fail idle no frame from camera"},
                           {"lastSnapshotFailureAgeSeconds", 5}};
  EXPECT_EQ(printers[0].dump(), expectedX1.dump());
  // Nothing to tell: both ages null, and no optional key at all.
  EXPECT_EQ(keysOf(printers[1]), (std::vector<std::string>{"serial", "model", "type", "ip", "registered",
                                                          "lanConnected", "cloudOnline", "halcyStatusCode",
                                                          "gcodeState", "lastPrinterReportAgeSeconds",
                                                          "lastSnapshotUploadAgeSeconds"}));
  EXPECT_EQ(printers[1]["serial"], "PRUSA-2");
  EXPECT_EQ(printers[1]["type"], "prusa");
  EXPECT_TRUE(printers[1]["lastSnapshotUploadAgeSeconds"].is_null());

}

TEST_F(DiagnosticsTest, CloudSummaryNamesWhatIsMissingOrWrong) {
  const PrinterConfig one = diagnosedPrinter(PrinterType::bambu, QStringLiteral("01P00A000000009"), QStringLiteral("192.168.1.9"));

  start({one}, Credentials{QStringLiteral("me@example.org"), QString(), kServer});
  EXPECT_EQ(manager->cloudStatusSummary(),
            "Not connected \u2014 no Halcy Cloud credentials. Add your account email and PIN under Credentials.");
  manager.reset();
}

TEST_F(DiagnosticsTest, CloudSummaryWithoutPrinters) {
  start({}, Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), kServer});
  EXPECT_EQ(manager->cloudStatusSummary(),
            "Not connected \u2014 credentials saved, but no printers added yet. Add a printer to bring the bridge "
            "online.");
  EXPECT_EQ(manager->diagnosticsSnapshot()["printers"], Json::array());
}

TEST_F(DiagnosticsTest, CloudSummaryCarriesTheFirstCloudErrorTrimmed) {
  cloudFailure = QStringLiteral("  Halcy Cloud unreachable  ");
  const PrinterConfig one = diagnosedPrinter(PrinterType::bambu, QStringLiteral("01P00A000000009"), QStringLiteral("192.168.1.9"));
  start({one}, Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), kServer});
  const auto error = manager->runtimeFor(manager->printers()[0].id).cloudError;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(manager->cloudStatusSummary(), QStringLiteral("Not connected \u2014 ") + error->trimmed());
  EXPECT_EQ(manager->diagnosticsSnapshot()["printers"][0]["cloudError"], json::str(*error));
  EXPECT_FALSE(manager->diagnosticsSnapshot()["printers"][0].contains("cloudKeyRejected"));

  // A refused key: the flag appears, last.
  clients[one.lanSerial]->setup.callbacks.onKeyRejected(QStringLiteral("signature verification failed"));
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(manager->printers()[0].id).cloudKeyRejected; }));
  const Json p0 = manager->diagnosticsSnapshot()["printers"][0];
  EXPECT_EQ(keysOf(p0).back(), "cloudKeyRejected");
  EXPECT_EQ(p0["cloudKeyRejected"], true);
}

TEST_F(DiagnosticsTest, CloudSummaryWhenConnected) {
  authenticate = true;
  const PrinterConfig one = diagnosedPrinter(PrinterType::bambu, QStringLiteral("01P00A000000009"), QStringLiteral("192.168.1.9"));
  start({one}, Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), kServer});
  ASSERT_TRUE(waitUntil([&] { return manager->cloudConnected(); }));
  EXPECT_EQ(manager->cloudStatusSummary(), "Connected to Halcy Cloud (cloud.test.example).");
  EXPECT_EQ(manager->diagnosticsSnapshot()["cloud"]["connected"], true);
}

}  // namespace

// The document is open to the LAN: no absolute path (it shows the user's home folder)
// and no address but the printers' own.
TEST_F(DiagnosticsTest, NoAbsolutePathOrForeignAddressIsShown) {
  const QString keyPath = QDir::homePath() + QStringLiteral("/.local/share/ventrix_bridge/keys/ab/public.pem");
  cloudFailure = QStringLiteral("Halcy key pair incomplete: ") + keyPath +
                 QStringLiteral(" is missing; also /var/lib/x/y.sock, peer 10.9.8.7:443 and [fe80::1%eth0] and 2001:db8::7, "
                                "printer 192.168.1.9, http://cloud.test.example/a/b");
  const PrinterConfig one = diagnosedPrinter(PrinterType::bambu, QStringLiteral("01P00A000000009"), QStringLiteral("192.168.1.9"));
  start({one}, Credentials{QStringLiteral("me@example.org"), QStringLiteral("4321"), kServer});
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(manager->printers()[0].id).cloudError.has_value(); }));
  const Json doc = manager->diagnosticsSnapshot();
  const QString text = QString::fromUtf8(json::bytes(doc));
  EXPECT_FALSE(text.contains(QDir::homePath())) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("/var/lib")));
  EXPECT_FALSE(text.contains(QStringLiteral("10.9.8.7")));
  EXPECT_FALSE(text.contains(QStringLiteral("fe80::1")));
  EXPECT_FALSE(text.contains(QStringLiteral("2001:db8::7")));
  EXPECT_EQ(doc["printers"][0]["ip"], "192.168.1.9");
  EXPECT_EQ(doc["printers"][0]["cloudError"],
            "Halcy Cloud connect failed: Halcy key pair incomplete: \u2026/public.pem is missing; also \u2026/y.sock, peer "
            "<address>:443 and [<address>%eth0] and <address>, printer 192.168.1.9, http://cloud.test.example/a/b");
}
