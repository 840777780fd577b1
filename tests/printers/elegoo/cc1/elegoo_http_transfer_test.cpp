#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "printers/elegoo/elegoo_http_transfer.h"
#include "support/fake_centauri_carbon.h"
#include "support/test_support.h"

namespace {

const QString transferAddress = QStringLiteral("127.0.3.21");
const QString transferNobodyAddress = QStringLiteral("127.0.3.29");

ElegooHttpTransferTimings transferTimings() {
  ElegooHttpTransferTimings t;
  // Room for a 1 MiB chunk on a loaded machine; the withheld answer waits this long.
  t.chunk = 3s;
  t.availability = 800ms;
  t.availabilityTry = 200ms;
  t.availabilityPause = 100ms;
  return t;
}

ElegooHttpTransfer transfer(const QString& address = transferAddress) {
  return ElegooHttpTransfer(address, 3030, [] { return QStringLiteral("SN-CC1"); }, transferTimings());
}

QByteArray patterned(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

}  // namespace

TEST(ElegooHttpTransfer, SendsTheFileInChunksOfOneMebibyteThenFindsItServed) {
  struct Case {
    qint64 size;
    QList<qint64> offsets;
  };
  const Case cases[] = {
      {1, {0}},
      {1048576, {0}},
      {1048577, {0, 1048576}},
      {3 * 1048576 + 5, {0, 1048576, 2097152, 3145728}},
  };
  FakeCentauriCarbon printer(transferAddress);
  printer.start();
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    printer.chunks.clear();
    const QByteArray content = patterned(c.size);
    const QString name = QStringLiteral("Benchy %1 ä.gcode").arg(c.size);
    const QString path = writeFile(dir, QStringLiteral("job.gcode"), content);
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    LogCapture log;
    runTask(transfer().upload(path, name));

    ASSERT_EQ(printer.chunks.size(), c.offsets.size());
    QByteArray received;
    for (int i = 0; i < printer.chunks.size(); ++i) {
      const FakeCentauriCarbon::Chunk& chunk = printer.chunks[i];
      EXPECT_EQ(chunk.fieldOrder,
                (std::vector<QByteArray>{"Check", "S-File-MD5", "Offset", "Uuid", "TotalSize", "File"}));
      EXPECT_EQ(chunk.fields.at("Check"), "1");
      EXPECT_EQ(chunk.fields.at("S-File-MD5"), md5);
      EXPECT_EQ(chunk.fields.at("Offset"), QByteArray::number(c.offsets[i]));
      EXPECT_EQ(chunk.fields.at("TotalSize"), QByteArray::number(c.size));
      EXPECT_EQ(chunk.fields.at("Uuid"), printer.chunks[0].fields.at("Uuid"));
      EXPECT_EQ(chunk.fileName, name.toUtf8());
      EXPECT_EQ(chunk.contentType, "application/octet-stream");
      EXPECT_EQ(chunk.accept, "application/json");
      EXPECT_TRUE(chunk.contentTypeHeader.startsWith("multipart/form-data; boundary="));
      received += chunk.content;
    }
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(QString::fromLatin1(printer.chunks[0].fields.at("Uuid")))
                    .hasMatch());
    EXPECT_EQ(received, content);
    EXPECT_TRUE(printer.servedFiles.count(name));
    EXPECT_EQ(log.messages(QStringLiteral("PRINT")),
              (QStringList{QStringLiteral("Elegoo upload SN-CC1 %1 (%2 bytes, md5=%3)")
                               .arg(name)
                               .arg(c.size)
                               .arg(QString::fromLatin1(md5)),
                           QStringLiteral("Elegoo upload SN-CC1 %1 complete").arg(name)}));
    EXPECT_TRUE(log.messages(QStringLiteral("WARN")).isEmpty());
  }
}

TEST(ElegooHttpTransfer, AFailedChunkEndsTheUploadNamingItsOffset) {
  struct Case {
    const char* name;
    qint64 failAt;
    FakeCentauriCarbon::HttpAnswer answer;
    QString error;
  };
  const QByteArray longText(300, 'x');
  const Case cases[] = {
      {"rejected code", 1048576, {200, FakeCentauriCarbon::chunkRejected(-2)},
       QStringLiteral("Elegoo upload chunk at 1048576 rejected (code=111111): offset does not match printer state")},
      {"bad status", 0, {500, "{}"}, QStringLiteral("Elegoo upload chunk at 0 failed: HTTP 500")},
      {"an answer that is no JSON", 0, {200, longText},
       QStringLiteral("Elegoo upload chunk at 0 rejected (code=null): ") + QString(200, QLatin1Char('x')) +
           QStringLiteral("…")},
      {"no answer", 1048576, {0, {}}, QStringLiteral("Elegoo upload chunk at 1048576 failed: no answer within 3 s")},
      {"an answer too large to take", 0, {200, QByteArray(5 * 1048576, ' ')},
       QStringLiteral("Elegoo upload chunk at 0 failed: answer of 5242880 bytes is over the 4 MiB limit")},
  };
  FakeCentauriCarbon printer(transferAddress);
  printer.start();
  QTemporaryDir dir;
  const QString path = writeFile(dir, QStringLiteral("job.gcode"), patterned(3 * 1048576));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer.chunks.clear();
    printer.chunkAnswer = [&c](const FakeCentauriCarbon::Chunk&, qint64 offset)
        -> std::optional<FakeCentauriCarbon::HttpAnswer> {
      if (offset == c.failAt) return c.answer;
      return std::nullopt;
    };
    LogCapture log;
    EXPECT_EQ(failureOf(transfer().upload(path, QStringLiteral("a.gcode"))), c.error);
    // No retry, no later chunk, no wait for the file.
    EXPECT_EQ(printer.chunks.size(), c.failAt / 1048576 + 1);
    EXPECT_TRUE(printer.headTimesMs.isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("complete")));
  }
}

