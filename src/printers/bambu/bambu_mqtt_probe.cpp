#include "printers/bambu/bambu_mqtt_probe.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "core/async.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_mqtt_log.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/printer_errors.h"

bool BambuMqttProbe::looksLikeBambuLanSerial(const QString& text) {
  const QString serial = text.trimmed();
  if (serial.size() < 12 || serial.size() > 20) return false;
  const QString upper = serial.toUpper();
  static const QStringList foreignPrefixes = {QStringLiteral("BMBU"), QStringLiteral("VTX"),
                                              QStringLiteral("PRSA"), QStringLiteral("HX")};
  for (const QString& prefix : foreignPrefixes) {
    if (upper.startsWith(prefix)) return false;
  }
  // ASCII letters and digits only (QChar::isLetterOrNumber would let é through).
  for (QChar c : serial) {
    const char16_t u = c.unicode();
    const bool alnum = (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    if (!alnum) return false;
  }
  return true;
}

namespace {

// The first of `keys` in `object` whose text has the LAN-serial shape.
std::optional<QString> serialIn(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const QString value = json::text(object, key);
    if (BambuMqttProbe::looksLikeBambuLanSerial(value)) return value;
  }
  return std::nullopt;
}

std::optional<QString> nonEmptyText(const Json& object, const char* key) {
  const QString value = json::text(object, key);
  if (value.isEmpty()) return std::nullopt;
  return value;
}

// The probe's state, shared by the message handler and the waiting coroutine.
struct ProbeRun {
  async_detail::Completion done;
  bool requested = false;
  std::optional<DiscoveredDevice> result;
  std::chrono::milliseconds modelGrace{0};
};

void requestFullReport(MqttClient& session, ProbeRun& run, const QString& serial) {
  if (run.requested) return;
  run.requested = true;
  if (!session.isConnected()) return;
  const QString topic = QStringLiteral("device/") + serial + QStringLiteral("/request");
  const Json pushAll = Json{{"pushing", Json{{"sequence_id", "0"}, {"command", "pushall"}}}};
  const Json version = Json{{"info", Json{{"sequence_id", "1"}, {"command", "get_version"}}}};
  session.publish(topic, json::bytes(pushAll), 1);
  session.publish(topic, json::bytes(version), 1);
}

void handleProbeMessage(MqttClient& session, ProbeRun& run, const QString& ip, const MqttMessage& message) {
  if (run.done.done) return;
  const BambuMqttProbe::ReportFacts facts = BambuMqttProbe::readReport(message.topic, message.payload);
  if (facts.topicSerial) requestFullReport(session, run, *facts.topicSerial);
  if (!facts.serial) return;
  requestFullReport(session, run, *facts.serial);

  if (run.result) {
    // Waiting for the model: the answer to the version request names it.
    if (!facts.model || *facts.serial != run.result->serial) return;
    run.result->model = facts.model;
    run.done.finish();
    return;
  }
  DiscoveredDevice device;
  device.brand = PrinterType::bambu;
  device.serial = *facts.serial;
  device.name = *facts.serial;
  device.ip = ip;
  device.model = facts.model;
  run.result = device;
  if (device.model || run.modelGrace.count() <= 0) {
    run.done.finish();
    return;
  }
  // A status report names no model; the version answer follows within moments, and
  // with it the user confirms the model the printer itself reports.
  QTimer::singleShot(run.modelGrace, Qt::PreciseTimer, &run.done, [state = &run] { state->done.finish(); });
}

}  // namespace

