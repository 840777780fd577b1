#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "core/config.h"
#include "core/errors.h"
#include "halcy/halcy_socket_client.h"
#include "support/cloud_client_fixture.h"
#include "support/cloud_double.h"
#include "support/test_support.h"

namespace {

QStringList keysOf(const Json& map) {
  QStringList keys;
  for (const auto& [k, v] : map.items()) keys << json::qstr(k);
  return keys;
}

// The cloud objects of one printer as its session builds them, on a hub the test owns,
// with every callback recorded.
class ClientTest : public CloudClientFixture {
 protected:
  ClientTest() {
    cloud->configure({{"account", {{"email", "maker@example.org"}, {"pin", "123456"}}}});
    ownHub = true;
    hubTimings = shrunkHubTimings();
    // The product's client timings, with a short wait for the unregister answer.
    timings = HalcySocketClient::Timings{};
    timings.unregisterAnswerWait = 300ms;
    commandHandler = [this](QString event, Json) -> QCoro::Task<> {
      calls << "command:" + event;
      co_return;
    };
  }

  void connect() { runTask(client->connect()); }
  QString connectFailure() {
    try {
      connect();
    } catch (const BridgeException& e) {
      return e.message();
    }
    return {};
  }
  // Callbacks other than the link going down at the start of every connect.
  QStringList verdicts() const {
    QStringList out = calls;
    out.removeAll(QStringLiteral("link:down"));
    return out;
  }
};

}  // namespace

TEST(HalcySocketClientStatic, KeyRejectionIsAnySignatureComplaint) {
  EXPECT_TRUE(HalcySocketClient::isKeyRejection(QStringLiteral("Invalid SIGNATURE")));
  EXPECT_TRUE(HalcySocketClient::isKeyRejection(QStringLiteral("signature mismatch")));
  EXPECT_FALSE(HalcySocketClient::isKeyRejection(QStringLiteral("Printer offline")));
  EXPECT_FALSE(HalcySocketClient::isKeyRejection(QStringLiteral("sig")));
}

TEST(HalcySocketClientTimings, DefaultUnregisterWait) {
  EXPECT_EQ(HalcySocketClient::Timings{}.unregisterAnswerWait, 5s);
}

