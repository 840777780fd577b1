#pragma once

// Test peers of a Centauri Carbon 2 on one loopback address, on the printer's own
// ports: the printer as an MQTT client on a mosquitto broker (port 1883, user "elegoo",
// the access code as password); its HTTP upload endpoint (PUT /upload, port 80) is in
// elegoo_cc2_upload_peer.h.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"
#include "printers/mqtt_client.h"
#include "support/elegoo_cc2_upload_peer.h"
#include "support/mqtt_peers.h"

// The printer's side of the MQTT API: registration, request replies, status pushes and
// a print that runs from start to "complete" in ticks.
class FakeCc2Printer {
 public:
  struct Options {
    QString address;  // the broker's address (the printer's own)
    QString serial = QStringLiteral("CC2SN0000000001");
    QString accessCode = QStringLiteral("cc2code1");
    // What the registration reply's "error" says; none: never answer.
    std::optional<QString> registrationAnswer = QStringLiteral("ok");
    QString model = QStringLiteral("Centauri Carbon 2");
    QString firmware = QStringLiteral("01.03.02.25");
    std::chrono::milliseconds tick{40};
    int progressStep = 25;  // percent per tick while printing
    // Set: the upload peer's folder; a start names a file that must be there.
    QString storageRoot;
    int startErrorCode = 0;
    bool answerStart = true;
    // Set: the filament box reading (the reply's "canvas_info").
    Json canvasInfo = Json::object();
  };

  struct Request {
    QString topic;
    Json json;
    int method() const { return json.value("method", 0); }
  };

  explicit FakeCc2Printer(Options options);
  ~FakeCc2Printer();

  void start();
  void stop();

  // The printer's full status tree; pushes change it.
  Json status;
  QList<Request> requests;
  QList<Request> requestsOf(int method) const;
  QList<Json> registrations;
  bool answerRequests = true;

  // Merges `delta` into the status tree (one level) and pushes it on the status topic.
  void push(const Json& delta);
  // The operator stops the job on the printer's screen.
  void stopAtPrinter();
  Options& options() { return _options; }

 private:
  void _onMessage(const MqttMessage& message);
  void _reply(const QString& clientId, const Json& request, Json result);
  void _tick();
  QString _topic(const QString& tail) const;

  Options _options;
  std::unique_ptr<MqttClient> _client;
  QTimer _lifecycle;
  int _pushId = 0;
  int _stopStep = 0;
};

// A mosquitto broker and the fake printer on it, on the printer's address and port.
struct Cc2PrinterPeers {
  explicit Cc2PrinterPeers(FakeCc2Printer::Options options);
  void start();
  MosquittoBroker broker;
  FakeCc2Printer printer;
};
