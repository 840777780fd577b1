// The store file as it may be found on disk (hand-edited, cut short, from another
// version): its credentials, printers and saved LAN credentials read, written back and
// read again.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/credential_store.h"
#include "platform/printer_credential_memory.h"
#include "platform/secret_store.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static QTemporaryDir dir;
  auto secrets = std::make_shared<MemorySecretStore>();
  CredentialStore store(secrets, dir.path(), QStringLiteral("https://cloud.example.test"));
  const QString path = QDir(store.dataDirectory()).filePath(QLatin1String(CredentialStore::fileName));
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  try {
    (void)fuzz::run(store.loadCredentials());
  } catch (const BridgeException&) {
  }
  try {
    const QList<PrinterConfig> printers = fuzz::run(store.loadPrinters());
    fuzz::run(store.savePrinters(printers));
    const QList<PrinterConfig> again = fuzz::run(store.loadPrinters());
    // What was read is what is written back.
    if (again.size() != printers.size()) __builtin_trap();
  } catch (const BridgeException&) {
  }
  PrinterCredentialMemory memory(store);
  try {
    for (const SavedLanCredential& entry : fuzz::run(memory.loadAll())) {
      (void)fuzz::run(memory.findBySerial(entry.lanSerial));
      (void)SavedLanCredential::fromJson(entry.toJson());
    }
    (void)fuzz::run(memory.findByIp(QStringLiteral("192.168.1.20")));
  } catch (const BridgeException&) {
  }
  fuzz::drain();
  return 0;
}
