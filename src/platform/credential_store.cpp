#include "platform/credential_store.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <vector>

#include "core/logger.h"
#include "platform/atomic_file.h"

namespace {

// One secret value inside a stored document: where it sits and which secure entry
// holds it. An empty name means the value has no owner to file it under.
struct SecretSlot {
  QString name;
  QString purpose;  // for messages; never the value
  Json* holder;
  const char* field;

  QString fileValue() const {
    auto it = holder->find(field);
    return it != holder->end() && it->is_string() ? json::qstr(it->get<std::string>()) : QString();
  }
  // Only texts (or an absent key) are secrets we manage; anything else stays as it is
  // for the readers to refuse.
  bool managed() const {
    auto it = holder->find(field);
    return it == holder->end() || it->is_string() || it->is_null();
  }
  void set(const QString& value) const { (*holder)[field] = json::str(value); }
};

std::vector<SecretSlot> secretSlots(const QString& key, Json& doc) {
  std::vector<SecretSlot> found;
  auto add = [&found](QString name, QString purpose, Json& holder, const char* field) {
    SecretSlot slot{std::move(name), std::move(purpose), &holder, field};
    if (slot.managed()) found.push_back(slot);
  };
  if (key == QLatin1String(CredentialStore::credentialsKey)) {
    if (doc.is_object()) {
      add(QStringLiteral("halcy_credentials/pin"), QStringLiteral("the Halcy Cloud PIN"), doc, "pin");
    }
  } else if (key == QLatin1String(CredentialStore::printersKey)) {
    if (!doc.is_array()) return found;
    for (Json& printer : doc) {
      if (!printer.is_object()) continue;
      const QString id = json::text(printer, "id");
      const QString serial = json::text(printer, "lanSerial");
      add(id.isEmpty() ? QString() : QStringLiteral("configured_printers/%1/accessCredential").arg(id),
          QStringLiteral("the access credential of printer %1").arg(serial.isEmpty() ? id : serial),
          printer, "accessCredential");
    }
  } else if (key == QLatin1String(CredentialStore::savedLanCredentialsKey)) {
    if (!doc.is_array()) return found;
    for (Json& entry : doc) {
      if (!entry.is_object()) continue;
      const QString serial = json::text(entry, "lanSerial");
      add(serial.isEmpty() ? QString()
                           : QStringLiteral("saved_lan_credentials/%1/accessCode").arg(serial),
          QStringLiteral("the saved access code of %1").arg(serial), entry, "accessCode");
    }
  }
  return found;
}

bool holdsSecrets(const QString& key) {
  return key == QLatin1String(CredentialStore::credentialsKey) ||
         key == QLatin1String(CredentialStore::printersKey) ||
         key == QLatin1String(CredentialStore::savedLanCredentialsKey);
}

QString textField(const Json& doc, const char* field, const QString& key) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw CredentialStoreError(
        QStringLiteral("%1: \"%2\" is not a text").arg(key, QLatin1String(field)));
  }
  return json::qstr(it->get<std::string>());
}

Json parseInner(const QString& key, const QString& text) {
  try {
    return Json::parse(text.toStdString());
  } catch (const Json::exception& e) {
    throw CredentialStoreError(
        QStringLiteral("%1 is not valid JSON: %2").arg(key, QString::fromUtf8(e.what())));
  }
}

bool isPlainUuid(const QString& id) {
  const QUuid uuid = QUuid::fromString(id);
  return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == id.toLower();
}

// A secure-store change made by a write, with what to put back if the write fails.
struct SecretChange {
  QString name;
  QString purpose;
  std::optional<QString> value;     // none: remove
  std::optional<QString> previous;  // none: there was no entry
  bool previousKnown = false;
};

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<SecretStore> secrets, QString baseDirectory,
                                 QString cloudServer)
    : _secrets(std::move(secrets)),
      _baseDirectory(std::move(baseDirectory)),
      _cloudServer(std::move(cloudServer)) {}

