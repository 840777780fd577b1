#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>

#include "printers/bambu/bambu_ftps_native.h"
#include "scripted_ftps_server.h"
#include "support/ftps_peer.h"
#include "support/test_support.h"

namespace {

const QString nativeAddress = QStringLiteral("127.0.4.1");
const QString scriptedAddress = QStringLiteral("127.0.4.9");

// The printer's options, changed by `tweak`.
FtpsPrinterPeer::Options nativePrinter(const std::function<void(FtpsPrinterPeer::Options&)>& tweak = {}) {
  FtpsPrinterPeer::Options options;
  options.address = nativeAddress;
  if (tweak) tweak(options);
  return options;
}

QByteArray randomBytes(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  auto* gen = QRandomGenerator::global();
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(gen->bounded(256));
  return bytes;
}

// Runs one upload and returns the failure text, or empty on success.
QString nativeUploadOutcome(BambuFtpsNative& client, const QString& local, const QString& remote,
                      std::chrono::milliseconds limit = 20s) {
  try {
    runTask(client.upload(local, remote), limit);
    return {};
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
}

}  // namespace

TEST(BambuFtpsNative, UploadsOverAClearDataChannelAndReplacesTheOldFile) {
  FtpsPrinterPeer peer(nativePrinter());
  QTemporaryDir dir;
  // Carriage returns and line feeds in the data must arrive untouched (binary type).
  QByteArray bytes = randomBytes(1024 * 1024 + 1);
  bytes.replace(100, 4, "\r\n\r\n");
  const QString local = writeFile(dir, QStringLiteral("job.3mf"), bytes);

  QStringList messages;
  BambuFtpsNative first(nativeAddress, QStringLiteral("12345678"), 990, 45s,
                        [&](const QString& m) { messages << m; });
  ASSERT_EQ(nativeUploadOutcome(first, local, QStringLiteral("/job.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("job.3mf")), bytes);
  ASSERT_TRUE(waitUntil([&] { return peer.commands().contains(QStringLiteral("QUIT")); }));
  EXPECT_EQ(peer.commands(),
            (QStringList{"USER bblp", "PASS ****", "PBSZ 0", "PROT C", "TYPE I", "DELE /job.3mf", "PASV",
                         "STOR /job.3mf", "QUIT"}));
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[0].startsWith(QStringLiteral("delete skipped: 550 "))) << messages[0].toStdString();
  EXPECT_TRUE(messages[1].startsWith(QStringLiteral("upload ok /job.3mf 1048577B in "))) << messages[1].toStdString();
  EXPECT_TRUE(messages[1].endsWith(QStringLiteral(" KB/s)")));

  messages.clear();
  BambuFtpsNative second(nativeAddress, QStringLiteral("12345678"), 990, 45s,
                         [&](const QString& m) { messages << m; });
  ASSERT_EQ(nativeUploadOutcome(second, local, QStringLiteral("/job.3mf")), QString());
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages[0], QStringLiteral("deleted existing /job.3mf"));
}

TEST(BambuFtpsNative, PrinterVariants) {
  struct Case {
    const char* name;
    FtpsPrinterPeer::Options options;
    QString failure;      // expected start of the failure text; empty: success
    QString logFragment;  // a log message that must appear
  };
  const QList<Case> cases = {
      {"multi-line greeting", nativePrinter([](auto& o) { o.bannerLines = 3; }), {}, {}},
      {"no password asked", nativePrinter([](auto& o) { o.noPassword = true; }), {}, {}},
      {"PASV names a foreign address", nativePrinter([](auto& o) { o.pasvAddress = QStringLiteral("10.255.255.1"); }), {}, {}},
      {"426 with the right size", nativePrinter([](auto& o) { o.storFinal = 426; }), {},
       QStringLiteral("426 after STOR but size matches (4096 B) — treating as ok")},
      {"426 with another size", nativePrinter([](auto& o) {
         o.storFinal = 426;
         o.sizeOffset = 5;
       }),
       QStringLiteral("STOR /part.3mf → 426 "), {}},
  };
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("part.3mf"), randomBytes(4096));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtpsPrinterPeer peer(c.options);
    QStringList messages;
    BambuFtpsNative client(nativeAddress, QStringLiteral("12345678"), 990, 45s,
                           [&](const QString& m) { messages << m; });
    const QString outcome = nativeUploadOutcome(client, local, QStringLiteral("/part.3mf"));
    if (c.failure.isEmpty()) {
      EXPECT_EQ(outcome, QString());
      EXPECT_EQ(peer.content(QStringLiteral("part.3mf")).size(), 4096);
    } else {
      EXPECT_TRUE(outcome.startsWith(c.failure)) << outcome.toStdString();
    }
    if (!c.logFragment.isEmpty()) {
      EXPECT_TRUE(messages.contains(c.logFragment)) << messages.join("\n").toStdString();
    }
    if (c.options.noPassword) {
      EXPECT_FALSE(peer.commands().contains(QStringLiteral("PASS ****")));
    }
  }
}

