#include "support/mqtt_peers.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <unistd.h>

#include "core/errors.h"

namespace {

void runTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    throw BridgeException(QStringLiteral("%1 failed: %2").arg(program, QString::fromUtf8(process.readAll())));
  }
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw BridgeException(QStringLiteral("cannot read ") + path);
  return file.readAll();
}

void appendLength(QByteArray& out, qsizetype length) {
  do {
    quint8 digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.append(static_cast<char>(digit));
  } while (length > 0);
}

}  // namespace

QSslConfiguration TestCertificate::serverConfiguration() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(readFile(certPath), QSsl::Pem));
  config.setPrivateKey(QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  return config;
}

TestCertificate makeTestCertificate(const QString& folder, const QString& commonName) {
  TestCertificate cert{folder + QStringLiteral("/cert.pem"), folder + QStringLiteral("/key.pem")};
  runTool(QStringLiteral("openssl"),
          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
           QStringLiteral("-keyout"), cert.keyPath, QStringLiteral("-out"), cert.certPath, QStringLiteral("-days"),
           QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
  return cert;
}

MosquittoBroker::MosquittoBroker(Options options) : _options(std::move(options)) {}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::start() {
  if (!_dir.isValid()) throw BridgeException(QStringLiteral("no temporary folder for mosquitto"));
  const QString folder = _dir.path();
  const QString passwords = folder + QStringLiteral("/passwd");
  runTool(QStringLiteral("mosquitto_passwd"),
          {QStringLiteral("-b"), QStringLiteral("-c"), passwords, _options.user, _options.password});
  QString config;
  config += QStringLiteral("listener %1 %2\n").arg(_options.port).arg(_options.address);
  if (_options.tls) {
    const TestCertificate cert = makeTestCertificate(folder);
    config += QStringLiteral("certfile %1\nkeyfile %2\n").arg(cert.certPath, cert.keyPath);
  }
  config += QStringLiteral("password_file %1\nallow_anonymous false\npersistence false\n").arg(passwords);
  config += QStringLiteral("log_dest stderr\nlog_type all\n");
  // As root mosquitto drops to the "mosquitto" user and could not read the 0600 key.
  if (::geteuid() == 0) config += QStringLiteral("user root\n");
  const QString configPath = folder + QStringLiteral("/mosquitto.conf");
  QFile file(configPath);
  if (!file.open(QIODevice::WriteOnly)) throw BridgeException(QStringLiteral("cannot write mosquitto.conf"));
  file.write(config.toUtf8());
  file.close();

  PeerProcess::Options peer;
  peer.program = QStringLiteral("mosquitto");
  peer.arguments = {QStringLiteral("-c"), configPath};
  if (!_launcher.isEmpty()) {
    peer.arguments.prepend(peer.program);
    peer.arguments = _launcher.mid(1) + peer.arguments;
    peer.program = _launcher.first();
  }
  // The listen line comes before the bind, so wait for the port as well.
  peer.readyPattern = QStringLiteral("Opening ipv4 listen socket on port %1").arg(_options.port);
  peer.readyHost = _options.address;
  peer.readyPort = _options.port;
  peer.readyTimeout = std::chrono::milliseconds(15000);
  _process = std::make_unique<PeerProcess>(peer);
  _process->start();
}

void MosquittoBroker::stop() {
  if (_process) _process->stop();
}

void MosquittoBroker::freeze() {
  if (_process) _process->freeze();
}

void MosquittoBroker::thaw() {
  if (_process) _process->thaw();
}

QString MosquittoBroker::output() const { return _process ? _process->output() : QString(); }

FakeMqttBroker::FakeMqttBroker(QString address, quint16 port, std::optional<QSslConfiguration> tls) {
  if (tls) {
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(*tls);
    QObject::connect(server.get(), &QSslServer::startedEncryptionHandshake, server.get(), [this] {
      if (onConnection) onConnection();
    });
    _server = std::move(server);
  } else {
    _server = std::make_unique<QTcpServer>();
    QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, _server.get(), [this] {
      if (onConnection) onConnection();
    });
  }
  // A TLS server announces a connection only after the handshake.
  QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, _server.get(), [this] {
    while (QTcpSocket* socket = _server->nextPendingConnection()) _accept(socket);
  });
  if (!_server->listen(QHostAddress(address), port)) {
    throw BridgeException(QStringLiteral("fake broker cannot listen on %1:%2: %3")
                              .arg(address)
                              .arg(port)
                              .arg(_server->errorString()));
  }
}

