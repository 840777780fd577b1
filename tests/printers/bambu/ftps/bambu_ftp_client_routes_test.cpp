#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/temp_folder.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "support/ftps_peer.h"
#include "support/test_support.h"

namespace {

const QString printerAddress = QStringLiteral("127.0.4.2");
const QString code = QStringLiteral("12345678");

// Helper programs as on this system, with the python and shell choices of the test.
struct ToolsScope {
  explicit ToolsScope(QStringList python = {QStringLiteral("/usr/bin/python3")},
                      std::optional<QString> executableDirectory = std::nullopt) {
    BambuFtpClient::Tools tools;
    tools.pythonCandidates = std::move(python);
    tools.loginShells = {};
    tools.curlCandidates = {};
    tools.curlCellars = {};
    tools.executableDirectory = executableDirectory.value_or(emptyDirectory.path());
    BambuFtpClient::setTools(tools);
  }
  ~ToolsScope() { BambuFtpClient::setTools({}); }
  QTemporaryDir emptyDirectory;
};

FtpsPrinterPeer::Options printer(const std::function<void(FtpsPrinterPeer::Options&)>& tweak = {}) {
  FtpsPrinterPeer::Options options;
  options.address = printerAddress;
  options.accessCode = code;
  if (tweak) tweak(options);
  return options;
}

QString uploadOutcome(BambuFtpClient& client, const QString& local, const QString& name) {
  return failureOf(client.uploadFile(local, name), 60s);
}

}  // namespace

