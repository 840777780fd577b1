#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <optional>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "core/async.h"
#include "core/errors.h"
#include "halcy/rsa_key_pair_store.h"
#include "support/test_support.h"

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An RSA key read back with OpenSSL, independent of the store's cache.
struct ParsedKey {
  explicit ParsedKey(const QByteArray& pem, int selection) {
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", selection, nullptr, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(pem.constData());
    size_t len = static_cast<size_t>(pem.size());
    if (OSSL_DECODER_from_data(ctx, &data, &len) != 1) key = nullptr;
    OSSL_DECODER_CTX_free(ctx);
  }
  ~ParsedKey() { EVP_PKEY_free(key); }

  bool verifies(const QByteArray& message, const QString& base64) const {
    const QByteArray sig = QByteArray::fromBase64(base64.toLatin1());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.constData()),
                               static_cast<size_t>(sig.size()),
                               reinterpret_cast<const unsigned char*>(message.constData()),
                               static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  EVP_PKEY* key = nullptr;
};

class KeyStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString dir() const { return tmp.filePath(QStringLiteral("keys/printer-1")); }
};

}  // namespace

TEST_F(KeyStoreTest, MakesAnOwnerOnlyPkcs1PairInTheExpectedLayout) {
  RsaKeyPairStore store(dir());
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::none);
  store.ensureKeys();
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::complete);
  EXPECT_EQ(store.publicKeyFile(), dir() + QStringLiteral("/public.pem"));
  EXPECT_EQ(store.privateKeyFile(), dir() + QStringLiteral("/private.pem"));

  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(tmp.filePath(QStringLiteral("keys"))), 0700u);
  EXPECT_EQ(modeOf(store.privateKeyFile()), 0600u);
  EXPECT_EQ(modeOf(store.publicKeyFile()), 0600u);
  // Nothing but the two files is left behind (no temporary files).
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).size(), 2);

  struct Form {
    QString path;
    QByteArray begin, end;
    int selection;
  };
  for (const Form& f : {Form{store.publicKeyFile(), "-----BEGIN RSA PUBLIC KEY-----",
                             "-----END RSA PUBLIC KEY-----", OSSL_KEYMGMT_SELECT_PUBLIC_KEY},
                        Form{store.privateKeyFile(), "-----BEGIN RSA PRIVATE KEY-----",
                             "-----END RSA PRIVATE KEY-----", OSSL_KEYMGMT_SELECT_KEYPAIR}}) {
    SCOPED_TRACE(f.path.toStdString());
    const QByteArray pem = fileBytes(f.path);
    const QList<QByteArray> lines = pem.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), f.begin);
    EXPECT_EQ(lines.last(), f.end);  // and no line feed after it
    for (qsizetype i = 1; i < lines.size() - 2; ++i) EXPECT_EQ(lines[i].size(), 64) << i;
    EXPECT_GT(lines[lines.size() - 2].size(), 0);
    EXPECT_LE(lines[lines.size() - 2].size(), 64);

    ParsedKey parsed(pem, f.selection);
    ASSERT_NE(parsed.key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(parsed.key), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parsed.key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
  }
}