TEST(ElegooHttpTransfer, RefusesEmptyAndUnreachable) {
  QTemporaryDir dir;
  EXPECT_EQ(failureOf(transfer().upload(writeFile(dir, QStringLiteral("empty.gcode"), {}), QStringLiteral("e.gcode"))),
            QStringLiteral("Refusing to upload empty file e.gcode"));
  EXPECT_EQ(failureOf(transfer(transferNobodyAddress).upload(writeFile(dir, QStringLiteral("a.gcode"), "G28\n"),
                                                     QStringLiteral("a.gcode"))),
            QStringLiteral("Elegoo upload chunk at 0 failed: Connection refused"));
}

TEST(ElegooHttpTransfer, AFileNeverServedDelaysTheStartByTheWaitAndWarnsOnce) {
  FakeCentauriCarbon printer(transferAddress);
  printer.headNotFound = true;
  printer.start();
  QTemporaryDir dir;
  LogCapture log;
  // A check may take the whole wait: one given up early under load would let the next
  // one follow without a pause.
  ElegooHttpTransferTimings timings = transferTimings();
  timings.availabilityTry = timings.availability;
  const auto started = std::chrono::steady_clock::now();
  runTask(ElegooHttpTransfer(transferAddress, 3030, [] { return QStringLiteral("SN-CC1"); }, timings)
              .upload(writeFile(dir, QStringLiteral("a.gcode"), "G28\n"), QStringLiteral("a b.gcode")));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 800ms);
  // Far below the default wait of 20 s; the rest is what a loaded machine adds.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            QStringList{QStringLiteral(
                "Elegoo upload SN-CC1 a b.gcode accepted but not servable after 0s — starting the print anyway")});
  EXPECT_TRUE(log.messages(QStringLiteral("PRINT")).contains(QStringLiteral("Elegoo upload SN-CC1 a b.gcode complete")));
  // Checked again after each pause; the last pause may be cut short by the end of the wait.
  ASSERT_GE(printer.headTimesMs.size(), 4);
  for (int i = 1; i < printer.headTimesMs.size() - 1; ++i) {
    EXPECT_GE(printer.headTimesMs[i] - printer.headTimesMs[i - 1], 90);
  }
}

TEST(ElegooHttpTransfer, DescribesThePrintersErrorNumbers) {
  struct Case {
    QByteArray body;
    QString text;
  };
  const Case cases[] = {
      {FakeCentauriCarbon::chunkRejected(-1), QStringLiteral("offset error")},
      {FakeCentauriCarbon::chunkRejected(-2), QStringLiteral("offset does not match printer state")},
      {FakeCentauriCarbon::chunkRejected(-3), QStringLiteral("printer could not open the file")},
      {FakeCentauriCarbon::chunkRejected(-4), QStringLiteral("unknown printer error")},
      {FakeCentauriCarbon::chunkRejected(7), QStringLiteral("printer error 7")},
      {R"({"code":"111111","messages":[{"message":"-3"}]})", QStringLiteral("printer could not open the file")},
      {R"({"code":"111111","messages":[]})", QStringLiteral(R"({"code":"111111","messages":[]})")},
      {R"({"code":"111111","messages":["busy"]})", QStringLiteral(R"({"code":"111111","messages":["busy"]})")},
      {QByteArray(200, 'y'), QString(200, QLatin1Char('y'))},
      {QByteArray(201, 'y'), QString(200, QLatin1Char('y')) + QStringLiteral("…")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElegooHttpTransfer::describeUploadError(c.body), c.text) << c.body.toStdString();
  }
  EXPECT_EQ(ElegooHttpTransfer::resultCode(R"({"code":"000000"})"), QStringLiteral("000000"));
  EXPECT_EQ(ElegooHttpTransfer::resultCode(R"({"code":0})"), QStringLiteral("0"));
  EXPECT_EQ(ElegooHttpTransfer::resultCode("<html>"), std::nullopt);
}

TEST(ElegooHttpTransfer, DefaultTimings) {
  const ElegooHttpTransferTimings t;
  EXPECT_EQ(t.chunk, 180s);
  EXPECT_EQ(t.availability, 20s);
  EXPECT_EQ(t.availabilityTry, 5s);
  EXPECT_EQ(t.availabilityPause, 400ms);
  EXPECT_EQ(ElegooHttpTransfer::chunkSize, 1048576);
}