TEST(BambuFtpClientRoutes, PythonScriptUploadsFromItsCheckedPrivateCopy) {
  ToolsScope tools;
  FtpsPrinterPeer peer(printer());
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("Benchy.gcode.3mf"), QByteArray(200000, 'b'));
  BambuFtpClient client(printerAddress, code, QStringLiteral("P1S"));

  LogCapture log;
  ASSERT_EQ(uploadOutcome(client, local, QStringLiteral("Benchy.gcode.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("Benchy.3mf")), QByteArray(200000, 'b'));
  const QString copy = privateTempFolder() + QStringLiteral("/ventrix_bambu_ftps_upload.py");
  const QStringList lines = log.messages(QStringLiteral("PRINT"));
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("FTPS using Python ImplicitFTP_TLS (/usr/bin/python3 + %1)").arg(copy));
  EXPECT_EQ(lines[1], QStringLiteral("FTPS upload /Benchy.3mf → 127.0.4.2:990 via python model=P1S"));
  EXPECT_EQ(lines[2], QStringLiteral("FTPS ftps connect 127.0.4.2:990 model=P1S tls12=1 prot_c=0 → /Benchy.3mf (200000 bytes)"));
  EXPECT_TRUE(lines.last().startsWith(QStringLiteral("FTPS upload ok /Benchy.3mf 200000B in "))) << lines.last().toStdString();
  EXPECT_FALSE(log.contains(code));
  // PROT P for models other than A1, and no TYPE command.
  EXPECT_TRUE(peer.commands().contains(QStringLiteral("PROT P")));
  EXPECT_FALSE(peer.commands().contains(QStringLiteral("TYPE I")));
  EXPECT_EQ(QFile(copy).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());

  // A copy changed on disk is never run: it is written again from the carried text.
  {
    QFile tampered(copy);
    ASSERT_TRUE(tampered.open(QIODevice::WriteOnly));
    tampered.write("import sys\nsys.exit(0)\n");
  }
  LogCapture second;
  ASSERT_EQ(uploadOutcome(client, local, QStringLiteral("Second.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("Second.3mf")).size(), 200000);
  QFile restored(copy);
  ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
  EXPECT_EQ(restored.readAll(), BambuFtpClient::embeddedUploadScript());
  // The "using" line is written once per run.
  EXPECT_EQ(second.count(QStringLiteral("FTPS using Python")), 0);
}

TEST(BambuFtpClientRoutes, ScriptBesideTheExecutableIsPreferred) {
  QTemporaryDir exeDir;
  QFile::copy(QStringLiteral(VENTRIX_SOURCE_DIR "/tool/bambu_ftps_upload.py"),
              exeDir.filePath(QStringLiteral("bambu_ftps_upload.py")));
  ToolsScope tools({QStringLiteral("/usr/bin/python3")}, exeDir.path());
  FtpsPrinterPeer peer(printer());
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "abc");
  BambuFtpClient client(printerAddress, code, QStringLiteral("Bambu Lab A1 mini"));
  LogCapture log;
  ASSERT_EQ(uploadOutcome(client, local, QStringLiteral("a.3mf")), QString());
  EXPECT_TRUE(log.contains(QStringLiteral("FTPS using Python ImplicitFTP_TLS (/usr/bin/python3 + %1/bambu_ftps_upload.py)")
                               .arg(exeDir.path())));
  EXPECT_TRUE(log.contains(QStringLiteral("prot_c=1")));
  EXPECT_TRUE(peer.commands().contains(QStringLiteral("PROT C")));
}

TEST(BambuFtpClientRoutes, RejectionStopsTheChain) {
  struct Case {
    const char* name;
    FtpsPrinterPeer::Options options;
    QString accessCode;
    QString message;
  };
  const QList<Case> cases = {
      {"wrong access code", printer(), QStringLiteral("wrong"),
       QStringLiteral("FTP upload failed: FTP permission error: 530 Authentication failed. — printer rejected the "
                      "access code (it changes when Developer Mode or LAN Only Mode is toggled); use Update Access Code.")},
      {"SD card refuses the file", printer([](auto& o) { o.storRefuse = 553; }), code,
       QStringLiteral("FTP upload failed: FTP permission error: 553 Could not create file. | 553 = could not create "
                      "file (SD card missing/full/wrong format). — printer rejected create/overwrite (insert/format "
                      "SD card FAT32/exFAT, free space, or delete the existing file).")},
  };
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsScope tools;
    FtpsPrinterPeer peer(c.options);
    // An A1 would try the built-in client next; a rejection must stop it.
    BambuFtpClient client(printerAddress, c.accessCode, QStringLiteral("A1"));
    LogCapture log;
    EXPECT_EQ(uploadOutcome(client, local, QStringLiteral("a.3mf")), c.message);
    EXPECT_FALSE(log.contains(QStringLiteral("trying")));
    EXPECT_FALSE(log.contains(QStringLiteral("via native")));
  }
}

TEST(BambuFtpClientRoutes, WithoutPythonEveryUploadSearchesAgainAndFallsBack) {
  QTemporaryDir bin;
  const QString python = bin.filePath(QStringLiteral("python3"));
  ToolsScope tools({python});
  FtpsPrinterPeer peer(printer());
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("part[1] #2.3mf"), QByteArray(5000, 'c'));

  // Not an A1: curl comes straight after python.
  BambuFtpClient p1s(printerAddress, code, QStringLiteral("P1S"));
  LogCapture log;
  ASSERT_EQ(uploadOutcome(p1s, local, QStringLiteral("part[1] #2.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("part[1]__2.3mf")).size(), 5000);
  QStringList lines = log.messages(QStringLiteral("PRINT"));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral("FTPS Python upload failed (python not found) — trying curl fallback"));
  EXPECT_EQ(lines[1], QStringLiteral("FTPS upload /part[1]__2.3mf → 127.0.4.2:990 via /usr/bin/curl"));
  EXPECT_FALSE(log.contains(QStringLiteral("native")));

  // An A1 goes to the built-in client before curl.
  BambuFtpClient a1(printerAddress, code, QStringLiteral("A1 mini"));
  LogCapture logA1;
  ASSERT_EQ(uploadOutcome(a1, local, QStringLiteral("second.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("second.3mf")).size(), 5000);
  lines = logA1.messages(QStringLiteral("PRINT"));
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral("FTPS Python upload failed (python not found) — trying native FTPS"));
  EXPECT_EQ(lines[1], QStringLiteral("FTPS upload /second.3mf → 127.0.4.2:990 via native FTPS (PROT C)"));
  EXPECT_FALSE(logA1.contains(QStringLiteral("curl")));

  // A failed search is not remembered: python installed now is used by the next upload.
  ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/python3"), python));
  LogCapture logLater;
  ASSERT_EQ(uploadOutcome(p1s, local, QStringLiteral("third.3mf")), QString());
  EXPECT_TRUE(logLater.contains(QStringLiteral("via python model=P1S")));
}

TEST(BambuFtpClientRoutes, NativeFailureFallsBackToCurlAndCurlFailureEndsTheUpload) {
  ToolsScope tools(QStringList{});
  // The printer ends every transfer with 426 and reports a different size: neither
  // the built-in client nor curl can confirm the file.
  FtpsPrinterPeer peer(printer([](auto& o) {
    o.storFinal = 426;
    o.sizeOffset = 1;
  }));
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "abc");
  BambuFtpClient client(printerAddress, code, QStringLiteral("A1"));
  LogCapture log;
  const QString outcome = uploadOutcome(client, local, QStringLiteral("a.3mf"));
  EXPECT_TRUE(outcome.startsWith(QStringLiteral("FTP upload failed (exit "))) << outcome.toStdString();
  EXPECT_TRUE(outcome.contains(QStringLiteral("curl: ("))) << outcome.toStdString();
  EXPECT_TRUE(log.contains(
      QStringLiteral("FTPS native upload failed (STOR /a.3mf → 426 Transfer aborted by the printer.) — trying curl fallback")));
}

TEST(BambuFtpClientRoutes, CurlGetsQuotedCredentialsOnItsInput) {
  ToolsScope tools(QStringList{});
  const QString tricky = QStringLiteral("a\"b\\c 7");
  FtpsPrinterPeer peer(printer([&](auto& o) { o.accessCode = tricky; }));
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("a.3mf"), "abc");
  BambuFtpClient client(printerAddress, tricky, QStringLiteral("X1C"));
  ASSERT_EQ(uploadOutcome(client, local, QStringLiteral("a.3mf")), QString());
  EXPECT_EQ(peer.content(QStringLiteral("a.3mf")), QByteArray("abc"));

  BambuFtpClient refused(printerAddress, QStringLiteral("12\r\nDELE a.3mf"), QStringLiteral("X1C"));
  EXPECT_EQ(uploadOutcome(refused, local, QStringLiteral("a.3mf")),
            QStringLiteral("FTP upload failed: the access code contains control characters; use Update Access Code."));
}

TEST(BambuFtpClientRoutes, OneTransferPerPrinterAtATime) {
  ToolsScope tools;
  FtpsPrinterPeer peer(printer());
  QTemporaryDir dir;
  const QString local = writeFile(dir, QStringLiteral("b.3mf"), QByteArray(100000, 'x'));
  BambuFtpClient client(printerAddress, code, QStringLiteral("P1S"));
  LogCapture log;
  // The first fails (its file is missing) without holding back the second.
  auto first = client.uploadFile(dir.filePath(QStringLiteral("missing.3mf")), QStringLiteral("first.3mf"));
  auto second = client.uploadFile(local, QStringLiteral("second.3mf"));
  EXPECT_THROW(runTask(std::move(first), 60s), StateError);
  runTask(std::move(second), 60s);
  EXPECT_EQ(peer.content(QStringLiteral("second.3mf")).size(), 100000);
  const QStringList lines = log.messages(QStringLiteral("PRINT"));
  const qsizetype firstEnd = lines.lastIndexOf(QRegularExpression(QStringLiteral("^FTPS upload /first.3mf .*curl")));
  const qsizetype secondStart = lines.indexOf(QRegularExpression(QStringLiteral("^FTPS upload /second.3mf .*")));
  ASSERT_GE(firstEnd, 0);
  EXPECT_GT(secondStart, firstEnd);
}

TEST(BambuFtpClientRoutes, DeleteOnlyWhileStillWanted) {
  ToolsScope tools;
  FtpsPrinterPeer peer(printer());
  peer.put(QStringLiteral("done.3mf"), "d");
  BambuFtpClient client(printerAddress, code, QStringLiteral("P1S"));

  LogCapture log;
  runTask(client.deleteFile(QStringLiteral("done.3mf"), [] { return false; }), 20s);
  EXPECT_TRUE(log.lines().isEmpty());
  EXPECT_TRUE(QFile::exists(peer.path(QStringLiteral("done.3mf"))));

  runTask(client.deleteFile(QStringLiteral("done.gcode.3mf"), [] { return true; }), 20s);
  EXPECT_FALSE(QFile::exists(peer.path(QStringLiteral("done.3mf"))));
  runTask(client.deleteFile(QStringLiteral("done.3mf"), [] { return true; }), 20s);
  EXPECT_EQ(log.messages(QStringLiteral("PRINT")), (QStringList{"SD cleanup: deleted /done.3mf from 127.0.4.2",
                                          "SD cleanup: /done.3mf already gone on 127.0.4.2"}));

  BambuFtpClient unreachable(QStringLiteral("127.0.4.3"), code, QStringLiteral("P1S"));
  runTask(unreachable.deleteFile(QStringLiteral("done.3mf"), [] { return true; }), 30s);
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] SD cleanup: could not delete /done.3mf on 127.0.4.3: ")));
}

TEST(BambuFtpClientRoutes, TimelapseDownloadTriesEachPlace) {
  ToolsScope tools;
  FtpsPrinterPeer peer(printer());
  QTemporaryDir target;
  BambuFtpClient client(printerAddress, code, QStringLiteral("P1S"));

  EXPECT_EQ(runTask(client.downloadTimelapse(target.path()), 60s), std::nullopt);
  // "/timelapse.mp4" and "timelapse.mp4" are the same place on the printer.
  const QStringList tried = peer.commands().filter(QStringLiteral("timelapse"));
  EXPECT_EQ(tried, (QStringList{"CWD timelapse", "SIZE timelapse.mp4", "SIZE timelapse.mp4", "SIZE timelapse.avi"}));
  EXPECT_TRUE(QDir(target.path()).isEmpty());

  peer.put(QStringLiteral("timelapse.avi"), "avi");
  EXPECT_EQ(runTask(client.downloadTimelapse(target.path()), 60s), target.filePath(QStringLiteral("timelapse.avi")));

  peer.put(QStringLiteral("timelapse/timelapse.mp4"), QByteArray(300000, 'v'));
  const auto mp4 = runTask(client.downloadTimelapse(target.path()), 60s);
  ASSERT_EQ(mp4, target.filePath(QStringLiteral("timelapse.mp4")));
  QFile file(*mp4);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray(300000, 'v'));
}