FakeMqttBroker::~FakeMqttBroker() {
  for (const auto& client : _clients) {
    if (client) {
      QObject::disconnect(client, nullptr, nullptr, nullptr);
      client->abort();
      delete client.data();
    }
  }
  _server->close();
}

int FakeMqttBroker::count(int type) const {
  int n = 0;
  for (const auto& p : _packets) n += p.type() == type ? 1 : 0;
  return n;
}

int FakeMqttBroker::clientCount() const {
  int n = 0;
  for (const auto& client : _clients) n += client && client->state() == QAbstractSocket::ConnectedState ? 1 : 0;
  return n;
}

QByteArray FakeMqttBroker::encode(quint8 header, const QByteArray& body) {
  QByteArray out;
  out.append(static_cast<char>(header));
  appendLength(out, body.size());
  out.append(body);
  return out;
}

void FakeMqttBroker::publish(const QString& topic, const QByteArray& payload, int qos) {
  static quint16 nextId = 0;
  QByteArray body;
  const QByteArray t = topic.toUtf8();
  body.append(static_cast<char>(t.size() >> 8));
  body.append(static_cast<char>(t.size() & 0xFF));
  body.append(t);
  if (qos > 0) {
    ++nextId;
    body.append(static_cast<char>(nextId >> 8));
    body.append(static_cast<char>(nextId & 0xFF));
  }
  body.append(payload);
  sendRaw(encode(0x30 | (qos << 1), body));
}

void FakeMqttBroker::sendRaw(const QByteArray& bytes) {
  for (const auto& client : _clients) {
    if (client && client->state() == QAbstractSocket::ConnectedState) client->write(bytes);
  }
}

void FakeMqttBroker::dropClients() {
  for (const auto& client : _clients) {
    if (client) client->disconnectFromHost();
  }
}

void FakeMqttBroker::_accept(QTcpSocket* socket) {
  ++_connections;
  _clients.append(socket);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { _read(socket); });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
    _buffers.remove(socket);
    socket->deleteLater();
  });
  if (socket->bytesAvailable() > 0) _read(socket);
}

void FakeMqttBroker::_read(QTcpSocket* socket) {
  QByteArray buffer = _buffers.take(socket) + socket->readAll();
  QPointer<QTcpSocket> alive(socket);
  while (buffer.size() >= 2) {
    qsizetype length = 0;
    int multiplier = 1;
    qsizetype at = 1;
    bool complete = false;
    for (; at < buffer.size() && at <= 4; ++at) {
      const quint8 digit = static_cast<quint8>(buffer[at]);
      length += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      if ((digit & 0x80) == 0) {
        complete = true;
        ++at;
        break;
      }
    }
    if (!complete || buffer.size() < at + length) break;
    MqttPacket packet{static_cast<quint8>(buffer[0]), buffer.mid(at, length)};
    buffer.remove(0, at + length);
    _packets.append(packet);
    switch (packet.type()) {
      case 1:  // CONNECT
        if (script.connackCode) {
          socket->write(encode(0x20, QByteArray("\x00", 1) + static_cast<char>(*script.connackCode)));
        }
        break;
      case 3:  // PUBLISH: acknowledge QoS 1
        if (((packet.header >> 1) & 3) == 1) {
          const quint16 topicLength =
              static_cast<quint16>((static_cast<quint8>(packet.body[0]) << 8) | static_cast<quint8>(packet.body[1]));
          socket->write(encode(0x40, packet.body.mid(2 + topicLength, 2)));
        }
        break;
      case 8:  // SUBSCRIBE
        if (script.dropAfterSubscribe) {
          socket->disconnectFromHost();
          return;
        }
        if (script.answerSubscribe) socket->write(encode(0x90, packet.body.left(2) + QByteArray(1, '\x00')));
        break;
      case 12:  // PINGREQ
        if (script.answerPings) socket->write(encode(0xD0, {}));
        break;
      case 14:  // DISCONNECT
        socket->disconnectFromHost();
        return;
      default:
        break;
    }
    if (onPacket) onPacket(socket, packet);
    if (!alive || socket->state() != QAbstractSocket::ConnectedState) return;
  }
  _buffers.insert(socket, buffer);
}
