#pragma once

#include <QMap>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/errors.h"

// The secure store could not be reached or refused the operation. The message names
// the entry's purpose, never its value.
class SecretStoreError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// Per-user secure storage of secret texts (the desktop's keychain). Entries are
// addressed by a name within the bridge's own service.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text, or none when no entry exists. Fails with SecretStoreError when
  // the storage cannot be reached.
  virtual QCoro::Task<std::optional<QString>> read(const QString& name) = 0;
  // Creates or replaces the entry.
  virtual QCoro::Task<> write(const QString& name, const QString& value) = 0;
  // Removes the entry; removing an absent entry is no failure.
  virtual QCoro::Task<> remove(const QString& name) = 0;
};

// Keeps entries in memory only: for tests and for runs that must not touch the
// user's keychain.
class MemorySecretStore : public SecretStore {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& name) override;
  QCoro::Task<> write(const QString& name, const QString& value) override;
  QCoro::Task<> remove(const QString& name) override;

  const QMap<QString, QString>& entries() const { return _entries; }
  // Makes later operations fail as an unreachable store does (and succeed again).
  void setUnreachable(bool unreachable) { _unreachable = unreachable; }
  // Lets `okWrites` more writes succeed, fails the one after them, then succeeds again.
  void failOneWriteAfter(int okWrites) { _writesBeforeFailure = okWrites; }

 private:
  void _check(const char* operation) const;

  QMap<QString, QString> _entries;
  bool _unreachable = false;
  int _writesBeforeFailure = -1;
};

// A store that can never be reached: every operation fails.
class UnavailableSecretStore : public SecretStore {
 public:
  explicit UnavailableSecretStore(QString reason = QStringLiteral("no secure store available"))
      : _reason(std::move(reason)) {}
  QCoro::Task<std::optional<QString>> read(const QString& name) override;
  QCoro::Task<> write(const QString& name, const QString& value) override;
  QCoro::Task<> remove(const QString& name) override;

 private:
  QString _reason;
};
