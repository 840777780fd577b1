#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "printers/job_download.h"
#include "support/test_support.h"

namespace {

const QString serverAddress = QStringLiteral("127.0.4.31");

// Answers every request with `head` followed by `body`, written in pieces.
class TinyHttpServer : public QObject {
 public:
  TinyHttpServer(QByteArray head, QByteArray body) : _head(std::move(head)), _body(std::move(body)) {
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          socket->write(_head);
          for (qsizetype at = 0; at < _body.size(); at += 64 * 1024) socket->write(_body.mid(at, 64 * 1024));
          if (!_body.isNull()) socket->disconnectFromHost();
        });
      }
    });
    if (!_server.listen(QHostAddress(serverAddress), 0)) throw BridgeException(_server.errorString());
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(serverAddress).arg(_server.serverPort()).arg(path);
  }

 private:
  QTcpServer _server;
  QByteArray _head;
  QByteArray _body;
};

QString downloadFailure(const QString& url, const QString& path, JobDownload::Timings timings = {}) {
  return failureOf(JobDownload::toFile(url, path, timings), 20s);
}

}  // namespace

TEST(JobDownload, StreamsTheBodyIntoTheFile) {
  QByteArray body(3 * 1024 * 1024 + 7, Qt::Uninitialized);
  for (qsizetype i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  TinyHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                            "\r\nConnection: close\r\n\r\n",
                        body);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("job.3mf"));
  EXPECT_EQ(runTask(JobDownload::toFile(server.url(QStringLiteral("/files/job.3mf")), path), 20s), body.size());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), body);
  file.close();

  // Signed download addresses often answer with a redirect first.
  TinyHttpServer redirect("HTTP/1.1 302 Found\r\nLocation: " + server.url(QStringLiteral("/files/job.3mf")).toUtf8() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          "");
  const QString second = dir.filePath(QStringLiteral("moved.3mf"));
  EXPECT_EQ(runTask(JobDownload::toFile(redirect.url(QStringLiteral("/signed/job.3mf")), second), 20s),
            body.size());
}

TEST(JobDownload, FailuresKeepTheEarlierFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("job.3mf"));
  {
    QFile earlier(path);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
  }
  TinyHttpServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n", "not found");
  EXPECT_EQ(downloadFailure(missing.url(QStringLiteral("/gone.3mf")), path),
            QStringLiteral("Failed to download print file (HTTP 404)"));

  // Headers, part of the body, then nothing.
  TinyHttpServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", QByteArray());
  JobDownload::Timings shortStall;
  shortStall.stall = 300ms;
  EXPECT_EQ(downloadFailure(stalled.url(QStringLiteral("/slow.3mf")), path, shortStall),
            QStringLiteral("Print file download stalled"));

  for (const QString& url : {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://127.0.4.31/x.3mf"),
                             QStringLiteral("data:text/plain,hello"), QStringLiteral("not a url")}) {
    EXPECT_EQ(downloadFailure(url, path), QStringLiteral("Print file URL is not an http or https address"))
        << url.toStdString();
  }
  // Nobody listens there.
  EXPECT_TRUE(downloadFailure(QStringLiteral("http://127.0.4.32:9/x.3mf"), path)
                  .startsWith(QStringLiteral("Print file download failed: ")));

  QFile kept(path);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("earlier"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("job.3mf")});

  const JobDownload::Timings defaults;
  EXPECT_EQ(defaults.stall, 60s);
  EXPECT_EQ(defaults.total, std::chrono::minutes(30));
}
