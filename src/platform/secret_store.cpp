#include "platform/secret_store.h"

void MemorySecretStore::_check(const char* operation) const {
  if (_unreachable) {
    throw SecretStoreError(QStringLiteral("secure store unreachable (%1)").arg(QLatin1String(operation)));
  }
}

QCoro::Task<std::optional<QString>> MemorySecretStore::read(const QString& name) {
  _check("read");
  auto it = _entries.constFind(name);
  if (it == _entries.constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<> MemorySecretStore::write(const QString& name, const QString& value) {
  _check("write");
  if (_writesBeforeFailure == 0) {
    _writesBeforeFailure = -1;
    throw SecretStoreError(QStringLiteral("secure store refused the write"));
  }
  if (_writesBeforeFailure > 0) --_writesBeforeFailure;
  _entries.insert(name, value);
  co_return;
}

QCoro::Task<> MemorySecretStore::remove(const QString& name) {
  _check("remove");
  _entries.remove(name);
  co_return;
}

QCoro::Task<std::optional<QString>> UnavailableSecretStore::read(const QString&) {
  throw SecretStoreError(_reason);
  co_return std::nullopt;
}

QCoro::Task<> UnavailableSecretStore::write(const QString&, const QString&) {
  throw SecretStoreError(_reason);
  co_return;
}

QCoro::Task<> UnavailableSecretStore::remove(const QString&) {
  throw SecretStoreError(_reason);
  co_return;
}
