#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include "platform/credential_store.h"
#include "platform/keychain_secret_store.h"
#include "support/test_support.h"

namespace {

const QString secretsBus = QStringLiteral("org.freedesktop.secrets");

// Whether a Secret Service answers on the session bus (running or activatable).
bool secretServiceReachable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (bus.interface()->isServiceRegistered(secretsBus).value()) return true;
  const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(secretsBus);
}

}  // namespace

// Runs against the real Secret Service that tests/support/with-test-session starts
// (gnome-keyring on a private session bus).
TEST(KeychainSecretStore, WritesReadsAndRemovesInTheRealSecretService) {
  if (!secretServiceReachable()) {
    GTEST_SKIP() << "No Secret Service on the session bus; run through scripts/test "
                    "(tests/support/with-test-session starts gnome-keyring)";
  }
  // A service name of its own keeps parallel or repeated runs apart.
  KeychainSecretStore store(QStringLiteral("ventrix_bridge_test_") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces));
  const QString name = QStringLiteral("configured_printers/abc/accessCredential");

  EXPECT_EQ(runTask(store.read(name)), std::nullopt);
  runTask(store.write(name, QStringLiteral("code-87654321")));
  EXPECT_EQ(runTask(store.read(name)), QStringLiteral("code-87654321"));
  runTask(store.write(name, QStringLiteral("pässwörd \"quoted\"")));
  EXPECT_EQ(runTask(store.read(name)), QStringLiteral("pässwörd \"quoted\""));
  runTask(store.remove(name));
  EXPECT_EQ(runTask(store.read(name)), std::nullopt);
  runTask(store.remove(name));  // absent: still fine
}

TEST(KeychainSecretStore, CredentialStoreKeepsItsSecretsInTheRealSecretService) {
  if (!secretServiceReachable()) {
    GTEST_SKIP() << "No Secret Service on the session bus; run through scripts/test";
  }
  QTemporaryDir base;
  auto secrets = std::make_shared<KeychainSecretStore>(QStringLiteral("ventrix_bridge_test_") +
                                                       QUuid::createUuid().toString(QUuid::WithoutBraces));
  CredentialStore store(secrets, base.path());
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.lanSerial = QStringLiteral("01S00A000000009");
  config.ipAddress = QStringLiteral("192.168.1.40");
  config.accessCredential = QStringLiteral("code-87654321");
  runTask(store.savePrinters(QList<PrinterConfig>{config}));
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QStringLiteral("pin-4321"), QString()}));

  QFile file(base.path() + QStringLiteral("/ventrix_bridge/secure_store.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_FALSE(bytes.contains("code-87654321")) << bytes.toStdString();
  EXPECT_FALSE(bytes.contains("pin-4321"));

  // A second store over the same files and keychain reads the secrets back.
  CredentialStore again(std::make_shared<KeychainSecretStore>(*secrets), base.path());
  EXPECT_EQ(runTask(again.loadPrinters())[0].accessCredential, QStringLiteral("code-87654321"));
  EXPECT_EQ(runTask(again.loadCredentials()).pin, QStringLiteral("pin-4321"));

  // Removing the printer and the PIN leaves nothing behind in the keychain.
  runTask(store.savePrinters(QList<PrinterConfig>{}));
  runTask(store.saveCredentials({QStringLiteral("me@example.org"), QString(), QString()}));
  EXPECT_EQ(runTask(secrets->read(QStringLiteral("configured_printers/") + config.id +
                                  QStringLiteral("/accessCredential"))),
            std::nullopt);
  EXPECT_EQ(runTask(secrets->read(QStringLiteral("halcy_credentials/pin"))), std::nullopt);
}
