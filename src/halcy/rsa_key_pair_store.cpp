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
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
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

// An OpenSSL object freed with its own free function.
template <typename T, void (*Free)(T*)>
struct Freed {
  void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freed<T, Free>>;
using Bn = Owned<BIGNUM, BN_clear_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// PKCS#1 ("type-specific") PEM of the selected part of the key, without the final
// line feed after the end marker.
QByteArray encodePkcs1(EVP_PKEY* key, int selection) {
  Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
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

Bn secureBn() {
  Bn n(BN_secure_new());
  if (!n) throw BridgeException(QStringLiteral("Out of memory for the RSA key"));
  BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

void need(int ok, const char* step) {
  if (ok == 1) return;
  throw BridgeException(
      QStringLiteral("Could not generate an RSA key pair (%1): %2").arg(QLatin1String(step), opensslError()));
}

[[noreturn]] void refuseKey(const char* why) {
  throw BridgeException(QStringLiteral("Could not generate an RSA key pair: ") + QLatin1String(why));
}

// A prime of `bits` bits (its top two bits set) whose p - 1 shares no factor with e.
Bn primeFor(int bits, const BIGNUM* e, BN_CTX* ctx) {
  Bn p = secureBn();
  Bn pMinus1 = secureBn();
  Bn common = secureBn();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    need(BN_generate_prime_ex2(p.get(), bits, 0, nullptr, nullptr, nullptr, ctx), "prime");
    need(BN_sub(pMinus1.get(), p.get(), BN_value_one()), "p - 1");
    need(BN_gcd(common.get(), pMinus1.get(), e, ctx), "gcd");
    if (BN_is_one(common.get())) return p;
  }
  refuseKey("no usable prime found");
}

// A two-prime RSA key with e = 65537 from OpenSSL's prime generator, checked as FIPS
// 186-4 (B.3.3) asks of probable primes: OpenSSL 3's own generator makes the same
// kind of key at about three times the cost, and a farm's first start makes one per
// printer.
Pkey makeRsaKey(int bits) {
  const int half = bits / 2;
  Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
  Bn e(BN_new());
  if (!ctx || !e) throw BridgeException(QStringLiteral("Out of memory for the RSA key"));
  need(BN_set_word(e.get(), RSA_F4), "e");

  Bn p = primeFor(half, e.get(), ctx.get());
  Bn q;
  Bn difference = secureBn();
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) refuseKey("primes too close");
    q = primeFor(half, e.get(), ctx.get());
    need(BN_sub(difference.get(), p.get(), q.get()), "p - q");
    if (BN_num_bits(difference.get()) > half - 100) break;
  }
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);

  Bn n = secureBn();
  Bn pMinus1 = secureBn();
  Bn qMinus1 = secureBn();
  Bn phi = secureBn();
  Bn common = secureBn();
  Bn lcm = secureBn();
  Bn d = secureBn();
  Bn dp = secureBn();
  Bn dq = secureBn();
  Bn qInverse = secureBn();
  need(BN_mul(n.get(), p.get(), q.get(), ctx.get()), "n");
  if (BN_num_bits(n.get()) != bits) refuseKey("wrong modulus size");
  need(BN_sub(pMinus1.get(), p.get(), BN_value_one()), "p - 1");
  need(BN_sub(qMinus1.get(), q.get(), BN_value_one()), "q - 1");
  need(BN_mul(phi.get(), pMinus1.get(), qMinus1.get(), ctx.get()), "phi");
  need(BN_gcd(common.get(), pMinus1.get(), qMinus1.get(), ctx.get()), "gcd");
  need(BN_div(lcm.get(), nullptr, phi.get(), common.get(), ctx.get()), "lcm");
  if (!BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get())) need(0, "d");
  if (BN_num_bits(d.get()) <= half) refuseKey("private exponent too small");
  need(BN_mod(dp.get(), d.get(), pMinus1.get(), ctx.get()), "dP");
  need(BN_mod(dq.get(), d.get(), qMinus1.get(), ctx.get()), "dQ");
  if (!BN_mod_inverse(qInverse.get(), q.get(), p.get(), ctx.get())) need(0, "qInv");

  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!build) throw BridgeException(QStringLiteral("Out of memory for the RSA key"));
  const std::pair<const char*, const BIGNUM*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, e.get()},
      {OSSL_PKEY_PARAM_RSA_D, d.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInverse.get()}};
  for (const auto& [name, value] : parts) need(OSSL_PARAM_BLD_push_BN(build.get(), name, value), name);
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !keyCtx || EVP_PKEY_fromdata_init(keyCtx.get()) != 1 ||
      EVP_PKEY_fromdata(keyCtx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    EVP_PKEY_free(made);
    need(0, "key");
  }
  Pkey key(made);

  // The pairwise test every generator runs: what the private half signs, the public
  // half verifies.
  static const unsigned char probe[] = "pairwise";
  MdCtx md(EVP_MD_CTX_new());
  unsigned char signature[1024];
  size_t length = sizeof signature;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), signature, &length, probe, sizeof probe) != 1) {
    need(0, "pairwise sign");
  }
  md.reset(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), signature, length, probe, sizeof probe) != 1) {
    need(0, "pairwise test");
  }
  return key;
}

NewPair generatePair(int bits) {
  NewPair pair;
  try {
    const Pkey key = makeRsaKey(bits);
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
  // The task alone holds the promise: dropped unrun, it is cancelled and the wait ends.
  promise.reset();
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
    Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(OSSL_DECODER_CTX_new_for_pkey(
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
  MdCtx md(EVP_MD_CTX_new());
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
