#pragma once

// A printer's MJPEG camera over plain HTTP: one GET path answered with a never-ending
// multipart stream of JPEG images, or with one of the faults cameras show. Listens on
// the address and port given (the printer's real port on a loopback address of its
// own). Header-only so that benchmarks can use it too.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <memory>
#include <stdexcept>

class FakeMjpegCamera {
 public:
  enum class Mode {
    stream,        // 200, then `frames` as multipart parts in a loop, one per interval
    notFound,      // 404
    headOnly,      // 200 and its head, then nothing
    silent,        // reads the request, never answers
    endlessFrame,  // 200, a part that starts an image and never ends it
    pieces,        // 200, then `pieces` one per interval, then the end of the answer
  };

  FakeMjpegCamera(QString address, quint16 port, QByteArray path)
      : _address(std::move(address)), _port(port), _path(std::move(path)) {
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { _accept(); });
  }
  ~FakeMjpegCamera() { stop(); }

  void start() {
    if (!_server.listen(QHostAddress(_address), _port)) {
      throw std::runtime_error("fake camera cannot listen: " + _server.errorString().toStdString());
    }
  }
  void stop() {
    _server.close();
    for (const auto& socket : _sockets) {
      if (socket) socket->abort();
    }
    _sockets.clear();
  }

  Mode mode = Mode::stream;
  QList<QByteArray> frames;
  QList<QByteArray> pieces;
  std::chrono::milliseconds interval{30};

  // Multipart part around one image, as MJPEG servers write it.
  static QByteArray part(const QByteArray& jpeg) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
           "\r\n\r\n" + jpeg + "\r\n";
  }

  int connections() const { return _connections; }
  int requests() const { return _requests; }
  int openConnections() const {
    int open = 0;
    for (const auto& s : _sockets) open += (s && s->state() == QAbstractSocket::ConnectedState) ? 1 : 0;
    return open;
  }
  qint64 bytesSent() const { return _bytesSent; }

 private:
  void _accept() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      ++_connections;
      _sockets.append(socket);
      auto request = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, request] {
        if (request->contains("\r\n\r\n")) {
          socket->readAll();
          return;
        }
        *request += socket->readAll();
        if (request->contains("\r\n\r\n")) _answer(socket, *request);
      });
    }
  }

  void _write(QTcpSocket* socket, const QByteArray& bytes) {
    socket->write(bytes);
    _bytesSent += bytes.size();
  }

  void _answer(QTcpSocket* socket, const QByteArray& request) {
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    ++_requests;
    if (mode == Mode::silent) return;
    if (line.value(0) != "GET" || line.value(1) != _path || mode == Mode::notFound) {
      _write(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
      socket->disconnectFromHost();
      return;
    }
    _write(socket,
           "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
           "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    if (mode == Mode::headOnly) return;
    auto* timer = new QTimer(socket);
    auto index = std::make_shared<qsizetype>(0);
    if (mode == Mode::endlessFrame) {
      _write(socket, "--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8");
    }
    QObject::connect(timer, &QTimer::timeout, socket, [this, socket, timer, index] {
      if (socket->state() != QAbstractSocket::ConnectedState) return;
      // A client that does not read is not flooded.
      if (socket->bytesToWrite() > 4 * 1024 * 1024) return;
      if (mode == Mode::endlessFrame) {
        _write(socket, QByteArray(256 * 1024, '\0'));
      } else if (mode == Mode::pieces) {
        if (*index >= pieces.size()) {
          timer->stop();
          socket->disconnectFromHost();
          return;
        }
        _write(socket, pieces[*index]);
      } else if (!frames.isEmpty()) {
        _write(socket, part(frames[*index % frames.size()]));
      }
      ++*index;
    });
    timer->start(interval);
  }

  QString _address;
  quint16 _port;
  QByteArray _path;
  QTcpServer _server;
  QList<QPointer<QTcpSocket>> _sockets;
  int _connections = 0;
  int _requests = 0;
  qint64 _bytesSent = 0;
};
