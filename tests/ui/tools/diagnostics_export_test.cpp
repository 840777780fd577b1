#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/logger.h"
#include "core/os_error.h"
#include "platform/os_info.h"
#include "support/fake_manager.h"
#include "ui/tools/diagnostics_report.h"
#include "ui/tools/log_archive.h"
#include "ui/tools/log_export.h"

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint at(const QDateTime& local) { return TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch())); }

const QDateTime generated(QDate(2026, 3, 4), QTime(5, 6, 7, 89));

PrinterConfig printer(QString id, QString lanSerial, std::optional<QString> cloudSerial, QString ip,
                      bool registered) {
  PrinterConfig config;
  config.id = std::move(id);
  config.type = PrinterType::prusa;
  config.lanSerial = std::move(lanSerial);
  config.cloudSerial = std::move(cloudSerial);
  config.ipAddress = std::move(ip);
  config.registered = registered;
  return config;
}

QStringList numberedLines(int count) {
  QStringList lines;
  for (int i = 1; i <= count; ++i) lines << QStringLiteral("line %1").arg(i);
  return lines;
}

struct ZipEntry {
  QString name;
  QByteArray content;
  quint32 attributes = 0;
  quint8 opsys = 0;
};

QList<ZipEntry> readZip(const QByteArray& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!zip) {
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a readable zip";
    return {};
  }
  QList<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(zip, index, 0, &stat);
    ZipEntry entry;
    entry.name = QString::fromUtf8(stat.name);
    entry.content.resize(static_cast<qsizetype>(stat.size));
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    zip_fread(file, entry.content.data(), stat.size);
    zip_fclose(file);
    zip_file_get_external_attributes(zip, index, 0, &entry.opsys, &entry.attributes);
    entries << entry;
  }
  zip_close(zip);
  return entries;
}

// Records what the save run revealed and copied; writes through the real writer unless
// a test swaps it.
struct ExportProbe {
  QStringList revealed;
  QStringList copied;
  bool clipboardWorks = true;

  LogExport::Seams seams(QStringList folders) {
    LogExport::Seams s;
    s.folders = std::move(folders);
    s.reveal = [this](const QString& path) { revealed << path; };
    s.copy = [this](const QString& text) {
      if (!clipboardWorks) return false;
      copied << text;
      return true;
    };
    return s;
  }
};

}  // namespace

