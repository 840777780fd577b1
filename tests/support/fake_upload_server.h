#pragma once

// A storage endpoint like the one the cloud signs upload addresses for: it takes
// multipart/form-data POSTs on loopback, records every form, and answers as told.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>
#include <utility>
#include <vector>

struct FakeUploadPart {
  QByteArray disposition;  // the whole Content-Disposition value
  QByteArray contentType;  // empty when the part has none
  QByteArray body;
};

struct FakeUpload {
  QByteArray method;
  QByteArray target;  // path and query as sent
  std::map<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray rawBody;
  std::vector<FakeUploadPart> parts;  // in the order sent
  bool wellFormed = false;

  // Name and value of each part before the file part, in order.
  std::vector<std::pair<QByteArray, QByteArray>> fields() const {
    std::vector<std::pair<QByteArray, QByteArray>> out;
    for (const auto& p : parts) {
      const QByteArray prefix = "form-data; name=\"";
      if (p.disposition.startsWith(prefix) && p.disposition.endsWith('"') && p.disposition != "form-data; name=\"file\"") {
        out.emplace_back(p.disposition.mid(prefix.size(), p.disposition.size() - prefix.size() - 1), p.body);
      }
    }
    return out;
  }
  const FakeUploadPart* file() const {
    for (const auto& p : parts) {
      if (p.disposition == "form-data; name=\"file\"") return &p;
    }
    return nullptr;
  }
};

class FakeUploadServer {
 public:
  struct Answer {
    int status = 204;
    QByteArray body;
    bool silent = false;  // never answer
  };

  explicit FakeUploadServer(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1"))) {
    _server.listen(address, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          _serve(socket, *buffer);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QString url(const QString& path = QStringLiteral("/bucket")) const {
    return QStringLiteral("http://%1:%2%3").arg(_server.serverAddress().toString()).arg(_server.serverPort()).arg(path);
  }

  // Decides the answer to each upload; by default 204 without body.
  std::function<Answer(const FakeUpload&)> answer = [](const FakeUpload&) { return Answer{}; };
  QList<FakeUpload> uploads;

  // Splits a multipart/form-data body into its parts (other peers take uploads too).
  static void parseMultipart(FakeUpload& upload) {
    const QByteArray type = upload.headers["content-type"];
    const QByteArray marker = "multipart/form-data; boundary=";
    if (!type.startsWith(marker)) return;
    QByteArray boundary = type.mid(marker.size());
    if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    const QByteArray& body = upload.rawBody;
    if (!body.startsWith(delimiter + "\r\n")) return;
    qsizetype pos = delimiter.size() + 2;
    for (;;) {
      const auto next = body.indexOf("\r\n" + delimiter, pos);
      if (next < 0) return;
      const QByteArray part = body.mid(pos, next - pos);
      const auto headEnd = part.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      FakeUploadPart p;
      for (const QByteArray& line : part.left(headEnd).split('\n')) {
        const auto colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "content-disposition") p.disposition = line.mid(colon + 1).trimmed();
        if (name == "content-type") p.contentType = line.mid(colon + 1).trimmed();
      }
      p.body = part.mid(headEnd + 4);
      upload.parts.push_back(p);
      pos = next + 2 + delimiter.size();
      if (body.mid(pos, 4) == "--\r\n" || body.mid(pos) == "--") {
        upload.wellFormed = true;
        return;
      }
      if (body.mid(pos, 2) != "\r\n") return;
      pos += 2;
    }
  }

 private:
  void _serve(QTcpSocket* socket, QByteArray& buffer) {
    for (;;) {
      const auto headEnd = buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      FakeUpload upload;
      const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
      const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
      upload.method = requestLine.value(0);
      upload.target = requestLine.value(1);
      for (int i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].indexOf(':');
        if (colon > 0) upload.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      const qsizetype length = upload.headers["content-length"].toLongLong();
      if (buffer.size() < headEnd + 4 + length) return;
      upload.rawBody = buffer.mid(headEnd + 4, length);
      buffer.remove(0, headEnd + 4 + length);
      parseMultipart(upload);
      uploads << upload;
      const Answer a = answer(upload);
      if (a.silent) continue;
      socket->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Length: " +
                    QByteArray::number(a.body.size()) + "\r\n\r\n" + a.body);
    }
  }

  QTcpServer _server;
};
