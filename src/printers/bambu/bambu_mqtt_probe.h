#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/mqtt_client.h"

// Durations of the LAN probe.
struct BambuMqttProbeTimings {
  // The probe ends without a result when no report named a serial by then.
  std::chrono::milliseconds limit{15000};
  // Once a report named the serial but no model: how long to wait for the answer to
  // the version request, which names it (within the limit above).
  std::chrono::milliseconds modelGrace{3000};
  MqttClient::Timings mqtt;
};

// Identification of Bambu printers on the LAN.
class BambuMqttProbe {
 public:
  using Timings = BambuMqttProbeTimings;

  // True when the text has the shape of the serial a Bambu printer shows under
  // Settings → WLAN → LAN, as opposed to a cloud id (BMBU…) or another brand's serial.
  static bool looksLikeBambuLanSerial(const QString& text);

  // Logs in to the printer at `ip` with `accessCode` and reads its serial and model from
  // its reports. None for every failure; never fails.
  static QCoro::Task<std::optional<DiscoveredDevice>> probe(QString ip, QString accessCode, Timings timings = {});

  // What one received message tells the probe: the serial in its topic, and the
  // printer's serial (from the report, else the topic) and model.
  struct ReportFacts {
    std::optional<QString> topicSerial;
    std::optional<QString> serial;
    std::optional<QString> model;
  };
  static ReportFacts readReport(const QString& topic, const QByteArray& payload);
};

// Durations of the connection test.
struct BambuConnectionTestTimings {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds firstReportLimit{10000};
  std::chrono::milliseconds developerModeLimit{12000};
  // Pause after the test's client was disconnected, so that the printer has let go of
  // it before the real link logs in.
  std::chrono::milliseconds settle{800};
  BambuMqttTimings mqtt;
};

// Checks, before a printer is added or its access code changed, that address, LAN
// serial and access code work together.
class BambuConnectionTest {
 public:
  using Timings = BambuConnectionTestTimings;

  // None when the printer answered as expected, else a text for the user. Never fails.
  static QCoro::Task<std::optional<QString>> verifyFailureReason(QString accessCode, QString ip, QString lanSerial,
                                                                 bool checkDeveloperMode = true, Timings timings = {});

  // The text for an access code that cannot be given to the printer.
  static QString unusableAccessCodeText();

 private:
  static QCoro::Task<std::optional<QString>> _developerModeFailure(BambuMqttClient& client, Timings timings);
};
