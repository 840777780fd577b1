#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

#include "support/peer_process.h"

// A self-signed certificate and key made with openssl in a private folder.
struct TestCertificate {
  QString certPath;
  QString keyPath;
  QSslConfiguration serverConfiguration() const;
};
TestCertificate makeTestCertificate(const QString& folder, const QString& commonName = QStringLiteral("printer"));

// A real mosquitto broker on its own loopback address, with a TLS listener using a
// certificate made at start and a password file holding one user.
class MosquittoBroker {
 public:
  struct Options {
    QString address = QStringLiteral("127.0.1.1");
    quint16 port = 8883;
    bool tls = true;
    QString user = QStringLiteral("bblp");
    QString password = QStringLiteral("12345678");
  };

  explicit MosquittoBroker(Options options);
  ~MosquittoBroker();

  // Runs the broker through this command, e.g. `ip netns exec <name>` for another
  // network namespace. Set before start.
  void setLauncher(QStringList launcher) { _launcher = std::move(launcher); }
  void start();
  void stop();
  void freeze();
  void thaw();
  QString output() const;
  const Options& options() const { return _options; }

 private:
  Options _options;
  QStringList _launcher;
  QTemporaryDir _dir;
  std::unique_ptr<PeerProcess> _process;
};

// One packet as the fake broker saw it: the first byte and the rest after the length.
struct MqttPacket {
  quint8 header = 0;
  QByteArray body;
  int type() const { return header >> 4; }
};

// A scripted MQTT broker for what mosquitto will not do: a chosen CONNACK return code,
// no CONNACK at all, unanswered pings, a session dropped after SUBSCRIBE. It also
// records every packet it receives and lets a test publish to its clients.
class FakeMqttBroker {
 public:
  struct Script {
    std::optional<int> connackCode = 0;  // none: never answer CONNACK
    bool answerPings = true;
    bool dropAfterSubscribe = false;
    bool answerSubscribe = true;
  };

  // `tlsConfiguration` set: TLS listener; otherwise plain TCP.
  FakeMqttBroker(QString address, quint16 port, std::optional<QSslConfiguration> tls = std::nullopt);
  ~FakeMqttBroker();

  Script script;
  // Called when a TCP connection comes in (before any TLS handshake).
  std::function<void()> onConnection;
  // Called for each packet after the scripted answer (if any) was sent.
  std::function<void(QTcpSocket*, const MqttPacket&)> onPacket;

  QList<MqttPacket> packets() const { return _packets; }
  int count(int type) const;
  int connections() const { return _connections; }
  // Sends PUBLISH (QoS 0 or 1) to every connected client.
  void publish(const QString& topic, const QByteArray& payload, int qos = 0);
  void sendRaw(const QByteArray& bytes);
  void dropClients();
  int clientCount() const;

  static QByteArray encode(quint8 header, const QByteArray& body);

 private:
  void _accept(QTcpSocket* socket);
  void _read(QTcpSocket* socket);

  std::unique_ptr<QTcpServer> _server;
  QList<QPointer<QTcpSocket>> _clients;
  QHash<QTcpSocket*, QByteArray> _buffers;
  QList<MqttPacket> _packets;
  int _connections = 0;
};