TEST_F(ClientTest, RegistersAuthenticatesSurvivesARestartAndUnregisters) {
  build();
  EXPECT_EQ(client->logLabel(), QStringLiteral("pending"));
  LogCapture log;
  connect();
  ASSERT_TRUE(client->isAuthenticated()) << calls.join(u'|').toStdString();
  const QString serial = client->cloudSerial().value_or(QString());
  ASSERT_TRUE(serial.startsWith(QStringLiteral("BMBU")));
  EXPECT_EQ(client->logLabel(), serial);
  EXPECT_EQ(verdicts(), (QStringList{"registered:" + serial, QStringLiteral("link:up")}));
  EXPECT_TRUE(config->registered);
  EXPECT_EQ(config->cloudSerial, serial);

  const auto registers = cloud->eventsFromBridge(QStringLiteral("register"));
  ASSERT_EQ(registers.size(), 1u);
  const Json& reg = registers[0];
  EXPECT_EQ(keysOf(reg), (QStringList{"mfg", "email", "pin", "publicKey", "mfgSn", "myInfo"}));
  EXPECT_EQ(reg["mfg"], "bambu");
  EXPECT_EQ(reg["email"], "maker@example.org");
  EXPECT_EQ(reg["pin"], "123456");
  EXPECT_EQ(json::qstr(reg["publicKey"]).toUtf8(), fileBytes(keys->publicKeyFile()));
  EXPECT_EQ(reg["mfgSn"], "01S00A123BC4567");
  EXPECT_EQ(reg["myInfo"], (Json{{"MAC", "HC:A1:23:BC:45:67"}}));

  // The double verified the signature with the registered public key.
  const auto hellos = cloud->eventsFromBridge(QStringLiteral("hello"));
  ASSERT_EQ(hellos.size(), 1u);
  const Json& hello = hellos[0];
  EXPECT_EQ(keysOf(hello), (QStringList{"serialNumber", "signature", "MAC", "protocol", "version", "bridgeVersion",
                                        "mfgSn", "localIP", "rotateImg", "transformImg", "camOff", "printerMake",
                                        "camUrl"}));
  EXPECT_EQ(hello["serialNumber"], json::str(serial));
  EXPECT_EQ(hello["signature"].get<std::string>().size(), 344u);
  EXPECT_EQ(hello["MAC"], "HC:A1:23:BC:45:67");
  EXPECT_EQ(hello["protocol"], "2.0");
  EXPECT_EQ(hello["version"], "01.08.00.00");
  EXPECT_EQ(hello["bridgeVersion"], "1.4.2");
  EXPECT_EQ(hello["localIP"], "192.168.1.40");
  EXPECT_EQ(hello["rotateImg"], 0);
  EXPECT_EQ(hello["transformImg"], 0);
  EXPECT_EQ(hello["camOff"], false);
  EXPECT_EQ(hello["printerMake"], "Bambu P1S");
  EXPECT_EQ(hello["camUrl"], "http://192.168.1.5:18765/mjpeg/serial");
  EXPECT_TRUE(log.contains(serial + QStringLiteral(": Halcy hello camOff=false camUrl=http://192.168.1.5:18765/mjpeg/serial")));

  // Restart: new hub, store and client over the same files and configuration.
  const QByteArray publicPem = fileBytes(keys->publicKeyFile());
  const QByteArray privatePem = fileBytes(keys->privateKeyFile());
  calls.clear();
  build();
  connect();
  EXPECT_TRUE(client->isAuthenticated());
  EXPECT_EQ(verdicts(), QStringList{QStringLiteral("link:up")});
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("register")).size(), 1u);
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).size(), 2u);
  EXPECT_EQ(fileBytes(keys->publicKeyFile()), publicPem);
  EXPECT_EQ(fileBytes(keys->privateKeyFile()), privatePem);

  // Commands reach the session only after the hello succeeded.
  cloud->emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return calls.contains(QStringLiteral("command:pause")); }));

  runTask(client->unregister());
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("unregister")), (std::vector<Json>{{{"serialNumber", json::str(serial)}}}));
  EXPECT_FALSE(hub->hasSocket());
  EXPECT_FALSE(client->isAuthenticated());
  EXPECT_EQ(keys->presence(), RsaKeyPairStore::Presence::none);
  EXPECT_FALSE(config->registered);
  EXPECT_FALSE(config->cloudSerial);
  EXPECT_TRUE(cloud->printers().empty()) << json::bytes(cloud->printers()).toStdString();
  EXPECT_EQ(calls.last(), QStringLiteral("link:down"));
}

TEST_F(ClientTest, RefusalsAreReportedWithTheCloudsText) {
  struct Case {
    const char* name;
    Json script;
    bool registered;  // start as a registered printer
    QString verdict;
  };
  const std::vector<Case> cases = {
      {"wrong PIN", Json::object(), false, QStringLiteral("error:Halcy register failed: Wrong PIN")},
      {"register refused without reason", {{"register", {{"response", {{"status", "FAILED"}}}}}}, false,
       QStringLiteral("error:Halcy register failed: unknown server error")},
      {"register refused with a message", {{"register", {{"response", {{"status", "FAILED"}, {"message", "Quota"}}}}}},
       false, QStringLiteral("error:Halcy register failed: Quota")},
      {"signature refused", {{"hello", {{"response", {{"status", "ERROR"}, {"message", "Bad SignaTure"}}}}}}, true,
       QStringLiteral("keyRejected:Halcy hello failed: Bad SignaTure")},
      {"other hello refusal", {{"hello", {{"response", {{"status", "ERROR"}, {"message", "Printer banned"}}}}}}, true,
       QStringLiteral("error:Halcy hello failed: Printer banned")},
      {"hello answered with a status only", {{"hello", {{"response", {{"status", "LOCKED"}}}}}}, true,
       QStringLiteral("error:Halcy hello failed: LOCKED")},
      {"hello answered with nothing", {{"hello", {{"response", Json::object()}}}}, true,
       QStringLiteral("error:Halcy hello failed: unknown")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud->reset();
    cloud->configure({{"account", {{"email", "maker@example.org"}, {"pin", "123456"}}}});
    config->registered = false;
    config->cloudSerial.reset();
    pin = QStringLiteral("123456");
    if (k.registered) {
      build();
      connect();
      ASSERT_TRUE(client->isAuthenticated());
    }
    if (QString::fromUtf8(k.name) == u"wrong PIN") pin = QStringLiteral("000000");
    cloud->configure(k.script);
    calls.clear();
    const auto registersBefore = cloud->eventsFromBridge(QStringLiteral("register")).size();
    const auto hellosBefore = cloud->eventsFromBridge(QStringLiteral("hello")).size();
    build();
    connect();  // a refusal does not fail the connect
    EXPECT_EQ(verdicts(), QStringList{k.verdict});
    EXPECT_FALSE(client->isAuthenticated());
    EXPECT_TRUE(hub->isConnected());
    EXPECT_EQ(config->registered, k.registered);
    if (!k.registered) {
      EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("register")).size(), registersBefore + 1);
      EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).size(), hellosBefore);
    }
    // A refused printer gets no commands.
    cloud->emitEvent(QStringLiteral("pause"), Json::object());
    spin(100ms);
    EXPECT_FALSE(calls.contains(QStringLiteral("command:pause")));
  }
}

