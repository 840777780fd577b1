#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>

#include "core/json.h"
#include "printers/mqtt_client.h"

// A Bambu printer as its MQTT reports show it, living on a broker as a client: it
// answers push requests with full reports, sends deltas, obeys the commands and runs a
// print from project_file to FINISH.
class BambuPrinterSimulator {
 public:
  struct Options {
    QString brokerHost;
    quint16 port = 8883;
    QString serial;
    QString password;
    std::chrono::milliseconds tick{40};
    int progressStep = 25;          // percent per tick while running
    bool reportsFun = false;        // full reports carry "fun" (then no probe is needed)
    bool developerMode = true;      // false: control commands are refused "verify failed"
    qint64 printErrorOnStart = 0;   // non-zero: project_file fails with this print_error
    bool ignoreProjectFile = false;
    // Set: the printer's SD card (an FTPS peer's folder); project_file prints only a
    // file stored there and fails like the printer for any other.
    QString storageRoot;
    QString firmware = QStringLiteral("01.08.05.00");
    QString model = QStringLiteral("BL-P001");
  };

  struct Request {
    qint64 at;  // ms since the simulator started
    QByteArray payload;
    int qos;
    Json json;
    QString command() const;  // "<module>.<command>"
  };

  explicit BambuPrinterSimulator(Options options);
  ~BambuPrinterSimulator();

  void start();
  void stop();

  QList<Request> requests;
  QList<Request> requestsOf(const QString& command) const;
  // Full state of the "print" section, changed by commands and the print lifecycle.
  Json print;
  // While silent nothing is published, requests are still recorded.
  bool silent = false;
  bool answerPushes = true;
  int reportsSent = 0;

  void publishReport(const Json& report);
  void sendDelta(const Json& fields);
  qint64 elapsed() const { return _clock.elapsed(); }

 private:
  void _onRequest(const MqttMessage& message);
  void _fullReport(const QString& sequenceId);
  void _answer(const Json& request, bool success, const QString& reason = {});
  void _tick();

  Options _options;
  std::unique_ptr<MqttClient> _client;
  QTimer _lifecycle;
  QElapsedTimer _clock;
  int _reportSequence = 0;
};
