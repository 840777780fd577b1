#include <gtest/gtest.h>

#include <QTimer>

#include "bambu_printer_fixture.h"
#include "printers/bambu/bambu_mqtt_probe.h"

using namespace bambu_fixture;

namespace {

BambuConnectionTest::Timings quickTest() {
  BambuConnectionTest::Timings timings;
  timings.firstReportLimit = 2s;
  timings.developerModeLimit = 3s;
  timings.settle = 50ms;
  return timings;
}

std::optional<QString> verify(const QString& code, const QString& address, const QString& lanSerial,
                              bool checkDeveloperMode = true) {
  return runTask(BambuConnectionTest::verifyFailureReason(code, address, lanSerial, checkDeveloperMode, quickTest()),
                 30s);
}

// Real printers report on their own every second or so; the simulator only answers.
struct PeriodicReports {
  explicit PeriodicReports(BambuPrinterSimulator& printer) {
    QObject::connect(&timer, &QTimer::timeout, [&printer] { printer.sendDelta(Json{{"wifi_signal", "-42dBm"}}); });
    timer.start(100);
  }
  QTimer timer;
};

class BambuConnectionTestTest : public BrokerSuite {};

}  // namespace

TEST_F(BambuConnectionTestTest, AnswersForEveryOutcome) {
  BambuPrinterSimulator printer(simulatorOptions());
  printer.start();

  LogCapture log;
  EXPECT_EQ(verify(accessCode, printerAddress, QStringLiteral("  ") + serial + QStringLiteral(" ")), std::nullopt);
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Bambu MQTT test OK for 01P00C424242424 at 127.0.4.40 "
                                          "(nozzle=24.5° bed=22.0°)")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Testing Bambu MQTT 127.0.4.40 serial=01P00C424242424")));

  EXPECT_EQ(verify(QStringLiteral("87654321"), printerAddress, QStringLiteral("03W00A2C7701945")),
            QStringLiteral("The printer at 127.0.4.40 (serial ending 1945) rejected this access code. Each printer "
                           "has its own code — read it on the printer whose serial ends in those digits (Settings → "
                           "Network / WLAN). It also changes whenever Developer Mode or LAN Only Mode is toggled."));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] Bambu MQTT test: 127.0.4.40 rejected the access code for "
                                          "03W00A2C7701945")));

  // Logged in, but this serial's printer is not the one on the broker.
  EXPECT_EQ(verify(accessCode, printerAddress, QStringLiteral("01P00A999999999")),
            QStringLiteral("Connected to the printer but got no status for serial 01P00A999999999. That usually "
                           "means the serial belongs to a different machine — copy it from Settings → WLAN → LAN on "
                           "*this* printer (not the Halcy Cloud BMBU… id)."));

  const std::optional<QString> nobody = verify(accessCode, nobodyAddress, serial);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->startsWith(QStringLiteral("Could not connect to the Bambu printer (")));
  EXPECT_TRUE(nobody->endsWith(QStringLiteral("). Verify IP, LAN serial, and access code.")));
  EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Bambu MQTT test failed: ")));
  EXPECT_FALSE(log.contains(QStringLiteral("87654321")));
  EXPECT_FALSE(log.contains(accessCode));
}

TEST_F(BambuConnectionTestTest, PrinterThatDropsTheSessionAfterSubscribing) {
  QTemporaryDir dir;
  const TestCertificate certificate = makeTestCertificate(dir.path());
  FakeMqttBroker broker(scriptedAddress, 8883, certificate.serverConfiguration());
  broker.script.dropAfterSubscribe = true;
  EXPECT_EQ(verify(accessCode, scriptedAddress, serial),
            QStringLiteral("The printer at 127.0.4.42 accepted the access code but closed the connection right away. "
                           "That usually means serial 01P00C424242424 doesn’t match this printer — copy it from "
                           "Settings → WLAN → LAN on *this* printer (not the Halcy Cloud BMBU… id). If it matches, "
                           "close Bambu Studio, Orca, or Handy on other computers and try again."));
}

TEST_F(BambuConnectionTestTest, DeveloperModeAndInputsChecked) {
  BambuPrinterSimulator printer(simulatorOptions({}, /*developerMode=*/false));
  printer.start();
  EXPECT_EQ(verify(accessCode, printerAddress, serial),
            QStringLiteral("The printer is reachable, but Developer Mode is off, so it will refuse print commands. On "
                           "the printer: Settings → Network → turn on LAN Only Mode, then Developer Mode, and restart "
                           "it. Turning Developer Mode on changes the access code — enter the new one here."));
  // An access-code change does not ask about Developer Mode.
  EXPECT_EQ(verify(accessCode, printerAddress, serial, /*checkDeveloperMode=*/false), std::nullopt);

  LogCapture log;
  EXPECT_EQ(verify(accessCode, printerAddress, QStringLiteral("ABC")),
            QStringLiteral("“ABC” is not a Bambu LAN serial. Use the serial from the printer screen (Settings → WLAN "
                           "→ LAN), not the Halcy Cloud id (e.g. BMBU…)."));
  EXPECT_EQ(verify(QStringLiteral("1234\n5678"), printerAddress, serial), BambuConnectionTest::unusableAccessCodeText());
  // Neither reached the printer.
  EXPECT_FALSE(log.contains(QStringLiteral("Testing Bambu MQTT")));

  const BambuConnectionTest::Timings defaults;
  EXPECT_EQ(defaults.poll, 200ms);
  EXPECT_EQ(defaults.firstReportLimit, 10s);
  EXPECT_EQ(defaults.developerModeLimit, 12s);
  EXPECT_EQ(defaults.settle, 800ms);
}