// An old serial must not be stored as a registration the cloud refused.
TEST_F(ClientTest, ARefusedRegistrationKeepsTheOldSerialUnregistered) {
  config->registered = false;
  config->cloudSerial = QStringLiteral("BMBU0000-DELETED-1");
  cloud->configure({{"register", {{"response", {{"status", "FAILED"}, {"reason", "Printer limit reached"}}}}}});
  build();
  connect();
  EXPECT_EQ(verdicts(), QStringList{QStringLiteral("error:Halcy register failed: Printer limit reached")});
  EXPECT_FALSE(config->registered);
  EXPECT_TRUE(cloud->eventsFromBridge(QStringLiteral("hello")).empty());
}

TEST_F(ClientTest, ARegistrationWithoutSerialIsRetriedAtTheNextConnect) {
  cloud->configure({{"register", {{"response", {{"status", "SUCCESS"}}}}}});
  build();
  connect();
  EXPECT_TRUE(config->registered);
  EXPECT_FALSE(config->cloudSerial);
  EXPECT_FALSE(client->isAuthenticated());
  EXPECT_TRUE(cloud->eventsFromBridge(QStringLiteral("hello")).empty());
  EXPECT_EQ(verdicts(), QStringList{});

  cloud->configure({{"register", {{"response", nullptr}}}});
  build();
  connect();
  EXPECT_TRUE(client->isAuthenticated());
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("register")).size(), 2u);
}

TEST_F(ClientTest, SilentCloudEndsTheConnectWithTheExchangeTimeouts) {
  cloud->configure({{"register", {{"mode", "silent"}}}});
  build();
  EXPECT_EQ(connectFailure(), QStringLiteral("Halcy register timed out"));
  EXPECT_FALSE(config->registered);

  cloud->configure({{"register", {{"mode", "answer"}}}, {"hello", {{"mode", "silent"}}}});
  calls.clear();
  build();
  EXPECT_EQ(connectFailure(), QStringLiteral("Halcy hello timed out"));
  ASSERT_TRUE(config->registered);
  EXPECT_EQ(verdicts(), (QStringList{"registered:" + config->cloudSerial.value_or(QString()),
                                     QStringLiteral("error:Halcy hello after register failed: Halcy hello timed out")}));

  // Registered now: the next connect only says hello, and times out the same way.
  calls.clear();
  build();
  EXPECT_EQ(connectFailure(), QStringLiteral("Halcy hello timed out"));
  EXPECT_EQ(verdicts(), QStringList{});

  cloud->configure({{"welcome", "silent"}});
  build();
  EXPECT_EQ(connectFailure(), QStringLiteral("Halcy welcome challenge timed out"));
}

TEST_F(ClientTest, ADeletedPrinterRegistersAgainWithANewKeyPair) {
  build();
  connect();
  const QString oldSerial = *config->cloudSerial;
  const QByteArray oldPublic = fileBytes(keys->publicKeyFile());
  const QByteArray oldPrivate = fileBytes(keys->privateKeyFile());
  cloud->markDeleted(oldSerial);

  calls.clear();
  build();
  connect();
  ASSERT_TRUE(waitUntil([&] { return client->isAuthenticated(); }));
  const QString newSerial = config->cloudSerial.value_or(QString());
  EXPECT_NE(newSerial, oldSerial);
  EXPECT_TRUE(config->registered);
  EXPECT_EQ(verdicts(), (QStringList{QStringLiteral("reregistering"), "registered:" + newSerial,
                                     QStringLiteral("link:up")}));
  EXPECT_NE(fileBytes(keys->publicKeyFile()), oldPublic);
  EXPECT_NE(fileBytes(keys->privateKeyFile()), oldPrivate);
  const auto registers = cloud->eventsFromBridge(QStringLiteral("register"));
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(json::qstr(registers[1]["publicKey"]).toUtf8(), fileBytes(keys->publicKeyFile()));
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).back()["serialNumber"], json::str(newSerial));
}