BambuMqttProbe::ReportFacts BambuMqttProbe::readReport(const QString& topic, const QByteArray& payload) {
  static const QRegularExpression reportTopic(QStringLiteral("^device/([^/]+)/report$"));
  ReportFacts facts;
  const auto match = reportTopic.match(topic);
  if (match.hasMatch() && looksLikeBambuLanSerial(match.captured(1))) facts.topicSerial = match.captured(1);
  const std::optional<Json> report = bambuParseReport(payload);
  if (!report || !report->is_object()) return facts;
  const Json info = report->contains("info") ? (*report)["info"] : Json();
  facts.serial = serialIn(*report, {"serial", "dev_id", "device_id"});
  if (!facts.serial) facts.serial = serialIn(info, {"serial", "dev_id", "device_id"});
  if (!facts.serial) facts.serial = facts.topicSerial;
  if (!facts.serial) return facts;
  for (const char* key : {"machine_type", "model", "project_name"}) {
    if (!facts.model) facts.model = nonEmptyText(info, key);
  }
  if (!facts.model) facts.model = nonEmptyText(*report, "machine_type");
  return facts;
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuMqttProbe::probe(QString ip, QString accessCode, Timings timings) {
  MqttClient::Options options;
  options.host = ip;
  options.port = BambuMqttClient::port;
  options.clientId = QStringLiteral("ventrix_probe_") + QString::number(QDateTime::currentMSecsSinceEpoch());
  options.userName = BambuMqttClient::userName;
  options.password = accessCode;
  options.cleanSession = true;
  options.timings = timings.mqtt;
  // Freed later: this coroutine may resume inside the session's own signals.
  std::unique_ptr<MqttClient, void (*)(MqttClient*)> session(new MqttClient(options), [](MqttClient* s) {
    s->disconnect();
    s->deleteLater();
  });
  BambuMqttLogger logger;
  wireBambuMqttCallbacks(*session, logger);

  auto run = std::make_shared<ProbeRun>();
  run->modelGrace = timings.modelGrace;
  QMetaObject::Connection listener;
  try {
    std::exception_ptr connectFailure;
    try {
      co_await session->connect();
    } catch (const MqttConnectRefused&) {
      connectFailure = std::current_exception();
    }
    if (connectFailure || !session->isConnected()) {
      appLog().debug(QStringLiteral("Bambu MQTT probe: connect failed for %1 (%2)")
                         .arg(ip, mqttReturnCodeName(session->connectReturnCode())));
    } else {
      MqttClient* raw = session.get();
      ProbeRun* state = run.get();
      listener = QObject::connect(raw, &MqttClient::messageReceived, &run->done,
                                  [raw, state, ip](const MqttMessage& message) {
                                    handleProbeMessage(*raw, *state, ip, message);
                                  });
      session->subscribe(QStringLiteral("device/+/report"), 1);
      co_await async_detail::waitFor(run, &run->done, timings.limit);
    }
  } catch (...) {
    appLog().debug(QStringLiteral("Bambu MQTT probe failed for %1: %2").arg(ip, describeException(std::current_exception())));
  }
  QObject::disconnect(listener);
  try {
    co_await session->disconnect();
  } catch (...) {
    // The probe has its answer; a failing goodbye changes nothing.
  }
  co_return run->result;
}

// ---------------------------------------------------------------- connection test

QString BambuConnectionTest::unusableAccessCodeText() {
  return QStringLiteral("The access code contains control characters. Type it exactly as the printer shows it "
                        "(Settings → Network / WLAN).");
}

QCoro::Task<std::optional<QString>> BambuConnectionTest::verifyFailureReason(QString accessCode, QString ip,
                                                                           QString lanSerial, bool checkDeveloperMode,
                                                                           Timings timings) {
  const QString serial = lanSerial.trimmed();
  if (!BambuMqttProbe::looksLikeBambuLanSerial(serial)) {
    co_return QStringLiteral("“") + serial +
        QStringLiteral("” is not a Bambu LAN serial. Use the serial from the printer screen (Settings → WLAN → "
                       "LAN), not the Halcy Cloud id (e.g. BMBU…).");
  }
  // Refused where it is entered: such a code would end an FTP command or a
  // configuration line early when the bridge hands it on.
  if (!BambuFtpClient::isUsableAccessCode(accessCode)) co_return unusableAccessCodeText();

  std::unique_ptr<BambuMqttClient, void (*)(BambuMqttClient*)> client(
      new BambuMqttClient(ip, serial, accessCode, std::nullopt, {}, timings.mqtt),
      [](BambuMqttClient* c) { c->deleteLater(); });
  appLog().debug(QStringLiteral("Testing Bambu MQTT %1 serial=%2").arg(ip, serial));

  std::optional<QString> result;
  try {
    co_await client->connect();
    if (!client->isConnected()) {
      appLog().warn(QStringLiteral("Bambu MQTT test failed — printer at %1 accepted the login but dropped the session "
                                   "after subscribing for serial %2")
                        .arg(ip, serial));
      result = QStringLiteral("The printer at %1 accepted the access code but closed the connection right away. "
                              "That usually means serial %2 doesn’t match this printer — copy it from Settings → "
                              "WLAN → LAN on *this* printer (not the Halcy Cloud BMBU… id). If it matches, close "
                              "Bambu Studio, Orca, or Handy on other computers and try again.")
                   .arg(ip, serial);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + timings.firstReportLimit;
      while (client->messageCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        co_await sleepFor(timings.poll);
      }
      if (client->messageCount() == 0) {
        appLog().warn(QStringLiteral("Bambu MQTT connected to %1 but received no report messages for serial %2.")
                          .arg(ip, serial));
        result = QStringLiteral("Connected to the printer but got no status for serial %1. That usually means the "
                                "serial belongs to a different machine — copy it from Settings → WLAN → LAN on "
                                "*this* printer (not the Halcy Cloud BMBU… id).")
                     .arg(serial);
      } else {
        const std::optional<BambuPrinterSnapshot>& snapshot = client->lastSnapshot();
        appLog().info(QStringLiteral("Bambu MQTT test OK for %1 at %2 (nozzle=%3° bed=%4°)")
                          .arg(serial, ip, logfmt::optional(snapshot ? snapshot->nozzleTemp : std::nullopt),
                               logfmt::optional(snapshot ? snapshot->bedTemp : std::nullopt)));
        if (checkDeveloperMode) result = co_await _developerModeFailure(*client, timings);
      }
    }
  } catch (const BambuAccessCodeRejected&) {
    appLog().warn(QStringLiteral("Bambu MQTT test: %1 rejected the access code for %2").arg(ip, serial));
    result = QStringLiteral("The printer at %1 (serial ending %2) rejected this access code. Each printer has its "
                            "own code — read it on the printer whose serial ends in those digits (Settings → "
                            "Network / WLAN). It also changes whenever Developer Mode or LAN Only Mode is toggled.")
                 .arg(ip, serial.right(4));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog().error(QStringLiteral("Bambu MQTT test failed: ") + describeException(error));
    appLog().debug(QStringLiteral("Bambu MQTT test stack: ") + stackOf(error));
    result = QStringLiteral("Could not connect to the Bambu printer (%1). Verify IP, LAN serial, and access code.")
                 .arg(describeException(error));
  }
  try {
    co_await client->disconnect();
  } catch (...) {
    // The result stands whatever the goodbye does.
  }
  co_await sleepFor(timings.settle);
  co_return result;
}

QCoro::Task<std::optional<QString>> BambuConnectionTest::_developerModeFailure(BambuMqttClient& client,
                                                                              Timings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.developerModeLimit;
  while (!client.devMode().developerMode && std::chrono::steady_clock::now() < deadline) {
    co_await sleepFor(timings.poll);
  }
  if (client.devMode().developerMode == false) {
    co_return QStringLiteral("The printer is reachable, but Developer Mode is off, so it will refuse print commands. "
                             "On the printer: Settings → Network → turn on LAN Only Mode, then Developer Mode, and "
                             "restart it. Turning Developer Mode on changes the access code — enter the new one here.");
  }
  co_return std::nullopt;
}
