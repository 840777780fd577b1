#pragma once

#include "platform/secret_store.h"

// The platform keychain through qtkeychain: the Secret Service (gnome-keyring,
// KWallet) on Linux, the Keychain on macOS. The insecure plain-file fallback stays
// off, so a secret is never written in clear when no keychain answers.
class KeychainSecretStore : public SecretStore {
 public:
  static constexpr const char* defaultService = "ventrix_bridge";

  explicit KeychainSecretStore(QString service = QString::fromLatin1(defaultService));

  QCoro::Task<std::optional<QString>> read(const QString& name) override;
  QCoro::Task<> write(const QString& name, const QString& value) override;
  QCoro::Task<> remove(const QString& name) override;

 private:
  QString _service;
};
