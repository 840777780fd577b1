#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/logger.h"
#include "printers/job_download.h"
#include "support/hostile_http.h"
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

namespace {

constexpr qint64 mib = 1024 * 1024;

// Limits with the disk's free space as the test says.
JobFileLimits limitsOf(qint64 maxBytes, qint64 minFree, std::function<qint64()> free) {
  JobFileLimits limits;
  limits.maxBytes = maxBytes;
  limits.minFreeBytes = minFree;
  limits.freeBytes = [free = std::move(free)](const QString&) { return free(); };
  return limits;
}

}  // namespace

// A file over the size limit, or one the disk has no room for, is refused before or
// while it arrives; nothing of it stays on disk.
TEST(JobDownload, FilesOverTheLimitOrTheDiskAreRefused) {
  const QByteArray twoMiB(2 * mib, 'G');
  TinyHttpServer announced("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(twoMiB.size()) +
                               "\r\nConnection: close\r\n\r\n",
                           twoMiB);
  hostile_http::Server endless(serverAddress, hostile_http::Kind::chunkedForever);
  const auto plenty = [] { return 1024 * mib; };
  int calls = 0;
  // Plenty at first; then another program fills the disk.
  const auto filling = [&calls] { return ++calls <= 2 ? 1024 * mib : 5 * mib; };
  const struct {
    const char* name;
    QString url;
    JobFileLimits limits;
    QString failure;
  } cases[] = {
      {"announced over the limit", announced.url(QStringLiteral("/big.gcode")), limitsOf(mib, 10 * mib, plenty),
       QStringLiteral("Print file is larger than the 1 MiB limit (2097152 bytes)")},
      {"streamed over the limit", endless.url(QStringLiteral("/endless.gcode")), limitsOf(mib, 10 * mib, plenty),
       QStringLiteral("Print file is larger than the 1 MiB limit")},
      {"no room before", announced.url(QStringLiteral("/big.gcode")), limitsOf(64 * mib, 10 * mib, [] { return 5 * mib; }),
       QStringLiteral("Not enough free disk space for a print file (5 MiB free, 10 MiB must stay free)")},
      {"no room for the announced length", announced.url(QStringLiteral("/big.gcode")),
       limitsOf(64 * mib, 10 * mib, [] { return 11 * mib; }),
       QStringLiteral("Not enough free disk space for the print file (2097152 bytes; 11 MiB free, 10 MiB must stay "
                      "free)")},
      {"the disk fills meanwhile", endless.url(QStringLiteral("/endless.gcode")), limitsOf(512 * mib, 10 * mib, filling),
       QStringLiteral("Free disk space ran low while downloading the print file (5 MiB free, 10 MiB must stay free)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    EXPECT_EQ(failureOf(JobDownload::toFile(c.url, dir.filePath(QStringLiteral("job.gcode")), {}, c.limits), 30s),
              c.failure);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  // The limit comes from a setting in MiB; anything but a whole number above 0 keeps the
  // default and is told.
  const JobFileLimits defaults;
  EXPECT_EQ(defaults.maxBytes, 4LL * 1024 * mib);
  EXPECT_EQ(defaults.minFreeBytes, 256 * mib);
  EXPECT_EQ(JobFileLimits::maxBytesFromSetting(std::nullopt), 4LL * 1024 * mib);
  EXPECT_EQ(JobFileLimits::maxBytesFromSetting(QStringLiteral(" 512 ")), 512 * mib);
  for (const char* bad : {"0", "-3", "1.5", "lots", "", "99999999999999999"}) {
    LogCapture log;
    EXPECT_EQ(JobFileLimits::maxBytesFromSetting(QString::fromLatin1(bad)), 4LL * 1024 * mib) << bad;
    EXPECT_EQ(log.messages(QStringLiteral("WARN")).size(), 1) << bad;
  }
}

// A cancel stops the downloads into its printer's folder, not the others'.
TEST(JobDownload, ACancelStopsTheDownloadsIntoItsFolder) {
  TinyHttpServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial", QByteArray());
  QTemporaryDir first;
  QTemporaryDir second;
  const SharedTask<qint64> canceled(JobDownload::toFile(stalled.url(QStringLiteral("/a.gcode")),
                                                        first.filePath(QStringLiteral("a.gcode"))));
  const SharedTask<qint64> other(JobDownload::toFile(stalled.url(QStringLiteral("/b.gcode")),
                                                     second.filePath(QStringLiteral("b.gcode"))));
  spin(300ms);
  EXPECT_EQ(JobDownload::cancelInto(first.path()), 1);
  EXPECT_EQ(failureOf(canceled.wait(), 10s), QStringLiteral("Print file download canceled"));
  EXPECT_FALSE(other.isFinished());
  EXPECT_TRUE(QDir(first.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_EQ(JobDownload::cancelInto(second.path() + QStringLiteral("/")), 1);
  EXPECT_EQ(failureOf(other.wait(), 10s), QStringLiteral("Print file download canceled"));
  EXPECT_EQ(JobDownload::cancelInto(second.path()), 0);
}

// Whatever becomes of a job, its file goes; a folder keeps only what it is told to.
TEST(JobDownload, JobFilesAndLeftoversAreRemoved) {
  QTemporaryDir dir;
  const QString job = writeFile(dir, QStringLiteral("cube.gcode"), "G28");
  { const JobFileCleanup cleanup(job); }
  EXPECT_FALSE(QFile::exists(job));
  { const JobFileCleanup never(dir.filePath(QStringLiteral("never-downloaded.gcode"))); }

  writeFile(dir, QStringLiteral("plate_cleared"), "key");
  writeFile(dir, QStringLiteral("part.gcode"), "G1");
  writeFile(dir, QStringLiteral(".part.gcode.Xa81bc"), "G1");
  QDir(dir.path()).mkdir(QStringLiteral("keys"));
  EXPECT_EQ(JobDownload::removeLeftovers(dir.path(), {QStringLiteral("plate_cleared")}), 2);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("keys"), QStringLiteral("plate_cleared")}));
}
