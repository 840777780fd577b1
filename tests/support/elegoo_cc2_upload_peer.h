#pragma once

// The HTTP upload endpoint of a Centauri Carbon 2 (PUT /upload, port 80) as a test peer.
// Header-only, so a benchmark can run it in a process of its own.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// The printer's HTTP upload endpoint: raw PUT chunks with a Content-Range, written into
// a folder under the (percent-decoded) X-File-Name. Keeps only one chunk in memory.
class FakeCc2UploadServer {
 public:
  struct Chunk {
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // in the order sent
    QByteArray target;
    qint64 bodySize = 0;
    QByteArray header(const QByteArray& name) const;
  };
  struct Answer {
    int status = 200;
    QByteArray body = R"({"error_code":0})";
    bool silent = false;
  };

  FakeCc2UploadServer(QString address, QString folder, quint16 port = 80);
  ~FakeCc2UploadServer();

  // Decides each chunk's answer; by default the printer's: 200 with error_code 0, or
  // 9000 for an offset that does not follow the file, 9004 when the last chunk's file
  // does not match X-File-MD5.
  std::function<std::optional<Answer>(const Chunk&)> answer;
  QList<Chunk> chunks;
  int connections = 0;
  // Set: a chunk with another X-Token gets error_code 1000.
  QByteArray token;

 private:
  void _serve(QTcpSocket* socket, QByteArray& buffer, qint64& expected, Chunk& current);
  Answer _printerAnswer(const Chunk& chunk, const QByteArray& body);

  QString _folder;
  QTcpServer _server;
};

inline QByteArray FakeCc2UploadServer::Chunk::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

inline FakeCc2UploadServer::FakeCc2UploadServer(QString address, QString folder, quint16 port) : _folder(std::move(folder)) {
  if (!_server.listen(QHostAddress(address), port)) {
    throw std::runtime_error("upload peer cannot listen: " + _server.errorString().toStdString());
  }
  QObject::connect(&_server, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      ++connections;
      struct State {
        QByteArray buffer;
        qint64 expected = -1;
        Chunk current;
      };
      auto state = std::make_shared<State>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, state] {
        state->buffer += socket->readAll();
        _serve(socket, state->buffer, state->expected, state->current);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

inline FakeCc2UploadServer::~FakeCc2UploadServer() { _server.close(); }

inline void FakeCc2UploadServer::_serve(QTcpSocket* socket, QByteArray& buffer, qint64& expected, Chunk& current) {
  for (;;) {
    if (expected < 0) {
      const auto headEnd = buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      current = Chunk{};
      const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
      current.target = lines.value(0).trimmed().split(' ').value(1);
      for (int i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].indexOf(':');
        if (colon > 0) current.headers.emplace_back(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
      }
      expected = current.header("Content-Length").toLongLong();
      buffer.remove(0, headEnd + 4);
    }
    if (buffer.size() < expected) return;
    const QByteArray body = buffer.left(expected);
    buffer.remove(0, expected);
    expected = -1;
    current.bodySize = body.size();
    chunks << current;
    std::optional<Answer> scripted = answer ? answer(current) : std::nullopt;
    const Answer a = scripted ? *scripted : _printerAnswer(current, body);
    if (a.silent) continue;
    socket->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(a.body.size()) + "\r\n\r\n" + a.body);
  }
}

inline FakeCc2UploadServer::Answer FakeCc2UploadServer::_printerAnswer(const Chunk& chunk, const QByteArray& body) {
  auto error = [](int code) { return Answer{200, R"({"error_code":)" + QByteArray::number(code) + "}"}; };
  if (!token.isEmpty() && chunk.header("X-Token") != token) return error(1000);
  // "bytes <first>-<last>/<total>"
  const QByteArray range = chunk.header("Content-Range");
  const QList<QByteArray> parts = range.mid(6).split('/');
  const QList<QByteArray> span = parts.value(0).split('-');
  const qint64 first = span.value(0).toLongLong();
  const qint64 last = span.value(1).toLongLong();
  const qint64 total = parts.value(1).toLongLong();
  if (!range.startsWith("bytes ") || last - first + 1 != body.size()) return error(1003);
  const QString name = QUrl::fromPercentEncoding(chunk.header("X-File-Name"));
  if (name.isEmpty() || name.contains(QLatin1Char('/'))) return error(9001);
  QFile file(QDir(_folder).filePath(name));
  if (!file.open(first == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::ReadWrite)) return error(9001);
  if (file.size() != first) return error(9000);
  if (!file.seek(first)) return error(9003);
  if (file.write(body) != body.size()) return error(9002);
  if (last + 1 == total) {
    file.close();
    file.open(QIODevice::ReadOnly);
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(&file);
    if (md5.result().toHex() != chunk.header("X-File-MD5")) return error(9004);
  }
  return Answer{};
}
