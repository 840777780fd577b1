#include "halcy/rsa_key_pair_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QSaveFile>
#include <QStringList>
#include <QThreadPool>
#include <deque>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/errors.h"

namespace {

constexpr QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions ownerOnlyDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// The first queued OpenSSL error as text (and the queue cleared).
QString opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return QStringLiteral("unknown OpenSSL error");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return QString::fromLatin1(text);
}

struct EncoderDeleter {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct DecoderDeleter {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// PKCS#1 ("type-specific") PEM of the selected part of the key, without the final
// line feed after the end marker.
QByteArray encodePkcs1(EVP_PKEY* key, int selection) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderDeleter> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    throw BridgeException(QStringLiteral("No PKCS#1 encoder for the RSA key: ") + opensslError());
  }
  unsigned char* data = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    throw BridgeException(QStringLiteral("Could not encode the RSA key: ") + opensslError());
  }
  QByteArray pem(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
  OPENSSL_free(data);
  while (pem.endsWith('\n')) pem.chop(1);
  return pem;
}

// A new pair as PKCS#1 PEM texts, or the reason there is none. Touches nothing but
// OpenSSL and its own data, so it may run on any thread.
struct NewPair {
  QByteArray privatePem;
  QByteArray publicPem;
  QString error;
};

NewPair generatePair(int bits) {
  NewPair pair;
  try {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                                                       EVP_PKEY_free);
    if (!key) {
      pair.error = QStringLiteral("Could not generate an RSA key pair: ") + opensslError();
      return pair;
    }
    pair.privatePem = encodePkcs1(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    pair.publicPem = encodePkcs1(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  } catch (const BridgeException& e) {
    pair.error = e.message();
  }
  return pair;
}

// A new pair made on a worker thread while the event loop goes on.
QCoro::Task<NewPair> generateOffLoop(int bits) {
  auto promise = std::make_shared<QPromise<NewPair>>();
  QFutureWatcher<NewPair> watcher;
  SignalWait made;
  made.on(&watcher, &QFutureWatcherBase::finished);
  watcher.setFuture(promise->future());
  promise->start();
  QThreadPool::globalInstance()->start([promise, bits] {
    promise->addResult(generatePair(bits));
    promise->finish();
  });
  co_await made;
  // A pool cleared before the task ran drops the promise unfinished.
  if (watcher.future().resultCount() == 0) {
    co_return NewPair{{}, {}, QStringLiteral("The RSA key pair was not made: its worker was stopped")};
  }
  co_return watcher.result();
}

// Pairs made ahead, oldest first; only the event-loop thread touches the queue.
std::deque<SharedTask<NewPair>>& aheadPairs() {
  static std::deque<SharedTask<NewPair>> pairs;
  return pairs;
}

QString fileError(const QString& what, const QString& path, const QString& detail) {
  return what + QStringLiteral(" ") + QDir::toNativeSeparators(path) + QStringLiteral(": ") + detail;
}

}  // namespace

void RsaKeyPairStore::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

RsaKeyPairStore::RsaKeyPairStore(QString keyDirectory)
    : _directory(QDir::cleanPath(std::move(keyDirectory))),
      _publicFile(QDir(_directory).filePath(QStringLiteral("public.pem"))),
      _privateFile(QDir(_directory).filePath(QStringLiteral("private.pem"))) {}

RsaKeyPairStore::~RsaKeyPairStore() { *_alive = false; }

struct RsaKeyPairStore::Pems {
  QByteArray privatePem;
  QByteArray publicPem;
};

RsaKeyPairStore::Presence RsaKeyPairStore::presence() const {
  const bool pub = QFileInfo::exists(_publicFile);
  const bool priv = QFileInfo::exists(_privateFile);
  if (pub && priv) return Presence::complete;
  return pub || priv ? Presence::partial : Presence::none;
}

void RsaKeyPairStore::_makeDirectory() const {
  // Create missing levels one by one so each is owner-only from the start.
  QStringList missing;
  QString path = _directory;
  while (!QFileInfo::exists(path)) {
    missing.prepend(path);
    const QString parent = QFileInfo(path).absolutePath();
    if (parent == path) break;
    path = parent;
  }
  for (const QString& dir : missing) {
    if (!QDir().mkdir(dir, ownerOnlyDir) && !QFileInfo(dir).isDir()) {
      throw BridgeException(fileError(QStringLiteral("Could not create the key folder"), dir,
                                      QStringLiteral("permission denied or not a folder")));
    }
  }
  // Our own folder: whoever made it, only the owner may look inside.
  QFile::setPermissions(_directory, ownerOnlyDir);
}

