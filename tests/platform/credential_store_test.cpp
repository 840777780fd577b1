#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/printer_credential_memory.h"
#include "support/test_support.h"

namespace {

const QString server = QStringLiteral("https://cloud.test.example");

unsigned modeOf(const QString& path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

PrinterConfig printer(const QString& serial, const QString& code) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = PrinterType::bambu;
  config.lanSerial = serial;
  config.ipAddress = QStringLiteral("192.168.1.40");
  config.accessCredential = code;
  return config;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  CredentialStore store{secrets, base.path(), server};

  QString filePath() const { return base.path() + QStringLiteral("/ventrix_bridge/secure_store.json"); }
  QByteArray fileBytes() const {
    QFile file(filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  void writeFile(const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(filePath()).path());
    QFile file(filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  Json fileJson() const { return Json::parse(fileBytes().toStdString()); }
  // The inner document stored under a key.
  Json inner(const char* key) const { return Json::parse(fileJson().at(key).get<std::string>()); }
};

}  // namespace

TEST_F(CredentialStoreTest, FirstRunCreatesTheDirectoryAndReadsEmpty) {
  const QString dir = store.dataDirectory();
  EXPECT_EQ(dir, base.path() + QStringLiteral("/ventrix_bridge"));
  EXPECT_TRUE(QFileInfo(dir).isDir());
  EXPECT_EQ(modeOf(dir), 0700);

  const Credentials credentials = runTask(store.loadCredentials());
  EXPECT_EQ(credentials.email, QString());
  EXPECT_EQ(credentials.pin, QString());
  EXPECT_EQ(credentials.statusServer, server);
  EXPECT_TRUE(runTask(store.loadPrinters()).isEmpty());
  PrinterCredentialMemory memory(store);
  EXPECT_TRUE(runTask(memory.loadAll()).isEmpty());
  EXPECT_FALSE(QFile::exists(filePath()));

  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString publicKey = store.keyFile(id, true);
  EXPECT_EQ(publicKey, dir + QStringLiteral("/keys/") + id + QStringLiteral("/public.pem"));
  EXPECT_EQ(store.keyFile(id, false), dir + QStringLiteral("/keys/") + id + QStringLiteral("/private.pem"));
  EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/keys/") + id).isDir());
  EXPECT_FALSE(QFile::exists(publicKey));
  EXPECT_THROW(store.keyFile(QStringLiteral("../../etc"), true), BridgeException);
}

TEST_F(CredentialStoreTest, EmptyFileReadsEmptyAndTheFirstWriteHoldsOneKey) {
  writeFile("");
  EXPECT_TRUE(runTask(store.loadPrinters()).isEmpty());
  runTask(store.savePrinters(QList<PrinterConfig>{}));
  EXPECT_EQ(fileBytes(), QByteArray(R"({"configured_printers":"[]"})"));
  EXPECT_EQ(modeOf(filePath()), 0600);
  // Nothing but the store file is left beside it (the temporary file was renamed).
  EXPECT_EQ(QDir(store.dataDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("secure_store.json")});
}

TEST_F(CredentialStoreTest, KeysKeepTheirPlaceAndUnknownKeysAreCarriedAlong) {
  writeFile(R"({"zeta":"kept","configured_printers":"[]","other":{"a":1}})");
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QStringLiteral("1234"), QStringLiteral("ignored")}));
  runTask(store.savePrinters(QList<PrinterConfig>{printer(QStringLiteral("01S00A123456789"), QString())}));

  const Json file = fileJson();
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "configured_printers", "other", "halcy_credentials"}));
  EXPECT_EQ(file["zeta"], "kept");
  EXPECT_EQ(file["other"], Json::parse(R"({"a":1})"));
  // Compact, JSON inside JSON, the server address written for reference.
  EXPECT_FALSE(fileBytes().contains(' '));
  EXPECT_EQ(inner("halcy_credentials").dump(),
            R"({"email":"me@example.org","pin":"","statusServer":"https://cloud.test.example"})");
  EXPECT_EQ(inner("configured_printers").size(), 1u);
}