QString CredentialStore::dataDirectory() const {
  QString base = _baseDirectory;
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) throw BridgeException(QStringLiteral("No application data location available"));
  const QString dir = QDir(base).filePath(QLatin1String(directoryName));
  ensureDirectory(dir, 0700);
  return dir;
}

QString CredentialStore::keyFile(const QString& printerId, bool isPublic) const {
  if (!isPlainUuid(printerId)) {
    throw BridgeException(QStringLiteral("Printer id is not a UUID: ") + printerId);
  }
  const QString keys = QDir(dataDirectory()).filePath(QStringLiteral("keys"));
  ensureDirectory(keys, 0700);
  const QString folder = QDir(keys).filePath(printerId);
  ensureDirectory(folder, 0700);
  return QDir(folder).filePath(isPublic ? QStringLiteral("public.pem") : QStringLiteral("private.pem"));
}

QString CredentialStore::_storeFile() const {
  return QDir(dataDirectory()).filePath(QLatin1String(fileName));
}

Json CredentialStore::_loadFileStore() const {
  const QString path = _storeFile();
  QFile file(path);
  if (!file.exists()) return Json::object();
  if (!file.open(QIODevice::ReadOnly)) {
    throw CredentialStoreError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
  }
  const QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return Json::object();
  Json store;
  try {
    store = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const Json::exception& e) {
    throw CredentialStoreError(
        QStringLiteral("%1 is not valid JSON: %2").arg(path, QString::fromUtf8(e.what())));
  }
  if (!store.is_object()) {
    throw CredentialStoreError(QStringLiteral("%1 does not hold a JSON object").arg(path));
  }
  return store;
}

void CredentialStore::_saveFileStore(const Json& store) const {
  writeFileAtomically(_storeFile(), QByteArray::fromStdString(store.dump()), 0600);
}

QCoro::Task<QString> CredentialStore::_readSecret(QString name, QString purpose) {
  std::optional<QString> value;
  QString failure;
  try {
    value = co_await _secrets->read(name);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure.isEmpty()) {
    _unreadable.insert(name);
    appLog().warn(QStringLiteral("Secure store unavailable — could not read %1: %2").arg(purpose, failure));
    co_return QString();
  }
  _unreadable.remove(name);
  co_return value.value_or(QString());
}

void CredentialStore::_tidyOnce() {
  if (_tidied) return;
  _tidied = true;
  // Temporary files are named after their target plus "." and six letters or digits.
  static const QRegularExpression leftover(QStringLiteral("^(%1|%2)\\.[A-Za-z0-9]{6}$")
                                               .arg(QRegularExpression::escape(QLatin1String(fileName)),
                                                    QRegularExpression::escape(QLatin1String(secretIndexFileName))));
  const QDir dir(dataDirectory());
  int removed = 0;
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (leftover.match(name).hasMatch() && QFile::remove(dir.filePath(name))) ++removed;
  }
  if (removed > 0) {
    appLog().info(QStringLiteral("Store: removed %1 temporary file(s) of interrupted saves").arg(removed));
  }
}

QString CredentialStore::_secretIndexFile() const {
  return QDir(dataDirectory()).filePath(QLatin1String(secretIndexFileName));
}

QSet<QString> CredentialStore::_readSecretIndex() const {
  QSet<QString> names;
  QFile file(_secretIndexFile());
  if (!file.open(QIODevice::ReadOnly)) return names;
  const auto doc = json::tryParse(file.readAll());
  if (!doc || !doc->is_array()) return names;
  for (const Json& name : *doc) {
    if (name.is_string()) names.insert(json::qstr(name.get<std::string>()));
  }
  return names;
}

void CredentialStore::_writeSecretIndex(const QSet<QString>& names) const {
  QStringList sorted(names.begin(), names.end());
  sorted.sort();
  Json list = Json::array();
  for (const QString& name : sorted) list.push_back(json::str(name));
  writeFileAtomically(_secretIndexFile(), QByteArray::fromStdString(list.dump()), 0600);
}

