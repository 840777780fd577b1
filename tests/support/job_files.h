#pragma once

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

// A web server for the cloud's job files: a body per path, 404 for any other path,
// and paths whose answer stops after its head.
class JobFiles {
 public:
  explicit JobFiles(const QString& address) {
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
          *request += socket->readAll();
          if (!request->contains("\r\n\r\n")) return;
          const QByteArray path = request->split(' ').value(1);
          requests << path;
          if (stalled.count(path)) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nG28");
            return;
          }
          auto it = files.find(path);
          if (it == files.end()) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          } else {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(it->second.size()) +
                          "\r\nConnection: close\r\n\r\n" + it->second);
          }
          socket->disconnectFromHost();
        });
      }
    });
    if (!_server.listen(QHostAddress(address), 0)) throw std::runtime_error("job file server cannot listen");
  }
  QString url(const QByteArray& path) const {
    return QStringLiteral("http://%1:%2%3")
        .arg(_server.serverAddress().toString())
        .arg(_server.serverPort())
        .arg(QString::fromUtf8(path));
  }
  std::map<QByteArray, QByteArray> files;
  std::set<QByteArray> stalled;
  QList<QByteArray> requests;

 private:
  QTcpServer _server;
};
