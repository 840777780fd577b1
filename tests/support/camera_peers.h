#pragma once

// Camera test peers: a fake chamber-image server (TLS on port 6000 of its own
// loopback address) and the real RTSPS server from GStreamer, with a certificate made
// at test time. Header-only so a benchmark program can use it too.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QtEndian>
#include <functional>
#include <memory>
#include <stdexcept>

namespace camera_peers {

struct Certificate {
  QString certPath;
  QString keyPath;
};

// A self-signed certificate made with openssl in `folder`.
inline Certificate makeCertificate(const QString& folder) {
  Certificate c{folder + QStringLiteral("/camera-cert.pem"), folder + QStringLiteral("/camera-key.pem")};
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), c.keyPath, QStringLiteral("-out"), c.certPath,
                 QStringLiteral("-subj"), QStringLiteral("/CN=printer"), QStringLiteral("-days"), QStringLiteral("2")});
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
    throw std::runtime_error("openssl could not make a test certificate: " +
                             openssl.readAllStandardError().toStdString());
  }
  return c;
}

inline QSslConfiguration serverConfiguration(const Certificate& c) {
  QFile certFile(c.certPath), keyFile(c.keyPath);
  certFile.open(QIODevice::ReadOnly);
  keyFile.open(QIODevice::ReadOnly);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
  config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  return config;
}

// A JPEG picture of the given size, different per `seed`.
inline QByteArray makeJpeg(int width = 320, int height = 180, int seed = 0, int quality = 80) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((seed * 37) % 360, 200, 200));
  QPainter painter(&image);
  painter.fillRect((seed * 13) % width, 10, 40, 40, Qt::white);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", quality);
  return bytes;
}

// One chamber-image frame on the wire: 16-byte header (size little-endian) + payload.
inline QByteArray chamberFrame(const QByteArray& payload, quint32 announcedSize = 0) {
  QByteArray header(16, '\0');
  qToLittleEndian<quint32>(announcedSize ? announcedSize : static_cast<quint32>(payload.size()), header.data());
  return header + payload;
}

// The fake printer camera on port 6000. After the 80-byte login of a connection it
// hands the socket to `onLogin` (default: stream `frames` in a loop at `fps`).
class FakeChamberServer {
 public:
  using LoginHandler = std::function<void(QSslSocket*, const QByteArray& login)>;

  FakeChamberServer(QString address, const Certificate& certificate, quint16 port = 6000)
      : _address(std::move(address)), _port(port) {
    _server.setSslConfiguration(serverConfiguration(certificate));
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] { _accept(); });
  }
  ~FakeChamberServer() { stop(); }

  void start() {
    if (!_server.listen(QHostAddress(_address), _port)) {
      throw std::runtime_error("fake chamber server cannot listen: " + _server.errorString().toStdString());
    }
  }
  void stop() {
    _server.close();
    for (const auto& socket : _sockets) {
      if (socket) socket->abort();
    }
    _sockets.clear();
  }

  LoginHandler onLogin;
  QList<QByteArray> frames{makeJpeg()};
  int fps = 25;

  int connections() const { return _connections; }
  int openConnections() const {
    int n = 0;
    for (const auto& s : _sockets) n += (s && s->state() == QAbstractSocket::ConnectedState) ? 1 : 0;
    return n;
  }
  const QList<QByteArray>& logins() const { return _logins; }
  qint64 framesSent() const { return _framesSent; }

  // Streams the frames in a loop until the socket closes.
  void stream(QSslSocket* socket) {
    auto* timer = new QTimer(socket);
    auto index = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [this, socket, index] {
      if (socket->state() != QAbstractSocket::ConnectedState) return;
      // A viewer that does not read is not flooded.
      if (socket->bytesToWrite() > 4 * 1024 * 1024) return;
      socket->write(chamberFrame(frames[*index % frames.size()]));
      ++*index;
      ++_framesSent;
    });
    timer->start(1000 / std::max(1, fps));
  }

 private:
  void _accept() {
    while (_server.hasPendingConnections()) {
      auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection());
      if (!socket) continue;
      ++_connections;
      _sockets.append(socket);
      auto login = std::make_shared<QByteArray>();
      auto done = std::make_shared<bool>(false);
      QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, login, done] {
        if (*done) {
          socket->readAll();
          return;
        }
        login->append(socket->read(80 - login->size()));
        if (login->size() < 80) return;
        *done = true;
        _logins.append(*login);
        if (onLogin) {
          onLogin(socket, *login);
        } else {
          stream(socket);
        }
      });
      QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }
  }

  QString _address;
  quint16 _port;
  QSslServer _server;
  QList<QPointer<QSslSocket>> _sockets;
  QList<QByteArray> _logins;
  int _connections = 0;
  qint64 _framesSent = 0;
};

// Arguments for tests/peers/rtsp/rtsp_server.py (run with /usr/bin/python3).
inline QStringList rtspServerArguments(const QString& address, const QString& password, const Certificate& c,
                                       int fps = 15, const QString& size = QStringLiteral("640x360")) {
  return {QStringLiteral(VENTRIX_SOURCE_DIR "/tests/peers/rtsp/rtsp_server.py"),
          QStringLiteral("--address"), address, QStringLiteral("--port"), QStringLiteral("322"),
          QStringLiteral("--password"), password, QStringLiteral("--cert"), c.certPath, QStringLiteral("--key"),
          c.keyPath, QStringLiteral("--fps"), QString::number(fps), QStringLiteral("--size"), size};
}

}  // namespace camera_peers