TEST_F(CredentialStoreTest, SecretsLiveInTheSecureStoreAndFollowTheirOwners) {
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("code-a"));
  PrinterConfig b = printer(QStringLiteral("SERIAL-B"), QStringLiteral("code-b"));
  runTask(store.savePrinters(QList<PrinterConfig>{a, b}));
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QStringLiteral("9876"), server}));

  EXPECT_FALSE(fileBytes().contains("code-a"));
  EXPECT_FALSE(fileBytes().contains("9876"));
  EXPECT_EQ(inner("configured_printers")[0]["accessCredential"], "");
  EXPECT_EQ(secrets->entries().size(), 3);

  const QList<PrinterConfig> loaded = runTask(store.loadPrinters());
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].accessCredential, QStringLiteral("code-a"));
  EXPECT_EQ(loaded[1].accessCredential, QStringLiteral("code-b"));
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QStringLiteral("9876"));

  // Dropping a printer drops its secret; clearing the PIN clears its entry.
  runTask(store.savePrinters(QList<PrinterConfig>{b}));
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QString(), server}));
  EXPECT_EQ(secrets->entries().size(), 1);
  EXPECT_EQ(secrets->entries().first(), QStringLiteral("code-b"));
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QString());
}

// The quick look at start reads the file only: no secret is read (the secure store
// may be slow or locked then), a printer that does not read is left out, and a file
// that does not read gives none instead of failing.
TEST_F(CredentialStoreTest, PeekingAtThePrintersReadsNoSecret) {
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("code-a"));
  a.registered = true;
  a.cloudSerial = QStringLiteral("BMBU-A");
  PrinterConfig b = printer(QStringLiteral("SERIAL-B"), QStringLiteral("code-b"));
  runTask(store.savePrinters(QList<PrinterConfig>{a, b}));
  secrets->setUnreachable(true);
  const QList<PrinterConfig> seen = store.peekPrinters();
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].id, a.id);
  EXPECT_TRUE(seen[0].registered);
  EXPECT_EQ(seen[0].cloudSerial, QStringLiteral("BMBU-A"));
  EXPECT_EQ(seen[1].id, b.id);
  EXPECT_FALSE(seen[1].registered);
  EXPECT_EQ(seen[0].accessCredential, QString());

  Json file = fileJson();
  Json list = Json::parse(file["configured_printers"].get<std::string>());
  list.push_back(Json{{"id", "not a uuid"}});
  file["configured_printers"] = list.dump();
  writeFile(QByteArray::fromStdString(file.dump()));
  EXPECT_EQ(store.peekPrinters().size(), 2);

  for (const QByteArray& bytes : {QByteArray("{not json"), QByteArray(R"({"configured_printers":5})"),
                                  QByteArray(R"({"configured_printers":"{}"})")}) {
    writeFile(bytes);
    EXPECT_TRUE(store.peekPrinters().isEmpty()) << bytes.toStdString();
  }
}

TEST_F(CredentialStoreTest, ClearTextSecretsMoveOnTheNextWriteOfTheirOwnKey) {
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("clear-code"));
  const Json printers = Json::array({a.toJson()});
  Json file = Json::object();
  file["halcy_credentials"] = R"({"email":"me@example.org","pin":"clear-pin","statusServer":"https://old.example"})";
  file["configured_printers"] = printers.dump();
  writeFile(QByteArray::fromStdString(file.dump()));

  EXPECT_EQ(runTask(store.loadPrinters())[0].accessCredential, QStringLiteral("clear-code"));
  const Credentials credentials = runTask(store.loadCredentials());
  EXPECT_EQ(credentials.pin, QStringLiteral("clear-pin"));
  EXPECT_EQ(credentials.statusServer, server);  // the file's address is never read back

  runTask(store.savePrinters(runTask(store.loadPrinters())));
  EXPECT_FALSE(fileBytes().contains("clear-code"));
  EXPECT_TRUE(fileBytes().contains("clear-pin"));  // not its key's write yet
  EXPECT_EQ(runTask(store.loadPrinters())[0].accessCredential, QStringLiteral("clear-code"));

  runTask(store.saveCredentials(runTask(store.loadCredentials())));
  EXPECT_FALSE(fileBytes().contains("clear-pin"));
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QStringLiteral("clear-pin"));
}

