#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "core/json.h"
#include "support/peer_process.h"

// The Node cloud double (tests/peers/cloud) on 127.0.0.1, steered through its HTTP
// control endpoints. Started by the constructor, stopped by the destructor.
class CloudDouble {
 public:
  struct Options {
    int pingIntervalMs = 25000;  // socket.io server defaults
    int pingTimeoutMs = 20000;
    quint16 port = 0;            // 0: an ephemeral port
    QString tlsCertFile;         // with tlsKeyFile: serve https/wss
    QString tlsKeyFile;
  };

  CloudDouble();
  explicit CloudDouble(Options options);
  ~CloudDouble();

  quint16 port() const { return _port; }
  // Origin to hand to the bridge: http://127.0.0.1:<port> (https with TLS).
  QString url() const;

  // Deep-merges `patch` into the double's script (see cloud.js defaultConfig).
  void configure(const Json& patch);
  void reset();

  // Frames the bridge sent, in order, as Engine.IO text ("40", "3", "42[...]").
  QStringList framesFromBridge(int connection = 0);
  // Frames the double sent.
  QStringList framesToBridge(int connection = 0);
  // Payloads of the events the bridge emitted under `event`, in order.
  std::vector<Json> eventsFromBridge(const QString& event);
  // Names of every event the bridge emitted, in order.
  QStringList eventNamesFromBridge();
  // Every event the bridge emitted, in order, with the double's receive time (ms).
  struct SentEvent {
    QString name;
    Json payload;
    qint64 at = 0;
    int connection = 0;
  };
  std::vector<SentEvent> sentEvents();
  int connectionCount();  // sockets in the root namespace now

  Json printers();
  void addPrinter(const Json& printer);
  void markDeleted(const QString& serial);

  void disconnectAll();   // server-side namespace disconnect ("41")
  void closeTransport();  // the server closes the WebSocket
  void emitEvent(const QString& event, const Json& payload);
  void emitEventWithoutPayload(const QString& event);
  void sendRaw(const QString& frame);
  void sendGarbage();  // bytes that break the WebSocket framing

  void freeze() { _process.freeze(); }
  void thaw() { _process.thaw(); }
  PeerProcess& process() { return _process; }

 private:
  Json _request(const QByteArray& method, const QString& path, const Json& body = Json::object());
  Json _frames();

  Options _options;
  PeerProcess _process;
  quint16 _port = 0;
};

// A self-signed certificate for 127.0.0.1 in a private temporary folder, made with
// the openssl tool (for the certificate-check tests).
struct SelfSignedCertificate {
  SelfSignedCertificate();
  QString certFile;
  QString keyFile;

 private:
  std::shared_ptr<class QTemporaryDir> _dir;
};