QCoro::Task<> CredentialStore::_removeOrphanSecrets() {
  const QSet<QString> recorded = _readSecretIndex();
  if (recorded.isEmpty()) co_return;
  // Every name a stored value refers to; a value that cannot be read keeps all of
  // its kind, since what it refers to is unknown.
  Json store;
  try {
    store = _loadFileStore();
  } catch (const std::exception&) {
    co_return;
  }
  QSet<QString> referenced;
  QSet<QString> unknownKinds;
  for (const char* key : {credentialsKey, printersKey, savedLanCredentialsKey}) {
    auto it = store.find(key);
    if (it == store.end()) continue;
    Json doc = it->is_string() ? Json::parse(it->get<std::string>(), nullptr, false) : Json(Json::value_t::discarded);
    if (doc.is_discarded()) {
      unknownKinds.insert(QLatin1String(key));
      continue;
    }
    for (const SecretSlot& slot : secretSlots(QLatin1String(key), doc)) {
      if (!slot.name.isEmpty()) referenced.insert(slot.name);
    }
  }
  QSet<QString> kept = recorded;
  for (const QString& name : recorded) {
    if (referenced.contains(name) || _unreadable.contains(name)) continue;
    if (unknownKinds.contains(name.section(QLatin1Char('/'), 0, 0))) continue;
    try {
      co_await _secrets->remove(name);
      kept.remove(name);
      appLog().info(QStringLiteral("Secure store: removed an entry no printer uses any more (%1)")
                        .arg(name.section(QLatin1Char('/'), 0, 0)));
    } catch (const std::exception& e) {
      appLog().warn(QStringLiteral("Secure store: could not remove an unused entry: %1").arg(QString::fromUtf8(e.what())));
    }
  }
  if (kept != recorded) _writeSecretIndex(kept);
}

QCoro::Task<std::optional<QString>> CredentialStore::_read(QString key) {
  _tidyOnce();
  const Json store = _loadFileStore();
  auto it = store.find(json::str(key));
  if (it == store.end()) co_return std::nullopt;
  if (!it->is_string()) {
    throw CredentialStoreError(QStringLiteral("%1 in %2 is not a text").arg(key, QLatin1String(fileName)));
  }
  const QString text = json::qstr(it->get<std::string>());
  if (!holdsSecrets(key)) co_return text;

  Json doc = Json::parse(text.toStdString(), nullptr, false);
  if (doc.is_discarded()) co_return text;  // the typed reader reports the fault
  bool filled = false;
  for (const SecretSlot& slot : secretSlots(key, doc)) {
    if (!slot.fileValue().isEmpty() || slot.name.isEmpty()) continue;
    const QString secret = co_await _readSecret(slot.name, slot.purpose);
    if (secret.isEmpty()) continue;
    slot.set(secret);
    filled = true;
  }
  co_return filled ? json::qstr(doc.dump()) : text;
}

