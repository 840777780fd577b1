#pragma once

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <optional>

#include "support/ftps_peer.h"

// An implicit-FTPS server that answers from a script: the greeting, then one entry per
// command line received. An entry of none stays silent; "<close>" ends the connection.
class ScriptedFtpsServer : public QObject {
 public:
  ScriptedFtpsServer(const QString& address, QByteArray greeting, QList<std::optional<QByteArray>> replies)
      : _greeting(std::move(greeting)), _replies(std::move(replies)) {
    _server.setSslConfiguration(TestTlsFiles::get().serverConfiguration());
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection())) _serve(socket);
    });
    if (!_server.listen(QHostAddress(address), 990)) {
      throw BridgeException(QStringLiteral("scripted FTPS server cannot listen: ") + _server.errorString());
    }
  }

  QStringList received;

 private:
  void _serve(QSslSocket* socket) {
    _socket = socket;
    socket->write(_greeting);
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] {
      _buffer += socket->readAll();
      qsizetype end;
      while ((end = _buffer.indexOf("\r\n")) >= 0) {
        received << QString::fromUtf8(_buffer.left(end));
        _buffer.remove(0, end + 2);
        if (_replies.isEmpty()) continue;
        const std::optional<QByteArray> reply = _replies.takeFirst();
        if (!reply) continue;
        if (*reply == "<close>") {
          socket->disconnectFromHost();
          return;
        }
        socket->write(*reply);
      }
    });
  }

  QSslServer _server;
  QByteArray _greeting;
  QList<std::optional<QByteArray>> _replies;
  QPointer<QSslSocket> _socket;
  QByteArray _buffer;
};