TEST_F(CredentialStoreTest, AFaultyFileIsRefusedAndLeftByteIdentical) {
  // Files no operation can use: every read and every write fails.
  const QList<QByteArray> broken = {"{not json", "[1,2]", "{\"x\":\"\xff\"}", "{\"a\":1}{"};
  for (const QByteArray& bytes : broken) {
    SCOPED_TRACE(bytes.toStdString());
    writeFile(bytes);
    EXPECT_THROW(runTask(store.loadPrinters()), CredentialStoreError);
    EXPECT_THROW(runTask(store.loadCredentials()), CredentialStoreError);
    EXPECT_THROW(runTask(store.savePrinters(QList<PrinterConfig>{})), CredentialStoreError);
    EXPECT_THROW(runTask(store.saveCredentials({QStringLiteral("a@b.c"), QStringLiteral("1"), server})),
                 CredentialStoreError);
    EXPECT_THROW(runTask(store.writeSetting(QStringLiteral("saved_lan_credentials"), QStringLiteral("[]"))),
                 CredentialStoreError);
    EXPECT_EQ(fileBytes(), bytes);
  }

  // A value of the wrong kind fails the operations on its key.
  writeFile(R"({"configured_printers":5})");
  EXPECT_THROW(runTask(store.loadPrinters()), CredentialStoreError);
  EXPECT_THROW(runTask(store.savePrinters(QList<PrinterConfig>{})), CredentialStoreError);
  EXPECT_EQ(fileBytes(), QByteArray(R"({"configured_printers":5})"));

  // Inner documents of the wrong shape fail the load that reads them.
  writeFile(R"({"configured_printers":"{\"id\":1}","halcy_credentials":"[]"})");
  EXPECT_THROW(runTask(store.loadPrinters()), CredentialStoreError);
  EXPECT_THROW(runTask(store.loadCredentials()), CredentialStoreError);
  writeFile(R"({"configured_printers":"[{\"id\":\"x\"}]"})");
  EXPECT_THROW(runTask(store.loadPrinters()), ModelFormatError);
}

TEST_F(CredentialStoreTest, AnUnreachableSecureStoreNeverLosesASecret) {
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("code-a"));
  runTask(store.savePrinters(QList<PrinterConfig>{a}));
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QStringLiteral("9876"), server}));
  const QByteArray before = fileBytes();

  // Writes fail and leave the file as it was.
  secrets->setUnreachable(true);
  a.accessCredential = QStringLiteral("code-new");
  EXPECT_THROW(runTask(store.savePrinters(QList<PrinterConfig>{a})), SecretStoreError);
  EXPECT_EQ(fileBytes(), before);

  // Reads still work, with the secrets empty and a warning.
  LogCapture log;
  const QList<PrinterConfig> loaded = runTask(store.loadPrinters());
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].accessCredential, QString());
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] Secure store unavailable — could not read the access credential of printer SERIAL-A")));
  EXPECT_FALSE(log.contains(QStringLiteral("code-a")));

  // Saving back what that read gave, once the store answers again, keeps the secret.
  secrets->setUnreachable(false);
  PrinterConfig renamed = loaded[0];
  renamed.name = QStringLiteral("Workshop");
  runTask(store.savePrinters(QList<PrinterConfig>{renamed}));
  EXPECT_EQ(runTask(store.loadPrinters())[0].accessCredential, QStringLiteral("code-a"));
  EXPECT_EQ(runTask(store.loadPrinters())[0].name, QStringLiteral("Workshop"));

  // A write that fails half way puts back what it had stored.
  PrinterConfig b = printer(QStringLiteral("SERIAL-B"), QStringLiteral("code-b"));
  PrinterConfig a2 = runTask(store.loadPrinters())[0];
  a2.accessCredential = QStringLiteral("code-a2");
  const QByteArray beforeHalf = fileBytes();
  secrets->failOneWriteAfter(1);
  EXPECT_THROW(runTask(store.savePrinters(QList<PrinterConfig>{a2, b})), SecretStoreError);
  EXPECT_EQ(fileBytes(), beforeHalf);
  const QList<PrinterConfig> after = runTask(store.loadPrinters());
  ASSERT_EQ(after.size(), 1);
  EXPECT_EQ(after[0].accessCredential, QStringLiteral("code-a"));
}