QCoro::Task<> CredentialStore::_write(QString key, QString value) {
  _tidyOnce();
  Json store = _loadFileStore();
  const std::string stdKey = json::str(key);
  std::optional<QString> oldText;
  if (auto it = store.find(stdKey); it != store.end()) {
    if (!it->is_string()) {
      throw CredentialStoreError(QStringLiteral("%1 in %2 is not a text").arg(key, QLatin1String(fileName)));
    }
    oldText = json::qstr(it->get<std::string>());
  }

  QString fileText = value;
  std::vector<SecretChange> changes;
  QStringList dropped;  // secure entries of values the new document no longer holds
  QMap<QString, QString> droppedPurpose;

  if (holdsSecrets(key)) {
    Json doc = Json::parse(value.toStdString(), nullptr, false);
    if (!doc.is_discarded()) {
      // What the file held before: names and the texts standing there.
      QMap<QString, QString> oldFileValues;
      if (oldText) {
        Json oldDoc = Json::parse(oldText->toStdString(), nullptr, false);
        if (!oldDoc.is_discarded()) {
          for (const SecretSlot& slot : secretSlots(key, oldDoc)) {
            if (slot.name.isEmpty()) continue;
            oldFileValues.insert(slot.name, slot.fileValue());
            droppedPurpose.insert(slot.name, slot.purpose);
          }
        }
      }
      QMap<QString, QString> wanted;
      QMap<QString, QString> wantedPurpose;
      for (const SecretSlot& slot : secretSlots(key, doc)) {
        if (!slot.name.isEmpty()) {
          wanted.insert(slot.name, slot.fileValue());
          wantedPurpose.insert(slot.name, slot.purpose);
        }
        slot.set(QString());
      }
      for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const QString& name = it.key();
        const QString& secret = it.value();
        const QString oldFileValue = oldFileValues.value(name);
        if (secret.isEmpty()) {
          // A text that stood in clear has no secure entry to clear; an entry we could
          // not read earlier must not be erased by the empty value that failure gave.
          if (!oldFileValue.isEmpty() || _unreadable.contains(name)) continue;
        }
        std::optional<QString> previous;
        bool previousKnown = false;
        try {
          previous = co_await _secrets->read(name);
          previousKnown = true;
        } catch (const std::exception&) {
        }
        if (secret.isEmpty()) {
          if (!previousKnown || !previous) continue;
          changes.push_back({name, wantedPurpose.value(name), std::nullopt, previous, true});
        } else {
          if (previousKnown && previous == secret && oldFileValue.isEmpty()) continue;
          changes.push_back({name, wantedPurpose.value(name), secret, previous, previousKnown});
        }
      }
      for (auto it = oldFileValues.cbegin(); it != oldFileValues.cend(); ++it) {
        // A value we could not read may have been dropped only because it read empty.
        if (!wanted.contains(it.key()) && !_unreadable.contains(it.key())) dropped << it.key();
      }
      fileText = json::qstr(doc.dump());
    }
  }

  // Secrets first: when one cannot be stored, nothing is written and the file keeps
  // its old content, so no secret is ever lost.
  std::vector<SecretChange> applied;
  QString failure;
  // Each new entry is recorded before it is written: a save cut off in between leaves
  // an entry that the next load can find and remove.
  QSet<QString> index = _readSecretIndex();
  const qsizetype indexed = index.size();
  for (const SecretChange& change : changes) {
    if (change.value) index.insert(change.name);
  }
  if (index.size() != indexed) {
    try {
      _writeSecretIndex(index);
    } catch (const std::exception& e) {
      throw SecretStoreError(QStringLiteral("Could not record the secure store entries (%1); nothing was saved")
                                 .arg(QString::fromUtf8(e.what())));
    }
  }
  for (const SecretChange& change : changes) {
    try {
      if (change.value) {
        co_await _secrets->write(change.name, *change.value);
      } else {
        co_await _secrets->remove(change.name);
      }
      applied.push_back(change);
      _unreadable.remove(change.name);
    } catch (const std::exception& e) {
      failure = QStringLiteral("Could not store %1 in the secure store (%2); nothing was saved")
                    .arg(change.purpose, QString::fromUtf8(e.what()));
      break;
    }
  }
  if (failure.isEmpty()) {
    try {
      store[stdKey] = json::str(fileText);
      _saveFileStore(store);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
  }
  if (!failure.isEmpty()) {
    // Put back what this write changed, so the secure store matches the old file.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      if (!it->previousKnown) continue;
      try {
        if (it->previous) {
          co_await _secrets->write(it->name, *it->previous);
        } else {
          co_await _secrets->remove(it->name);
        }
      } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Secure store: could not restore %1: %2")
                          .arg(it->purpose, QString::fromUtf8(e.what())));
      }
    }
    throw SecretStoreError(failure);
  }

  for (const QString& name : dropped) {
    try {
      co_await _secrets->remove(name);
    } catch (const std::exception& e) {
      appLog().warn(QStringLiteral("Secure store: could not remove %1: %2")
                        .arg(droppedPurpose.value(name), QString::fromUtf8(e.what())));
    }
  }
}

