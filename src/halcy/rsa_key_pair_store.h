#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

// The RSA key pair that is one printer's identity towards the cloud: two PKCS#1 PEM
// files, "public.pem" and "private.pem", in the printer's own key folder. The pair is
// made when a file is missing and then reused across runs until it is deleted.
//
// Failures (files, parsing, OpenSSL) are thrown as BridgeException and reach the
// caller; nothing here replaces a file it cannot read.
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
  // Text of the public key file (a pair is made first when needed).
  QString publicKeyPem();
  // RSASSA-PKCS1-v1_5 / SHA-256 over the UTF-8 bytes, as padded standard Base64.
  QString signChallenge(const QString& challenge);
  // Forgets the cached key and deletes both files.
  void deleteKeys();

  static constexpr int modulusBits = 2048;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

  void _makeDirectory() const;
  void _write(const QString& path, const QByteArray& pem) const;

  QString _directory;
  QString _publicFile;
  QString _privateFile;
  Key _cached;
};