TEST(BambuFtpsNative, FailureKeepsTheReplyForTheCaller) {
  FtpsPrinterPeer peer(nativePrinter([](auto& o) {
    o.storFinal = 426;
    o.sizeOffset = 1;
  }));
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), randomBytes(10));
  BambuFtpsNative client(nativeAddress, QStringLiteral("12345678"), 990, 45s);
  try {
    runTask(client.upload(local, QStringLiteral("/a.3mf")), 20s);
    FAIL() << "upload succeeded";
  } catch (const FtpReplyException& error) {
    EXPECT_EQ(error.label(), QStringLiteral("STOR /a.3mf"));
    EXPECT_EQ(error.reply().code, 426);
  }
  // The control connection was closed after the failure.
  EXPECT_TRUE(waitUntil([&] { return peer.commands().endsWith(QStringLiteral("QUIT")); }));
}

TEST(BambuFtpsNative, WrongAccessCodeNeverShowsTheCode) {
  FtpsPrinterPeer peer(nativePrinter());
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "x");
  BambuFtpsNative client(nativeAddress, QStringLiteral("wrong-code-77"), 990, 45s);
  const QString outcome = nativeUploadOutcome(client, local, QStringLiteral("/a.3mf"));
  EXPECT_TRUE(outcome.startsWith(QStringLiteral("PASS **** → 530 "))) << outcome.toStdString();
  EXPECT_FALSE(outcome.contains(QStringLiteral("wrong-code-77")));
}

TEST(BambuFtpsNative, DeleteTellsWhetherTheFileWasThere) {
  FtpsPrinterPeer peer(nativePrinter());
  peer.put(QStringLiteral("old.3mf"), "old");
  BambuFtpsNative first(nativeAddress, QStringLiteral("12345678"), 990, 20s);
  EXPECT_TRUE(runTask(first.deleteFile(QStringLiteral("/old.3mf")), 20s));
  EXPECT_FALSE(QFile::exists(peer.path(QStringLiteral("old.3mf"))));
  BambuFtpsNative second(nativeAddress, QStringLiteral("12345678"), 990, 20s);
  EXPECT_FALSE(runTask(second.deleteFile(QStringLiteral("/old.3mf")), 20s));

  BambuFtpsNative refused(nativeAddress, QStringLiteral("bad"), 990, 20s);
  EXPECT_THROW(runTask(refused.deleteFile(QStringLiteral("/old.3mf")), 20s), FtpReplyException);
}

TEST(BambuFtpsNative, MalformedSilentAndClosingServers) {
  struct Case {
    const char* name;
    QByteArray greeting;
    QList<std::optional<QByteArray>> replies;
    QString failure;
  };
  const QByteArray ok = "220 ready\r\n";
  const QList<Case> cases = {
      {"greeting without code", "hello\r\n", {}, QStringLiteral("bad FTP reply: hello")},
      {"busy greeting", "421 Busy\r\n", {}, QStringLiteral("connect → 421 Busy")},
      {"no greeting", "", {}, QStringLiteral("no FTP reply")},
      {"no answer to USER", ok, {std::nullopt}, QStringLiteral("no FTP reply to USER bblp")},
      {"closed after USER", ok, {QByteArray("<close>")}, QStringLiteral("FTP control connection closed")},
      {"PASV without address",
       ok,
       {QByteArray("230 in\r\n"), QByteArray("200 ok\r\n"), QByteArray("200 ok\r\n"), QByteArray("200 ok\r\n"),
        QByteArray("250 gone\r\n"), QByteArray("227 Entering Passive Mode\r\n")},
       QStringLiteral("bad PASV reply: 227 Entering Passive Mode")},
  };
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpsServer server(scriptedAddress, c.greeting, c.replies);
    // Long enough for a loaded machine, short enough for the silent cases.
    BambuFtpsNative client(scriptedAddress, QStringLiteral("12345678"), 990, 1500ms);
    EXPECT_EQ(nativeUploadOutcome(client, local, QStringLiteral("/a.3mf"), 20s), c.failure);
  }
}

TEST(BambuFtpsNative, PassivePortAndTransferLimit) {
  EXPECT_EQ(BambuFtpsNative::parsePasvPort(QStringLiteral("227 Entering Passive Mode (10,0,0,5,1,2).")), 258);
  EXPECT_EQ(BambuFtpsNative::parsePasvPort(QStringLiteral("227 =192,168,1,20,195,80")), 195 * 256 + 80);
  EXPECT_THROW(BambuFtpsNative::parsePasvPort(QStringLiteral("227 passive")), FtpFormatError);
  // A part beyond one byte would wrap into a valid-looking port.
  for (const char* reply : {"227 (10,0,0,5,8388608,0)", "227 (10,0,0,5,0,256)", "227 (10,0,0,5,256,0)",
                            "227 (10,0,0,5,1,99999999999)", "227 (10,0,0,5,2147483647,2147483647)"}) {
    EXPECT_THROW(BambuFtpsNative::parsePasvPort(QString::fromLatin1(reply)), FtpFormatError) << reply;
  }
  EXPECT_EQ(BambuFtpsNative::parsePasvPort(QStringLiteral("227 (10,0,0,5,255,255)")), 65535);
  EXPECT_EQ(BambuFtpsNative::transferTimeLimit(1024 * 1024), 80s);
  EXPECT_EQ(BambuFtpsNative::transferTimeLimit(0), 60s);

  const BambuFtpsNative::Timings defaults;
  EXPECT_EQ(defaults.connectTimeout, 15s);
  EXPECT_EQ(defaults.dataCloseWait, 10s);
  EXPECT_EQ(defaults.quitWait, 5s);
  EXPECT_EQ(defaults.minimumFinalReplyWait, 60s);
  EXPECT_EQ(defaults.transferAllowance, 60s);
}