TEST(DiagnosticsReport, LinesForEachKindOfPrinterAndAccount) {
  struct Case {
    const char* name;
    QString email;
    QList<PrinterConfig> printers;
    QHash<QString, PrinterRuntimeState> runtime;
    QString lanStatus;
    int lanPort;
    QStringList expectedMiddle;  // from "Account email" to the blank line after the printers
  };
  PrinterRuntimeState reporting;
  reporting.connection = BridgeConnectionState::online;
  reporting.lanConnected = true;
  reporting.cloudConnected = true;
  reporting.lastReportAt = QDateTime(QDate(2026, 3, 4), QTime(5, 0, 1, 250));
  reporting.cloudError = QStringLiteral("quota exceeded");
  PrinterRuntimeState cloudLinkedButLan = reporting;
  cloudLinkedButLan.connection = BridgeConnectionState::lanOnly;
  cloudLinkedButLan.cloudError.reset();

  const QList<Case> cases = {
      {"no e-mail, no printers, LAN server stopped",
       {},
       {},
       {},
       QStringLiteral("LAN camera stream: stopped"),
       18765,
       {QStringLiteral("Account email: (none set)  (PIN excluded)"), QString(), QStringLiteral("Printers (0):"),
        QString()}},
      {"cloud serial preferred, lan serial otherwise, unknown state is offline",
       QStringLiteral("ann@example.org"),
       {printer(QStringLiteral("a"), QStringLiteral("LAN-A"), QStringLiteral("CLOUD-A"), QStringLiteral("10.0.0.5"), true),
        printer(QStringLiteral("b"), QStringLiteral("LAN-B"), std::nullopt, QStringLiteral("10.0.0.6"), false)},
       {{QStringLiteral("a"), reporting}},
       QStringLiteral("LAN camera stream: 2 clients"),
       18800,
       {QStringLiteral("Account email: ann@example.org  (PIN excluded)"), QString(), QStringLiteral("Printers (2):"),
        QStringLiteral("  \u2022 CLOUD-A  (Prusa)"),
        QStringLiteral("      ip=10.0.0.5  registered=true  online=true  cloudOnline=true"),
        QStringLiteral("      lastOnline=2026-03-04T05:00:01.250  error=quota exceeded"),
        QStringLiteral("  \u2022 LAN-B  (Prusa)"),
        QStringLiteral("      ip=10.0.0.6  registered=false  online=false  cloudOnline=false"),
        QStringLiteral("      lastOnline=never"), QString()}},
      {"cloud flag alone is not cloud online",
       QStringLiteral("ann@example.org"),
       {printer(QStringLiteral("c"), QStringLiteral("LAN-C"), QStringLiteral(""), QStringLiteral("10.0.0.7"), true)},
       {{QStringLiteral("c"), cloudLinkedButLan}},
       QStringLiteral("LAN camera stream: stopped"),
       18765,
       {QStringLiteral("Account email: ann@example.org  (PIN excluded)"), QString(), QStringLiteral("Printers (1):"),
        QStringLiteral("  \u2022 LAN-C  (Prusa)"),
        QStringLiteral("      ip=10.0.0.7  registered=true  online=true  cloudOnline=false"),
        QStringLiteral("      lastOnline=2026-03-04T05:00:01.250"), QString()}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridgeManager manager;
    manager.storedCredentials.email = c.email;
    manager.storedCredentials.pin = QStringLiteral("secret-pin-4321");
    manager.printerList = c.printers;
    manager.runtime = c.runtime;
    manager.lanStatus = c.lanStatus;
    manager.lanPort = c.lanPort;
    manager.statusSummary = QStringLiteral("Connected to Halcy Cloud");
    manager.diagnostics = Json::object();
    manager.diagnostics["app"] = "Ventrix Bridge";
    manager.diagnostics["cloud"] = Json::object({{"connected", true}});

    const QString report = DiagnosticsReport::build(manager, at(generated));
    EXPECT_FALSE(report.contains(QStringLiteral("secret-pin-4321")));
    ASSERT_TRUE(report.endsWith(QLatin1Char('\n')));
    const QStringList lines = report.chopped(1).split(QLatin1Char('\n'));

    QStringList expected = {QStringLiteral("Ventrix Bridge \u2014 diagnostics"),
                            QStringLiteral("Generated: 2026-03-04T05:06:07.089"),
                            QStringLiteral("App version: ") + AppConfig::version,
                            QStringLiteral("Platform: ") + platformText(),
                            QStringLiteral("Cloud status: Connected to Halcy Cloud"),
                            QStringLiteral("LAN MJPEG: ") + c.lanStatus};
    expected += c.expectedMiddle;
    expected << QStringLiteral("Health snapshot (same as http://<bridge-ip>:%1/diagnostics):").arg(c.lanPort);
    // Two-space indent, keys in insertion order.
    expected << QStringLiteral("{") << QStringLiteral("  \"app\": \"Ventrix Bridge\",")
             << QStringLiteral("  \"cloud\": {") << QStringLiteral("    \"connected\": true") << QStringLiteral("  }")
             << QStringLiteral("}");
    EXPECT_EQ(lines, expected);
  }
}

TEST(DiagnosticsReport, ClipboardKeepsTheNewest300Lines) {
  struct Case {
    int kept;
    int shown;
  };
  for (const Case c : {Case{800, 300}, Case{12, 12}, Case{0, 0}}) {
    SCOPED_TRACE(c.kept);
    const QStringList log = numberedLines(c.kept);
    const QString text = DiagnosticsReport::clipboardText(QStringLiteral("REPORT\n"), log);
    const QStringList shown = log.mid(c.kept - c.shown);
    EXPECT_EQ(text, QStringLiteral("REPORT\n\nRecent log (%1 lines):\n").arg(c.shown) + shown.join(QLatin1Char('\n')) +
                        QStringLiteral("\n"));
  }
}

TEST(DiagnosticsReport, ArchiveNameIsLocalTimeWithoutColonsOrFraction) {
  EXPECT_EQ(DiagnosticsReport::archiveName(at(generated)), QStringLiteral("ventrix-bridge-logs-2026-03-04T05-06-07.zip"));
  // Microseconds change the stamp's form but not the name.
  EXPECT_EQ(DiagnosticsReport::archiveName(at(generated) + std::chrono::microseconds(7)),
            QStringLiteral("ventrix-bridge-logs-2026-03-04T05-06-07.zip"));
}

TEST(LogArchive, EntriesReadBackInOrderAsUnixFiles0644) {
  const QString report = QStringLiteral("Ventrix Bridge \u2014 diagnostics\n\u2022 \u00fc\n");
  const QString log = numberedLines(500).join(QLatin1Char('\n'));
  const QByteArray bytes =
      LogArchive::build({{QStringLiteral("diagnostics.txt"), report}, {QStringLiteral("log.txt"), log}});
  const QList<ZipEntry> entries = readZip(bytes);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].name, QStringLiteral("diagnostics.txt"));
  EXPECT_EQ(entries[0].content, report.toUtf8());
  EXPECT_EQ(entries[1].name, QStringLiteral("log.txt"));
  EXPECT_EQ(entries[1].content, log.toUtf8());
  for (const ZipEntry& entry : entries) {
    EXPECT_EQ(entry.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(entry.attributes >> 16, 0100644u);
  }
  // The repetitive log compresses: a stored archive would be larger than its text.
  EXPECT_LT(bytes.size(), log.toUtf8().size());
}