QCoro::Task<Credentials> CredentialStore::loadCredentials() {
  auto guard = co_await _lock.acquire();
  Credentials credentials;
  credentials.statusServer = _cloudServer;
  const std::optional<QString> text = co_await _read(QLatin1String(credentialsKey));
  if (!text) co_return credentials;
  const Json doc = parseInner(QLatin1String(credentialsKey), *text);
  if (!doc.is_object()) {
    throw CredentialStoreError(QStringLiteral("%1 does not hold a JSON object").arg(QLatin1String(credentialsKey)));
  }
  credentials.email = textField(doc, "email", QLatin1String(credentialsKey));
  credentials.pin = textField(doc, "pin", QLatin1String(credentialsKey));
  co_return credentials;
}

QCoro::Task<> CredentialStore::saveCredentials(Credentials credentials) {
  auto guard = co_await _lock.acquire();
  Json doc = Json::object();
  doc["email"] = json::str(credentials.email);
  doc["pin"] = json::str(credentials.pin);
  doc["statusServer"] = json::str(_cloudServer);
  co_await _write(QLatin1String(credentialsKey), json::qstr(doc.dump()));
}

QCoro::Task<QList<PrinterConfig>> CredentialStore::loadPrinters() {
  auto guard = co_await _lock.acquire();
  QList<PrinterConfig> printers;
  const std::optional<QString> text = co_await _read(QLatin1String(printersKey));
  if (!text) {
    // No printer stored yet is a good read too: a first save cut off after its secret
    // went in leaves an entry that no printer uses.
    co_await _removeOrphanSecrets();
    co_return printers;
  }
  const Json doc = parseInner(QLatin1String(printersKey), *text);
  if (!doc.is_array()) {
    throw CredentialStoreError(QStringLiteral("%1 does not hold a JSON list").arg(QLatin1String(printersKey)));
  }
  for (const Json& element : doc) printers.append(PrinterConfig::fromJson(element));
  // Only now that the printers read well is it known which entries are unused.
  co_await _removeOrphanSecrets();
  co_return printers;
}

QList<PrinterConfig> CredentialStore::peekPrinters() const {
  QList<PrinterConfig> printers;
  try {
    const Json store = _loadFileStore();
    const auto it = store.find(printersKey);
    if (it == store.end() || !it->is_string()) return printers;
    const Json doc = Json::parse(it->get<std::string>(), nullptr, false);
    if (!doc.is_array()) return printers;
    for (const Json& element : doc) {
      try {
        printers.append(PrinterConfig::fromJson(element));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return printers;
}

QCoro::Task<> CredentialStore::savePrinters(QList<PrinterConfig> printers) {
  auto guard = co_await _lock.acquire();
  Json list = Json::array();
  for (const PrinterConfig& printer : printers) list.push_back(printer.toJson());
  co_await _write(QLatin1String(printersKey), json::qstr(list.dump()));
}

QCoro::Task<> CredentialStore::savePrinters(QList<PrinterConfigPtr> printers) {
  QList<PrinterConfig> copies;
  for (const PrinterConfigPtr& printer : printers) {
    if (printer) copies.append(*printer);
  }
  co_await savePrinters(std::move(copies));
}

QCoro::Task<std::optional<QString>> CredentialStore::readSetting(QString key) {
  auto guard = co_await _lock.acquire();
  co_return co_await _read(key);
}

QCoro::Task<> CredentialStore::writeSetting(QString key, QString value) {
  auto guard = co_await _lock.acquire();
  co_await _write(key, value);
}

QCoro::Task<> CredentialStore::updateSetting(
    QString key, std::function<QString(const std::optional<QString>&)> change) {
  auto guard = co_await _lock.acquire();
  const std::optional<QString> current = co_await _read(key);
  co_await _write(key, change(current));
}
