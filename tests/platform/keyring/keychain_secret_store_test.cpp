#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>
#include <QUuid>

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
  runTask(store.write(name, QStringLiteral("12345678")));
  EXPECT_EQ(runTask(store.read(name)), QStringLiteral("12345678"));
  runTask(store.write(name, QStringLiteral("pässwörd \"quoted\"")));
  EXPECT_EQ(runTask(store.read(name)), QStringLiteral("pässwörd \"quoted\""));
  runTask(store.remove(name));
  EXPECT_EQ(runTask(store.read(name)), std::nullopt);
  runTask(store.remove(name));  // absent: still fine
}