TEST_F(BambuConnectionTestTest, ProbeReadsSerialAndModel) {
  BambuPrinterSimulator printer(simulatorOptions());
  printer.start();
  BambuMqttProbe::Timings timings;
  timings.limit = 3s;

  {
    PeriodicReports reports(printer);
    const auto found = runTask(BambuMqttProbe::probe(printerAddress, accessCode, timings), 20s);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->brand, PrinterType::bambu);
    EXPECT_EQ(found->serial, serial);
    EXPECT_EQ(found->name, serial);
    EXPECT_EQ(found->ip, printerAddress);
    // A first report without "info" names no model; the answer to the version
    // request that follows does.
    EXPECT_EQ(found->model, QStringLiteral("BL-P001"));
    // It asked for the full report once.
    ASSERT_TRUE(waitUntil([&] { return !printer.requestsOf(QStringLiteral("info.get_version")).isEmpty(); }));
    EXPECT_EQ(printer.requestsOf(QStringLiteral("pushing.pushall")).size(), 1);
  }
  {
    // Without the grace the first report decides: serial, no model.
    PeriodicReports reports(printer);
    BambuMqttProbe::Timings hasty = timings;
    hasty.modelGrace = 0ms;
    const auto found = runTask(BambuMqttProbe::probe(printerAddress, accessCode, hasty), 20s);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->serial, serial);
    EXPECT_EQ(found->model, std::nullopt);
  }

  // A version report names the model.
  QTimer versions;
  QObject::connect(&versions, &QTimer::timeout, [&printer] {
    printer.publishReport(Json::parse(R"({"info": {"command": "get_version", "machine_type": "BL-P001"}})"));
  });
  versions.start(100);
  const auto withModel = runTask(BambuMqttProbe::probe(printerAddress, accessCode, timings), 20s);
  ASSERT_TRUE(withModel.has_value());
  EXPECT_EQ(withModel->model, QStringLiteral("BL-P001"));
  versions.stop();

  LogCapture log;
  EXPECT_EQ(runTask(BambuMqttProbe::probe(printerAddress, QStringLiteral("wrong"), timings), 20s), std::nullopt);
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Bambu MQTT probe: connect failed for 127.0.4.40 (notAuthorized)")));
  // Nobody reports: none when the time is up.
  EXPECT_EQ(runTask(BambuMqttProbe::probe(printerAddress, accessCode, timings), 20s), std::nullopt);
  EXPECT_EQ(runTask(BambuMqttProbe::probe(nobodyAddress, accessCode, timings), 20s), std::nullopt);
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] Bambu MQTT probe failed for 127.0.4.43: ")));
  EXPECT_EQ(BambuMqttProbe::Timings{}.limit, 15s);
  EXPECT_EQ(BambuMqttProbe::Timings{}.modelGrace, 3s);

  // Another printer whose report is no valid UTF-8 (a Latin-1 "é") is still read.
  MqttClient::Options other;
  other.host = printerAddress;
  other.port = 8883;
  other.clientId = QStringLiteral("printer-latin1");
  other.userName = QStringLiteral("bblp");
  other.password = accessCode;
  other.useTls = true;
  other.certificateDecision = [](const QSslCertificate&, const QList<QSslError>&) { return true; };
  MqttClient latin1(other);
  runTask(latin1.connect());
  QTimer latin1Reports;
  QObject::connect(&latin1Reports, &QTimer::timeout, [&latin1] {
    latin1.publish(QStringLiteral("device/01P00A000000001/report"),
                   QByteArray("{\"info\": {\"command\": \"get_version\", \"machine_type\": \"C11\", "
                              "\"name\": \"Caf\xE9\"}}"));
  });
  latin1Reports.start(100);
  const auto fromLatin1 = runTask(BambuMqttProbe::probe(printerAddress, accessCode, timings), 20s);
  latin1Reports.stop();
  runTask(latin1.disconnect());
  ASSERT_TRUE(fromLatin1.has_value());
  EXPECT_EQ(fromLatin1->serial, QStringLiteral("01P00A000000001"));
  EXPECT_EQ(fromLatin1->model, QStringLiteral("C11"));
}