TEST(LogExport, SavesIntoFirstWritableFolderAndRevealsIt) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // A plain file where a folder's parent should be: no one, root included, can make the folder.
  QFile blocker(root.filePath(QStringLiteral("blocker")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString downloads = root.filePath(QStringLiteral("blocker/Downloads"));
  const QString appData = root.filePath(QStringLiteral("missing/parents/share"));
  const QString documents = root.filePath(QStringLiteral("Documents"));

  ExportProbe probe;
  const QStringList log = {QStringLiteral("first"), QStringLiteral("second")};
  const LogExport::Outcome outcome = LogExport::save(probe.seams({downloads, appData, documents}),
                                                     QStringLiteral("REPORT\n"), log, at(generated));

  const QString expectedPath = QDir(appData).filePath(QStringLiteral("ventrix-bridge-logs-2026-03-04T05-06-07.zip"));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.path, expectedPath);
  EXPECT_EQ(outcome.notice, QStringLiteral("Saved logs to ") + expectedPath);
  EXPECT_EQ(outcome.duration, std::chrono::seconds(6));
  EXPECT_EQ(probe.revealed, QStringList{expectedPath});
  EXPECT_TRUE(probe.copied.isEmpty());
  EXPECT_FALSE(QDir(documents).exists());

  QFile saved(expectedPath);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QList<ZipEntry> entries = readZip(saved.readAll());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].content, QByteArray("REPORT\n"));
  EXPECT_EQ(entries[1].content, QByteArray("first\nsecond"));  // no final line feed
  // Atomic write: nothing but the archive is left in the folder.
  EXPECT_EQ(QDir(appData).entryList(QDir::Files | QDir::Hidden), QStringList{saved.fileName().section('/', -1)});
}

TEST(LogExport, EveryFolderFailingFallsBackToTheClipboard) {
  struct Case {
    const char* name;
    QStringList folders;
    std::optional<int> writeErrno;  // the writer fails with this error number
    bool clipboardWorks;
    QString notice;
  };
  const QString fallback = QStringLiteral(
      "). The diagnostics were copied to the clipboard instead \u2014 paste them into an email to support.");
  const QList<Case> cases = {
      {"descriptors exhausted", {QStringLiteral("/a"), QStringLiteral("/b")}, EMFILE, true,
       QStringLiteral("Could not save a file (the bridge has too many files open") + fallback},
      {"plain write failure", {QStringLiteral("/a")}, EACCES, true,
       QStringLiteral("Could not save a file (No writable folder for logs (denied /a/x)") + fallback},
      {"no folder at all", {}, std::nullopt, true,
       QStringLiteral("Could not save a file (No writable folder for logs (unknown)") + fallback},
      {"clipboard fails too", {QStringLiteral("/a")}, EACCES, false,
       QStringLiteral("Could not save logs: No writable folder for logs (denied /a/x)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    QStringList folders;
    for (const QString& f : c.folders) folders << root.path() + f;
    ExportProbe probe;
    probe.clipboardWorks = c.clipboardWorks;
    LogExport::Seams seams = probe.seams(folders);
    const QString rootPath = root.path();
    seams.write = [&c, rootPath](const QString& path, const QByteArray&) {
      // The message hides the cause so only the error number can tell exhaustion.
      throw OsError(QStringLiteral("denied ") + QString(path).remove(rootPath).section('/', 0, -2) + "/x", c.writeErrno);
    };
    const LogExport::Outcome outcome =
        LogExport::save(seams, QStringLiteral("REPORT\n"), numberedLines(3), at(generated));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.notice, c.notice);
    EXPECT_EQ(outcome.duration, std::chrono::seconds(10));
    EXPECT_TRUE(probe.revealed.isEmpty());
    if (c.clipboardWorks) {
      ASSERT_EQ(probe.copied.size(), 1);
      EXPECT_TRUE(probe.copied[0].startsWith(QStringLiteral("REPORT\n\nRecent log (3 lines):\n")));
    }
  }
}

TEST(LogExport, RealWriterReportsDescriptorExhaustion) {
  QTemporaryDir root;
  std::exception_ptr error;
  {
    // Use up every descriptor below a tiny limit, then try to write.
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    QList<int> held;
    struct rlimit tight = old;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      held << fd;
    }
    try {
      LogExport::writeToFirstFolder({root.path()}, QStringLiteral("x.zip"), QByteArray("zip"));
    } catch (...) {
      error = std::current_exception();
    }
    for (int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(LogExport::shortError(error), QStringLiteral("the bridge has too many files open"));
}