TEST_F(CredentialStoreTest, WithoutAnySecureStoreTheFileStillReadsAndNoSecretIsWritten) {
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("clear-code"));
  writeFile(QByteArray::fromStdString(Json{{"configured_printers", Json::array({a.toJson()}).dump()}}.dump()));
  CredentialStore bare(std::make_shared<UnavailableSecretStore>(), base.path(), server);
  EXPECT_EQ(runTask(bare.loadPrinters())[0].accessCredential, QStringLiteral("clear-code"));
  const QByteArray before = fileBytes();
  EXPECT_THROW(runTask(bare.savePrinters(runTask(bare.loadPrinters()))), SecretStoreError);
  EXPECT_EQ(fileBytes(), before);
  // Values without secrets still save.
  runTask(bare.writeSetting(QStringLiteral("misc"), QStringLiteral("value")));
  EXPECT_EQ(runTask(bare.readSetting(QStringLiteral("misc"))), QStringLiteral("value"));
}

namespace {

// A secure store that takes its time, so operations overlap.
class SlowSecretStore : public MemorySecretStore {
 public:
  QCoro::Task<> write(const QString& name, const QString& value) override {
    co_await sleepFor(20ms);
    co_await MemorySecretStore::write(name, value);
  }
};

}  // namespace

TEST(CredentialStoreOverlap, OverlappingWritesKeepBothChanges) {
  QTemporaryDir base;
  auto secrets = std::make_shared<SlowSecretStore>();
  CredentialStore store(secrets, base.path(), server);
  PrinterCredentialMemory memory(store);
  PrinterConfig a = printer(QStringLiteral("SERIAL-A"), QStringLiteral("code-a"));

  runAsync([&]() -> QCoro::Task<> {
    auto first = store.savePrinters(QList<PrinterConfig>{a});
    auto second = memory.remember(QStringLiteral("S1"), QStringLiteral("10.0.0.1"), QStringLiteral("c1"));
    auto third = memory.remember(QStringLiteral("S2"), QStringLiteral("10.0.0.2"), QStringLiteral("c2"));
    auto fourth = store.saveCredentials({QStringLiteral("me@example.org"), QStringLiteral("1"), server});
    co_await std::move(first);
    co_await std::move(second);
    co_await std::move(third);
    co_await std::move(fourth);
  });
  EXPECT_EQ(runTask(store.loadPrinters()).size(), 1);
  EXPECT_EQ(runTask(memory.loadAll()).size(), 2);
  EXPECT_EQ(runTask(store.loadCredentials()).pin, QStringLiteral("1"));
}

