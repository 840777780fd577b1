#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "support/elegoo_cc2_peers.h"
#include "support/mqtt_peers.h"
#include "support/test_support.h"

// The printer's upload endpoint and broker on 127.0.5.20, scripted brokers on
// 127.0.5.21, nothing on 127.0.5.22.
namespace {

const QString uploadAddress = QStringLiteral("127.0.5.20");
const QString uploadFakeAddress = QStringLiteral("127.0.5.21");
const QString uploadDeadAddress = QStringLiteral("127.0.5.22");
const QString token = QStringLiteral("cc2code1");

QByteArray pattern(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
  return bytes;
}

struct UploadFixture {
  QTemporaryDir source;
  QTemporaryDir storage;
  FakeCc2UploadServer server{uploadAddress, storage.path()};
  ElegooCc2HttpTransfer transfer{uploadAddress, token, [] { return QStringLiteral("PRN"); }, {5s}};
  UploadFixture() { server.token = token.toUtf8(); }

  QString upload(const QString& name, const QByteArray& content) {
    const QString path = writeFile(source, QStringLiteral("job.gcode"), content);
    return failureOf(transfer.upload(path, name));
  }
  QByteArray stored(const QString& name) const {
    QFile file(storage.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

}  // namespace

TEST(ElegooCc2HttpTransfer, SendsTheFileInChunksOfOneMebibyte) {
  UploadFixture f;
  LogCapture log;
  const QByteArray exact = pattern(ElegooCc2HttpTransfer::chunkSize);
  EXPECT_EQ(f.upload(QStringLiteral("one.gcode"), exact), QString());
  ASSERT_EQ(f.server.chunks.size(), 1);
  EXPECT_EQ(f.server.chunks[0].header("Content-Range"), "bytes 0-1048575/1048576");
  EXPECT_EQ(f.stored(QStringLiteral("one.gcode")), exact);

  const QByteArray more = pattern(ElegooCc2HttpTransfer::chunkSize + 1);
  const QString name = QStringLiteral("Würfel +1 (v2)!.gcode");
  EXPECT_EQ(f.upload(name, more), QString());
  ASSERT_EQ(f.server.chunks.size(), 3);
  const FakeCc2UploadServer::Chunk& last = f.server.chunks[2];
  EXPECT_EQ(f.server.chunks[1].header("Content-Range"), "bytes 0-1048575/1048577");
  EXPECT_EQ(last.header("Content-Range"), "bytes 1048576-1048576/1048577");
  EXPECT_EQ(last.bodySize, 1);
  EXPECT_EQ(last.target, "/upload");
  EXPECT_EQ(f.stored(name), more);

  const QByteArray md5 = QCryptographicHash::hash(more, QCryptographicHash::Md5).toHex();
  QList<QPair<QByteArray, QByteArray>> ours;
  for (const auto& [key, value] : last.headers) {
    for (const char* wanted : {"Content-Type", "Content-Range", "X-File-Name", "X-File-MD5", "X-Token", "Accept"}) {
      if (key.compare(wanted, Qt::CaseInsensitive) == 0) ours.append({key, value});
    }
  }
  EXPECT_EQ(ours, (QList<QPair<QByteArray, QByteArray>>{{"Content-Type", "application/octet-stream"},
                                                         {"Content-Range", "bytes 1048576-1048576/1048577"},
                                                         {"X-File-Name", "W%C3%BCrfel%20%2B1%20(v2)!.gcode"},
                                                         {"X-File-MD5", md5},
                                                         {"X-Token", token.toUtf8()},
                                                         {"Accept", "application/json"}}));
  EXPECT_EQ(f.server.connections, 1);  // one connection for every chunk
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 upload PRN ") + name + QStringLiteral(" (1048577 bytes, md5=") +
                           QString::fromLatin1(md5) + QStringLiteral(")")));
  EXPECT_TRUE(log.contains(QStringLiteral("Elegoo CC2 upload PRN ") + name + QStringLiteral(" complete")));
}

TEST(ElegooCc2HttpTransfer, ChunkAnswers) {
  const QByteArray page = "<html>" + QByteArray(300, 'x') + "</html>";
  struct Case {
    int status;
    QByteArray body;
    std::optional<QString> reason;
  } cases[] = {
      {200, R"({"error_code":0})", std::nullopt},
      {200, R"({"error_code":"0"})", std::nullopt},
      {200, R"({"error_code":1000})", QStringLiteral("the printer rejected the access code (error 1000)")},
      {200, R"({"error_code":9000})", QStringLiteral("offset mismatch (error 9000)")},
      {200, R"({"error_code":9001})", QStringLiteral("printer could not open the file (error 9001)")},
      {200, R"({"error_code":9002})", QStringLiteral("printer could not write the file (error 9002)")},
      {200, R"({"error_code":9003})", QStringLiteral("printer could not seek in the file (error 9003)")},
      {200, R"({"error_code":9004})", QStringLiteral("file checksum mismatch (error 9004)")},
      {200, R"({"error_code":9007})", QStringLiteral("printer upload path missing (error 9007)")},
      {200, R"({"error_code":42})", QStringLiteral("printer error 42")},
      {200, R"({"error":0})", QStringLiteral(R"(no error_code in response: {"error":0})")},
      {200, page, QStringLiteral("no error_code in response: ") + QString::fromLatin1(page.left(200)) + QStringLiteral("…")},
      {401, "", QStringLiteral("the printer rejected the access code (HTTP 401)")},
      {403, "", QStringLiteral("the printer refused access (HTTP 403)")},
      {429, "", QStringLiteral("the printer is busy (HTTP 429)")},
      {500, R"({"error_code":0})", QStringLiteral("HTTP 500")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElegooCc2HttpTransfer::describeChunkFailure(c.status, c.body), c.reason) << c.status << c.body.toStdString();
  }
}

TEST(ElegooCc2HttpTransfer, AFailedChunkEndsTheUpload) {
  UploadFixture f;
  const QByteArray content = pattern(3 * ElegooCc2HttpTransfer::chunkSize);
  f.server.answer = [](const FakeCc2UploadServer::Chunk&) {
    return std::optional<FakeCc2UploadServer::Answer>({401, {}});
  };
  EXPECT_EQ(f.upload(QStringLiteral("a.gcode"), content),
            QStringLiteral("Elegoo CC2 upload chunk at 0 failed: the printer rejected the access code (HTTP 401)"));
  EXPECT_EQ(f.server.chunks.size(), 1);

  // The printer's own check: a file that does not match its checksum.
  f.server.chunks.clear();
  f.server.answer = [](const FakeCc2UploadServer::Chunk& chunk) -> std::optional<FakeCc2UploadServer::Answer> {
    if (chunk.header("Content-Range").startsWith("bytes 1048576-")) return FakeCc2UploadServer::Answer{200, R"({"error_code":9004})"};
    return std::nullopt;
  };
  EXPECT_EQ(f.upload(QStringLiteral("a.gcode"), content),
            QStringLiteral("Elegoo CC2 upload chunk at 1048576 failed: file checksum mismatch (error 9004)"));
  EXPECT_EQ(f.server.chunks.size(), 2);

  // An answer larger than any the printer gives is not taken in.
  f.server.answer = [](const FakeCc2UploadServer::Chunk&) {
    return std::optional<FakeCc2UploadServer::Answer>(FakeCc2UploadServer::Answer{200, QByteArray(5 * 1048576, ' ')});
  };
  EXPECT_EQ(f.upload(QStringLiteral("a.gcode"), content),
            QStringLiteral("Elegoo CC2 upload chunk at 0 failed: answer of 5242880 bytes is over the 4 MiB limit"));

  f.server.answer = [](const FakeCc2UploadServer::Chunk&) {
    return std::optional<FakeCc2UploadServer::Answer>(FakeCc2UploadServer::Answer{200, {}, true});
  };
  ElegooCc2HttpTransfer impatient(uploadAddress, token, [] { return QStringLiteral("PRN"); }, {300ms});
  const QString small = writeFile(f.source, QStringLiteral("small.gcode"), "G28\n");
  EXPECT_EQ(failureOf(impatient.upload(small, QStringLiteral("small.gcode"))),
            QStringLiteral("Elegoo CC2 upload chunk at 0 failed: no answer within 0.3 s"));

  EXPECT_EQ(f.upload(QStringLiteral("empty.gcode"), {}), QStringLiteral("Refusing to upload empty file empty.gcode"));

  ElegooCc2HttpTransfer nowhere(uploadDeadAddress, token, [] { return QStringLiteral("PRN"); });
  const QString path = writeFile(f.source, QStringLiteral("b.gcode"), "G28\n");
  EXPECT_TRUE(failureOf(nowhere.upload(path, QStringLiteral("b.gcode")))
                  .startsWith(QStringLiteral("Elegoo CC2 upload chunk at 0 failed: Connection refused")));
}

TEST(ElegooCc2ConnectionTest, Reasons) {
  Cc2PrinterPeers peers([] {
    FakeCc2Printer::Options o;
    o.address = uploadAddress;
    o.accessCode = token;
    return o;
  }());
  peers.start();
  ElegooCc2ConnectionTest::Timings timings;
  timings.client.mqtt.connackTimeout = 300ms;
  timings.client.mqtt.socketConnectTimeout = 1000ms;
  timings.client.registrationWait = 300ms;
  const QString sn = peers.printer.options().serial;

  auto reasonFor = [&](const QString& code, const QString& address, ElegooCc2ConnectionTest::Timings t) {
    return runTask(ElegooCc2ConnectionTest::verifyFailureReason(code, address, sn, t));
  };

  LogCapture log;
  EXPECT_EQ(reasonFor(token, uploadAddress, timings), std::nullopt);
  EXPECT_EQ(reasonFor(QStringLiteral("wrong"), uploadAddress, timings),
            QStringLiteral("The printer rejected the access code. Check the code on the printer's LAN Only Mode "
                           "screen and try again."));
  EXPECT_TRUE(log.contains(QStringLiteral(
      "Elegoo CC2 connection test failed 127.0.5.20: Printer rejected the access code (MQTT notAuthorized)")));
  EXPECT_EQ(reasonFor(token, uploadDeadAddress, timings),
            QStringLiteral("Could not reach the printer at 127.0.5.22 on port 1883. Check that LAN Only Mode is "
                           "turned on."));

  peers.printer.options().registrationAnswer = QStringLiteral("too many clients");
  EXPECT_EQ(reasonFor(token, uploadAddress, timings),
            QStringLiteral("The printer already has too many connections. Close Elegoo Slicer or the Elegoo app on "
                           "other devices, then retry."));
  peers.printer.options().registrationAnswer = std::nullopt;
  EXPECT_EQ(reasonFor(token, uploadAddress, timings),
            QStringLiteral("Printer accepted the login but never answered registration"));
  // Silence for longer than the test's own limit.
  ElegooCc2ConnectionTest::Timings shortLimit = timings;
  shortLimit.overall = 200ms;
  shortLimit.client.registrationWait = 2s;
  EXPECT_EQ(reasonFor(token, uploadAddress, shortLimit),
            QStringLiteral("No response from 127.0.5.20. Check the printer is on, on the same network, and has LAN "
                           "Only Mode turned on."));

  for (const std::optional<int> connack : {std::optional<int>(), std::optional<int>(3)}) {
    FakeMqttBroker fake(uploadFakeAddress, 1883);
    fake.script.connackCode = connack;
    EXPECT_EQ(reasonFor(token, uploadFakeAddress, timings),
              QStringLiteral("The printer at 127.0.5.21 did not answer the login. It may be starting up, or in cloud "
                             "mode — turn on LAN Only Mode and retry."));
  }
  // Nothing keeps running after a test: no reconnect, no registration.
  const int registrations = peers.printer.registrations.size();
  spin(500ms);
  EXPECT_EQ(peers.printer.registrations.size(), registrations);
  EXPECT_FALSE(log.contains(token));
}
