#pragma once

// Answers of a misbehaving HTTP peer, written straight to the socket of a request: an
// enormous body with its length announced, a chunked body that never ends, a redirect
// to the same address, a body that is not JSON, a body at one byte a second. The
// writer paces itself on the socket (never more than about a megabyte waits unsent),
// so the peer's own memory stays flat whatever the bridge does with the bytes; it
// stops when the socket closes.

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <stdexcept>

namespace hostile_http {

enum class Kind {
  hugeWithLength,    // 200 with "Content-Length: 1073741824", then filler as fast as it goes
  chunkedForever,    // 200, chunked, chunks as fast as they go, never a last chunk
  redirectLoop,      // 302 to the very address asked for
  invalidJson,       // 200 with a JSON text cut short
  oneBytePerSecond,  // 200 with a length, the body one byte a second
};

inline constexpr qint64 hugeLength = 1024LL * 1024 * 1024;

namespace detail {

// Keeps the socket fed from `next` while less than a megabyte waits unsent.
inline void pump(QTcpSocket* socket, std::function<QByteArray()> next) {
  auto feed = std::make_shared<std::function<void()>>();
  *feed = [socket, next = std::move(next)] {
    while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 1024 * 1024) {
      const QByteArray piece = next();
      if (piece.isEmpty()) return;
      socket->write(piece);
    }
  };
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [feed] { (*feed)(); });
  (*feed)();
}

}  // namespace detail

// Writes the answer of `kind` to the request `target` (path and query, as sent).
inline void answer(QTcpSocket* socket, Kind kind, const QByteArray& target) {
  switch (kind) {
    case Kind::hugeWithLength: {
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(hugeLength) + "\r\n\r\n");
      auto left = std::make_shared<qint64>(hugeLength);
      const QByteArray filler(256 * 1024, ' ');
      detail::pump(socket, [left, filler] {
        if (*left <= 0) return QByteArray();
        const QByteArray piece = filler.left(static_cast<qsizetype>(std::min<qint64>(*left, filler.size())));
        *left -= piece.size();
        return piece;
      });
      return;
    }
    case Kind::chunkedForever: {
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
      const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n";
      detail::pump(socket, [chunk] { return chunk; });
      return;
    }
    case Kind::redirectLoop: {
      const QByteArray location = "http://" + socket->localAddress().toString().toLatin1() + ":" +
                                  QByteArray::number(socket->localPort()) + target;
      socket->write("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    case Kind::invalidJson: {
      const QByteArray body = R"({"result": {"status": {"print_stats": {"state": "printing", )";
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
      return;
    }
    case Kind::oneBytePerSecond: {
      const QByteArray body = R"({"result": {"status": {}}})" + QByteArray(4096, ' ');
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n");
      auto* timer = new QTimer(socket);
      auto at = std::make_shared<qsizetype>(0);
      QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, at] {
        if (*at >= body.size() || socket->state() != QAbstractSocket::ConnectedState) {
          timer->stop();
          return;
        }
        socket->write(body.mid((*at)++, 1));
      });
      timer->start(1000);
      return;
    }
  }
}

// A web server that gives every request the answer of one kind (e.g. a job file that
// is an endless stream), on `port` of `address` (an ephemeral one by default).
class Server {
 public:
  Server(const QString& address, Kind kind, quint16 port = 0) : _kind(kind) {
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
          if (request->contains("\r\n\r\n")) {
            socket->readAll();  // the answer is under way; later bytes are not read
            return;
          }
          *request += socket->readAll();
          if (!request->contains("\r\n\r\n")) return;
          ++requests;
          answer(socket, _kind, request->split(' ').value(1));
        });
      }
    });
    if (!_server.listen(QHostAddress(address), port)) throw std::runtime_error("hostile server cannot listen");
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(_server.serverAddress().toString()).arg(_server.serverPort()).arg(path);
  }
  int requests = 0;

 private:
  Kind _kind;
  QTcpServer _server;
};

}  // namespace hostile_http