// A registered printer whose key pair lost one file keeps the other file and fails
// with a clear text instead of silently getting a key the cloud will refuse.
TEST_F(ClientTest, AHalfKeyPairOfARegisteredPrinterIsKeptAndReported) {
  build();
  connect();
  const QByteArray publicPem = fileBytes(keys->publicKeyFile());
  QFile::remove(keys->privateKeyFile());
  const auto hellos = cloud->eventsFromBridge(QStringLiteral("hello")).size();

  build();
  EXPECT_EQ(connectFailure(), QStringLiteral("Halcy key pair incomplete: ") + keys->privateKeyFile() +
                                  QStringLiteral(" is missing — use Re-register to create a new key pair"));
  EXPECT_EQ(fileBytes(keys->publicKeyFile()), publicPem);
  EXPECT_EQ(keys->presence(), RsaKeyPairStore::Presence::partial);
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("hello")).size(), hellos);

  // With no pair at all a new one is made; the cloud then refuses its signature.
  QFile::remove(keys->publicKeyFile());
  calls.clear();
  build();
  connect();
  EXPECT_EQ(verdicts(), QStringList{QStringLiteral("keyRejected:Halcy hello failed: Invalid signature")});
}

TEST_F(ClientTest, HelloAnnouncesAMissingCameraAndTheBridgeVersion) {
  camera = false;
  cameraUrl = QString();
  firmware.reset();
  build();
  LogCapture log;
  connect();
  ASSERT_TRUE(client->isAuthenticated());
  const Json hello = cloud->eventsFromBridge(QStringLiteral("hello")).back();
  EXPECT_FALSE(hello.contains("camUrl"));
  EXPECT_EQ(hello["camOff"], true);
  EXPECT_EQ(hello["version"], "1.4.2");
  EXPECT_TRUE(log.contains(client->logLabel() + QStringLiteral(": Halcy hello camOff=true")));
  EXPECT_FALSE(log.contains(QStringLiteral("camUrl=")));
}

TEST_F(ClientTest, DeleteCommandDisconnectsWithoutReachingTheSession) {
  build();
  connect();
  calls.clear();
  cloud->emitEvent(QStringLiteral("delete"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return !hub->hasSocket(); }));
  spin(50ms);
  EXPECT_EQ(calls, (QStringList{QStringLiteral("deleted"), QStringLiteral("link:down")}));
  EXPECT_FALSE(client->isAuthenticated());
}

TEST_F(ClientTest, FreeingTheClientDuringAConnectIsSafe) {
  build();
  connect();  // registered
  cloud->configure({{"hello", {{"mode", "silent"}}}});
  build();
  auto pending = client->connect();
  spin(100ms);
  client.reset();
  // Ends by the hub's time-out, without touching the freed client.
  EXPECT_THROW(runTask(std::move(pending)), BridgeException);
  // The hub still works for whoever owns it.
  cloud->emitEvent(QStringLiteral("pause"), Json::object());
  spin(50ms);
  EXPECT_FALSE(calls.contains(QStringLiteral("command:pause")));
}

TEST_F(ClientTest, UnregisterEndsLocallyWhateverTheCloudDoes) {
  build();
  connect();
  cloud->configure({{"unregister", "silent"}});
  QElapsedTimer clock;
  clock.start();
  runTask(client->unregister());
  EXPECT_GE(clock.elapsed(), 280);  // waited for an answer that never came
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("unregister")).size(), 1u);
  EXPECT_FALSE(hub->hasSocket());
  EXPECT_EQ(keys->presence(), RsaKeyPairStore::Presence::none);
  EXPECT_FALSE(config->registered);

  // Without a serial nothing is sent, but the link and the keys still go.
  calls.clear();
  build();
  keys->ensureKeys();
  runTask(client->unregister());
  EXPECT_EQ(cloud->eventsFromBridge(QStringLiteral("unregister")).size(), 1u);
  EXPECT_EQ(keys->presence(), RsaKeyPairStore::Presence::none);
  EXPECT_EQ(calls, QStringList{QStringLiteral("link:down")});
}