void RsaKeyPairStore::_write(const QString& path, const QByteArray& pem) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw BridgeException(fileError(QStringLiteral("Could not write the key file"), path, file.errorString()));
  }
  // Restricted before the first byte is written.
  if (!file.setPermissions(ownerOnlyFile)) {
    file.cancelWriting();
    throw BridgeException(fileError(QStringLiteral("Could not restrict the key file"), path, file.errorString()));
  }
  if (file.write(pem) != pem.size() || !file.commit()) {
    throw BridgeException(fileError(QStringLiteral("Could not write the key file"), path, file.errorString()));
  }
}

void RsaKeyPairStore::_install(const Pems& pems) {
  _write(_privateFile, pems.privatePem);
  _write(_publicFile, pems.publicPem);
  _cached.reset();  // read back from the file when first needed
}

void RsaKeyPairStore::ensureKeys() {
  if (presence() == Presence::complete) return;
  _makeDirectory();
  const NewPair pair = generatePair(modulusBits);
  if (!pair.error.isEmpty()) throw BridgeException(pair.error);
  _install(Pems{pair.privatePem, pair.publicPem});
}

QCoro::Task<> RsaKeyPairStore::ensureKeysAsync() {
  if (presence() == Presence::complete) co_return;
  const std::shared_ptr<bool> alive = _alive;
  if (!_generation.valid() || _generation.isFinished()) _generation = SharedTask<void>(_generate());
  const SharedTask<void> generation = _generation;
  co_await generation.wait();
  if (!*alive) throw OwnerGone();
}

QCoro::Task<> RsaKeyPairStore::_generate() {
  const std::shared_ptr<bool> alive = _alive;
  _makeDirectory();
  NewPair pair;
  if (!aheadPairs().empty()) {
    const SharedTask<NewPair> ahead = std::move(aheadPairs().front());
    aheadPairs().pop_front();
    pair = co_await ahead.wait();
  } else {
    pair = co_await generateOffLoop(modulusBits);
  }
  if (!*alive) throw OwnerGone();
  if (!pair.error.isEmpty()) throw BridgeException(pair.error);
  // A pair completed meanwhile (another store on the same folder) stays: it may be
  // registered already.
  if (presence() == Presence::complete) co_return;
  _install(Pems{pair.privatePem, pair.publicPem});
}

QString RsaKeyPairStore::publicKeyPem() {
  ensureKeys();
  QFile file(_publicFile);
  if (!file.open(QIODevice::ReadOnly)) {
    throw BridgeException(fileError(QStringLiteral("Could not read the public key"), _publicFile, file.errorString()));
  }
  return QString::fromUtf8(file.readAll());
}

QString RsaKeyPairStore::signChallenge(const QString& challenge) {
  if (!_cached) {
    ensureKeys();
    QFile file(_privateFile);
    if (!file.open(QIODevice::ReadOnly)) {
      throw BridgeException(
          fileError(QStringLiteral("Could not read the private key"), _privateFile, file.errorString()));
    }
    const QByteArray pem = file.readAll();
    EVP_PKEY* parsed = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter> ctx(OSSL_DECODER_CTX_new_for_pkey(
        &parsed, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    const auto* data = reinterpret_cast<const unsigned char*>(pem.constData());
    size_t length = static_cast<size_t>(pem.size());
    if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || !parsed) {
      ERR_clear_error();
      EVP_PKEY_free(parsed);
      throw BridgeException(fileError(QStringLiteral("The private key file"), _privateFile,
                                      QStringLiteral("not a readable PEM RSA private key")));
    }
    _cached.reset(parsed);
  }

  const QByteArray message = challenge.toUtf8();
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  size_t length = 0;
  // RSA keys sign with PKCS#1 v1.5 padding unless told otherwise.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, _cached.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.constData()),
                     static_cast<size_t>(message.size())) != 1) {
    throw BridgeException(QStringLiteral("Could not sign the challenge: ") + opensslError());
  }
  QByteArray signature(static_cast<qsizetype>(length), Qt::Uninitialized);
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.constData()),
                     static_cast<size_t>(message.size())) != 1) {
    throw BridgeException(QStringLiteral("Could not sign the challenge: ") + opensslError());
  }
  signature.truncate(static_cast<qsizetype>(length));
  return QString::fromLatin1(signature.toBase64());
}

void RsaKeyPairStore::makeAhead(int count) {
  for (int i = 0; i < count; ++i) aheadPairs().emplace_back(generateOffLoop(modulusBits));
}

int RsaKeyPairStore::aheadCount() { return static_cast<int>(aheadPairs().size()); }

void RsaKeyPairStore::deleteKeys() {
  _cached.reset();
  for (const QString& path : {_publicFile, _privateFile}) {
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
      throw BridgeException(fileError(QStringLiteral("Could not delete the key file"), path,
                                      QStringLiteral("permission denied")));
    }
  }
}