// Every pair made is a whole 2048-bit key with e = 65537 that OpenSSL's full check
// (primes, their distance, exponents, CRT values) accepts, and no two are alike.
TEST_F(KeyStoreTest, MadePairsPassOpenSslsFullKeyCheck) {
  QSet<QByteArray> moduli;
  for (int i = 0; i < 4; ++i) {
    RsaKeyPairStore store(tmp.filePath(QStringLiteral("keys/check-%1").arg(i)));
    store.ensureKeys();
    QFile file(store.privateKeyFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ParsedKey parsed(file.readAll(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(parsed.key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(parsed.key), 2048);
    BIGNUM* e = nullptr;
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parsed.key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(parsed.key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    QByteArray modulus(BN_num_bytes(n), Qt::Uninitialized);
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
    moduli.insert(modulus);
    BN_free(e);
    BN_free(n);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, parsed.key, nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EVP_PKEY_CTX_free(check);
  }
  EXPECT_EQ(moduli.size(), 4);
}

TEST_F(KeyStoreTest, KeepsACompletePairAndReplacesAHalfOne) {
  RsaKeyPairStore first(dir());
  first.ensureKeys();
  const QByteArray pub = fileBytes(first.publicKeyFile());
  const QByteArray priv = fileBytes(first.privateKeyFile());

  // A later store over the same files generates nothing and signs with the stored key.
  RsaKeyPairStore again(dir());
  again.ensureKeys();
  EXPECT_EQ(again.publicKeyPem().toUtf8(), pub);
  EXPECT_EQ(fileBytes(again.privateKeyFile()), priv);
  EXPECT_TRUE(ParsedKey(pub, OSSL_KEYMGMT_SELECT_PUBLIC_KEY)
                  .verifies("abc", again.signChallenge(QStringLiteral("abc"))));

  for (const bool keepPublic : {true, false}) {
    SCOPED_TRACE(keepPublic ? "only public.pem left" : "only private.pem left");
    QFile::remove(keepPublic ? again.privateKeyFile() : again.publicKeyFile());
    RsaKeyPairStore store(dir());
    EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::partial);
    store.ensureKeys();
    EXPECT_NE(fileBytes(store.publicKeyFile()), pub);
    EXPECT_NE(fileBytes(store.privateKeyFile()), priv);
    EXPECT_TRUE(ParsedKey(fileBytes(store.publicKeyFile()), OSSL_KEYMGMT_SELECT_PUBLIC_KEY)
                    .verifies("x", store.signChallenge(QStringLiteral("x"))));
  }
}

TEST_F(KeyStoreTest, SignsTheUtf8BytesDeterministically) {
  RsaKeyPairStore store(dir());
  const QString challenge = QStringLiteral("défi-✓-🖨");  // beyond ASCII and the BMP
  const QString a = store.signChallenge(challenge);
  const QString b = store.signChallenge(challenge);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 344);
  EXPECT_TRUE(a.endsWith(u'='));
  const ParsedKey pub(fileBytes(store.publicKeyFile()), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  EXPECT_TRUE(pub.verifies(challenge.toUtf8(), a));
  EXPECT_FALSE(pub.verifies(challenge.toLatin1(), a));
}

TEST_F(KeyStoreTest, DeletingForgetsTheCachedKey) {
  RsaKeyPairStore store(dir());
  const QString oldPublic = store.publicKeyPem();
  store.signChallenge(QStringLiteral("warm the cache"));
  store.deleteKeys();
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::none);
  store.deleteKeys();  // nothing left to delete: no failure

  const QString newPublic = store.publicKeyPem();
  EXPECT_NE(newPublic, oldPublic);
  const QString sig = store.signChallenge(QStringLiteral("c"));
  EXPECT_TRUE(ParsedKey(newPublic.toUtf8(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY).verifies("c", sig));
  EXPECT_FALSE(ParsedKey(oldPublic.toUtf8(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY).verifies("c", sig));
}

TEST_F(KeyStoreTest, AnUnreadablePrivateKeyFailsAndIsKept) {
  {
    RsaKeyPairStore store(dir());
    store.ensureKeys();
  }
  const QString privatePath = dir() + QStringLiteral("/private.pem");
  const QByteArray broken = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";
  writeFile(privatePath, broken);
  RsaKeyPairStore store(dir());
  try {
    store.signChallenge(QStringLiteral("c"));
    FAIL() << "signed with a broken key";
  } catch (const BridgeException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("The private key file ") + privatePath +
                               QStringLiteral(": not a readable PEM RSA private key"));
  }
  EXPECT_EQ(fileBytes(privatePath), broken);
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::complete);
}

// The pair is made off the event loop: a call posted after the request runs while the
// key is still being made. Overlapping requests share one pair, so the key the first
// caller read is the one that stays.
TEST_F(KeyStoreTest, MakesThePairWhileTheLoopTurns) {
  RsaKeyPairStore store(dir());
  std::optional<RsaKeyPairStore::Presence> seenMeanwhile;
  QTimer::singleShot(0, [&] { seenMeanwhile = store.presence(); });
  QString firstRead;
  auto first = [](RsaKeyPairStore* s, QString* read) -> QCoro::Task<> {
    co_await s->ensureKeysAsync();
    *read = s->publicKeyPem();
  }(&store, &firstRead);
  auto second = store.ensureKeysAsync();
  EXPECT_FALSE(seenMeanwhile);
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(seenMeanwhile, RsaKeyPairStore::Presence::none);
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::complete);
  EXPECT_EQ(firstRead, store.publicKeyPem());
  const QString sig = store.signChallenge(QStringLiteral("c"));
  EXPECT_TRUE(ParsedKey(firstRead.toUtf8(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY).verifies("c", sig));
}

// A store freed while its pair is made: the waiter stops quietly and the pair made
// later touches nothing of the store.
TEST_F(KeyStoreTest, AStoreFreedWhileMakingAPairIsLeftAlone) {
  auto store = std::make_unique<RsaKeyPairStore>(dir());
  auto waiting = store->ensureKeysAsync();
  store.reset();
  EXPECT_THROW(runTask(std::move(waiting)), OwnerGone);
  EXPECT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
  EXPECT_EQ(RsaKeyPairStore(dir()).presence(), RsaKeyPairStore::Presence::none);
}

// Pairs made ahead go to the next stores that make one, each pair to one store; a
// store that finds none left makes its own. Every pair is whole and its own.
TEST_F(KeyStoreTest, StoresTakePairsMadeAheadEachOnce) {
  RsaKeyPairStore::makeAhead(2);
  EXPECT_EQ(RsaKeyPairStore::aheadCount(), 2);
  std::vector<std::unique_ptr<RsaKeyPairStore>> stores;
  std::vector<QCoro::Task<>> making;
  for (const char* name : {"a", "b", "c"}) {
    stores.push_back(std::make_unique<RsaKeyPairStore>(tmp.filePath(QStringLiteral("keys/") + QLatin1String(name))));
    making.push_back(stores.back()->ensureKeysAsync());
  }
  EXPECT_EQ(RsaKeyPairStore::aheadCount(), 0);
  for (auto& task : making) runTask(std::move(task));

  QSet<QString> publics;
  for (const auto& store : stores) {
    ASSERT_EQ(store->presence(), RsaKeyPairStore::Presence::complete);
    const QString pem = store->publicKeyPem();
    publics.insert(pem);
    const QString signature = store->signChallenge(QStringLiteral("c"));
    EXPECT_TRUE(ParsedKey(pem.toUtf8(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY).verifies("c", signature));
  }
  EXPECT_EQ(publics.size(), 3);
  // A complete pair is kept: nothing made ahead is taken for it.
  RsaKeyPairStore::makeAhead(1);
  runTask(stores[0]->ensureKeysAsync());
  EXPECT_EQ(RsaKeyPairStore::aheadCount(), 1);
  runTask(RsaKeyPairStore(dir()).ensureKeysAsync());
  EXPECT_EQ(RsaKeyPairStore::aheadCount(), 0);
  EXPECT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
}

// Pairs still queued when the workers are cleared away (as at quit) fail the stores
// that wait for them with a clear error; no half pair is written.
TEST_F(KeyStoreTest, APairWhoseWorkWasDroppedFailsClearly) {
  const int running = QThreadPool::globalInstance()->maxThreadCount();
  RsaKeyPairStore::makeAhead(running + 2);
  QThreadPool::globalInstance()->clear();
  int made = 0;
  int dropped = 0;
  for (int i = 0; i < running + 2; ++i) {
    RsaKeyPairStore store(tmp.filePath(QStringLiteral("keys/q%1").arg(i)));
    try {
      runTask(store.ensureKeysAsync());
      ++made;
      EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::complete);
    } catch (const BridgeException& e) {
      ++dropped;
      EXPECT_TRUE(e.message().contains(QStringLiteral("not made"))) << e.message().toStdString();
      EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::none);
    }
  }
  EXPECT_GE(dropped, 2);
  EXPECT_EQ(made + dropped, running + 2);
  EXPECT_EQ(RsaKeyPairStore::aheadCount(), 0);
  EXPECT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
}

TEST_F(KeyStoreTest, AFolderThatCannotBeMadeFailsClearly) {
  writeFile(tmp.filePath(QStringLiteral("keys")), "a file where the folder should be");
  RsaKeyPairStore store(dir());
  EXPECT_THROW(store.ensureKeys(), BridgeException);
  EXPECT_THROW(runTask(store.ensureKeysAsync()), BridgeException);
  EXPECT_EQ(store.presence(), RsaKeyPairStore::Presence::none);
}
