#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

#include "core/async.h"

typedef struct evp_pkey_st EVP_PKEY;

// The RSA key pair that is one printer's identity towards the cloud: two PKCS#1 PEM
// files, "public.pem" and "private.pem", in the printer's own key folder. The pair is
// made when a file is missing and then reused across runs until it is deleted.
//
// Failures (files, parsing, OpenSSL) are thrown as BridgeException and reach the
// caller; nothing here replaces a file it cannot read.
//
// Making a pair takes a noticeable part of a second, so `ensureKeysAsync` makes it on a
// worker thread (OpenSSL only, on data of its own) while the event loop goes on; the
// files are written back on the loop.
class RsaKeyPairStore {
 public:
  enum class Presence { none, partial, complete };

  // `keyDirectory` is the printer's key folder; it is made (owner-only) on demand.
  explicit RsaKeyPairStore(QString keyDirectory);
  ~RsaKeyPairStore();
  RsaKeyPairStore(const RsaKeyPairStore&) = delete;
  RsaKeyPairStore& operator=(const RsaKeyPairStore&) = delete;

  QString keyDirectory() const { return _directory; }
  QString publicKeyFile() const { return _publicFile; }
  QString privateKeyFile() const { return _privateFile; }

  // Which of the two files exist now.
  Presence presence() const;

  // Both files exist afterwards; a new pair replaces both when either is missing.
  void ensureKeys();
  // The same without blocking the event loop. Overlapping calls share one new pair.
  // Fails with OwnerGone when the store is freed meanwhile.
  QCoro::Task<> ensureKeysAsync();
  // Text of the public key file (a pair is made first when needed).
  QString publicKeyPem();
  // RSASSA-PKCS1-v1_5 / SHA-256 over the UTF-8 bytes, as padded standard Base64.
  QString signChallenge(const QString& challenge);
  // Forgets the cached key and deletes both files.
  void deleteKeys();

  // Starts making `count` pairs at once on worker threads, for stores that will need
  // one soon; the next stores that make a pair take these, oldest first, instead of
  // starting their own. A pair made ahead belongs to no folder until a store takes it,
  // and each is taken once. Event-loop thread only.
  static void makeAhead(int count);
  // Pairs made ahead that no store has taken yet (made or still being made).
  static int aheadCount();

  static constexpr int modulusBits = 2048;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

  struct Pems;
  void _makeDirectory() const;
  void _write(const QString& path, const QByteArray& pem) const;
  void _install(const Pems& pems);
  QCoro::Task<> _generate();

  QString _directory;
  QString _publicFile;
  QString _privateFile;
  Key _cached;
  SharedTask<void> _generation;
  // False once the store is freed: a generation finishing later leaves it alone.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
