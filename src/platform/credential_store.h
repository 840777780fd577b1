#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async_lock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "platform/secret_store.h"

// The store file cannot be read: not JSON, not an object, or a value of the wrong
// shape. The file is left exactly as it is.
class CredentialStoreError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// The application's persistent configuration: the cloud account, the configured
// printers and the remembered LAN logins in one JSON file ("secure_store.json", every
// value a JSON text of its own), plus the data directory and the printers' key paths.
//
// Secrets (the cloud PIN, each printer's access credential, each remembered access
// code) live in the secure store; the file holds an empty text in their place. Reads
// return values with the secrets filled in, writes take them out again, so callers
// never see the difference. A write whose secret cannot be stored fails and leaves
// the file as it was. Operations run one at a time, so overlapping writes never undo
// each other.
class CredentialStore {
 public:
  static constexpr const char* directoryName = "ventrix_bridge";
  static constexpr const char* fileName = "secure_store.json";
  static constexpr const char* credentialsKey = "halcy_credentials";
  static constexpr const char* printersKey = "configured_printers";
  static constexpr const char* savedLanCredentialsKey = "saved_lan_credentials";
  // The names of the secure entries this store has written, recorded before each new
  // one is written, so entries left behind by an interrupted save can be found again.
  static constexpr const char* secretIndexFileName = "secret_names.json";

  // `baseDirectory` is the per-user application-support directory (the platform's
  // generic data location when empty); `cloudServer` the server address setting.
  explicit CredentialStore(std::shared_ptr<SecretStore> secrets, QString baseDirectory = {},
                           QString cloudServer = QStringLiteral(HALCY_CLOUD_SERVER));

  // The data directory, created (owner-only) when absent.
  QString dataDirectory() const;
  // Path of the printer's "public.pem" or "private.pem" under "keys/<id>"; creates the
  // folders (owner-only), never the file. Refuses an id that is not a UUID.
  QString keyFile(const QString& printerId, bool isPublic) const;

  QCoro::Task<Credentials> loadCredentials();
  QCoro::Task<> saveCredentials(Credentials credentials);
  QCoro::Task<QList<PrinterConfig>> loadPrinters();
  // The printers as the file holds them, at once and without reading a secret (their
  // secret fields stay as the file has them); a printer that does not read is left
  // out, and a file that does not read gives none. For planning work at start only:
  // `loadPrinters` is the read that counts, and reports the faults.
  QList<PrinterConfig> peekPrinters() const;
  QCoro::Task<> savePrinters(QList<PrinterConfig> printers);
  QCoro::Task<> savePrinters(QList<PrinterConfigPtr> printers);
  QCoro::Task<std::optional<QString>> readSetting(QString key);
  QCoro::Task<> writeSetting(QString key, QString value);
  // Reads the key's value and writes what `change` makes of it, with no other store
  // operation in between.
  QCoro::Task<> updateSetting(QString key,
                              std::function<QString(const std::optional<QString>&)> change);

  SecretStore& secrets() const { return *_secrets; }

 private:
  QString _storeFile() const;
  Json _loadFileStore() const;
  void _saveFileStore(const Json& store) const;
  QCoro::Task<std::optional<QString>> _read(QString key);
  QCoro::Task<> _write(QString key, QString value);
  QCoro::Task<QString> _readSecret(QString name, QString purpose);
  // Once per store: removes the temporary files of saves that were cut off.
  void _tidyOnce();
  QString _secretIndexFile() const;
  QSet<QString> _readSecretIndex() const;
  void _writeSecretIndex(const QSet<QString>& names) const;
  // After a successful load: removes secure entries no stored value refers to.
  QCoro::Task<> _removeOrphanSecrets();

  std::shared_ptr<SecretStore> _secrets;
  QString _baseDirectory;
  QString _cloudServer;
  AsyncLock _lock;
  // Secrets whose last read failed: an empty value written back for one of them came
  // from that failure, not from the user, and must not erase the stored secret.
  QSet<QString> _unreadable;
  bool _tidied = false;
};