namespace {

// Secrets kept as files, so that they outlive a killed process as a keychain's do.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(QString dir) : _dir(std::move(dir)) {}
  QCoro::Task<std::optional<QString>> read(const QString& name) override {
    QFile file(_path(name));
    if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
    co_return QString::fromUtf8(file.readAll());
  }
  QCoro::Task<> write(const QString& name, const QString& value) override {
    QFile file(_path(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw SecretStoreError(file.errorString());
    file.write(value.toUtf8());
    co_return;
  }
  QCoro::Task<> remove(const QString& name) override {
    QFile::remove(_path(name));
    co_return;
  }
  QSet<QString> names() const {
    QSet<QString> out;
    for (const QString& file : QDir(_dir).entryList(QDir::Files)) out.insert(QString(file).replace(u'%', u'/'));
    return out;
  }

 private:
  QString _path(const QString& name) const { return _dir + u'/' + QString(name).replace(u'/', u'%'); }
  QString _dir;
};

QString accessName(const PrinterConfig& p) {
  return QStringLiteral("configured_printers/%1/accessCredential").arg(p.id);
}

QStringList leftovers(const QString& dataDir) {
  return QDir(dataDir).entryList({QStringLiteral("*.json.*")}, QDir::Files | QDir::Hidden);
}

}  // namespace

// A writer killed at random moments of its saves: the next start finds no temporary
// file and no secure entry that no printer uses, and every printer keeps its secret.
TEST(CredentialStoreKilledWriter, LeavesNoTemporaryFilesOrUnusedSecretsBehind) {
  QTemporaryDir base;
  QTemporaryDir vault;
  std::srand(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        CredentialStore store(std::make_shared<FileSecretStore>(vault.path()), base.path(), server);
        QList<PrinterConfig> printers = runTask(store.loadPrinters());
        for (int i = 0;; ++i) {
          if (printers.size() >= 3) printers.removeFirst();
          printers.append(printer(QStringLiteral("S%1-%2").arg(round).arg(i), QStringLiteral("code-%1").arg(i)));
          runTask(store.savePrinters(printers));
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(3000 + std::rand() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
  }

  auto secrets = std::make_shared<FileSecretStore>(vault.path());
  CredentialStore store(secrets, base.path(), server);
  const QList<PrinterConfig> printers = runTask(store.loadPrinters());
  EXPECT_TRUE(leftovers(store.dataDirectory()).isEmpty()) << leftovers(store.dataDirectory()).join(' ').toStdString();
  QSet<QString> expected;
  for (const PrinterConfig& p : printers) {
    expected.insert(accessName(p));
    EXPECT_FALSE(p.accessCredential.isEmpty()) << p.lanSerial.toStdString();
  }
  EXPECT_EQ(secrets->names(), expected);
}

// The bridge killed during its very first save, after the secret went in and before
// the file held the printer: the next start removes the entry.
TEST_F(CredentialStoreTest, AFirstSaveCutOffLeavesNoSecretBehind) {
  const PrinterConfig first = printer(QStringLiteral("S1"), QStringLiteral("c1"));
  runTask(store.savePrinters(QList<PrinterConfig>{first}));
  ASSERT_TRUE(secrets->entries().contains(accessName(first)));
  ASSERT_TRUE(QFile::remove(filePath()));
  CredentialStore restarted(secrets, base.path(), server);
  EXPECT_TRUE(runTask(restarted.loadPrinters()).isEmpty());
  EXPECT_FALSE(secrets->entries().contains(accessName(first)));
}

// Unused entries go only after a load that read the printers well.
TEST_F(CredentialStoreTest, UnusedSecretsAreRemovedOnlyAfterASuccessfulLoad) {
  PrinterConfig kept = printer(QStringLiteral("SERIAL-K"), QStringLiteral("code-k"));
  PrinterConfig gone = printer(QStringLiteral("SERIAL-G"), QStringLiteral("code-g"));
  runTask(store.savePrinters(QList<PrinterConfig>{kept, gone}));
  runTask(store.savePrinters(QList<PrinterConfig>{kept}));
  // As a save cut off after its secret went in: the entry is there, its printer is not.
  runTask(secrets->write(accessName(gone), QStringLiteral("code-g")));

  const QByteArray good = fileBytes();
  writeFile("{not json");
  CredentialStore failing(secrets, base.path(), server);
  EXPECT_THROW(runTask(failing.loadPrinters()), CredentialStoreError);
  EXPECT_TRUE(secrets->entries().contains(accessName(gone)));

  writeFile(good);
  CredentialStore restarted(secrets, base.path(), server);
  const QList<PrinterConfig> loaded = runTask(restarted.loadPrinters());
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].accessCredential, QStringLiteral("code-k"));
  EXPECT_FALSE(secrets->entries().contains(accessName(gone)));
  EXPECT_TRUE(secrets->entries().contains(accessName(kept)));
}

TEST_F(CredentialStoreTest, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  runTask(store.savePrinters(QList<PrinterConfig>{printer(QStringLiteral("S1"), QStringLiteral("c1"))}));
  const QString dir = store.dataDirectory();
  for (const char* name : {"secure_store.json.Ab3xQ9", "secret_names.json.000000"}) {
    QFile file(QDir(dir).filePath(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QFile unrelated(QDir(dir).filePath(QStringLiteral("secure_store.json.old")));
  ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
  unrelated.close();
  LogCapture log;
  CredentialStore restarted(secrets, base.path(), server);
  EXPECT_EQ(runTask(restarted.loadPrinters()).size(), 1);
  EXPECT_EQ(leftovers(dir), QStringList{QStringLiteral("secure_store.json.old")});
  EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Store: removed 2 temporary file(s) of interrupted saves")));
}
