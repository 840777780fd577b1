// Start-up cost of the printers' secrets: loading the saved printer list (every
// printer's access code comes from the desktop's secure store) for N printers, and
// raw secure-store reads one at a time against several at once (the keychain library
// runs its jobs one after another, so several in flight gain nothing).
//
// Needs a D-Bus session with an unlocked keyring:
//   /work/tools/isolated tests/support/with-test-session build-rel/bench/bench_printer_secrets [printers=200] [rounds=3]

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/async.h"
#include "core/logger.h"
#include "core/models.h"
#include "platform/credential_store.h"
#include "platform/keychain_secret_store.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Reads {
  std::shared_ptr<SecretStore> store;
  QStringList names;
  int next = 0;
};

// Reads the next name until none is left.
QCoro::Task<> reader(std::shared_ptr<Reads> reads) {
  while (reads->next < reads->names.size()) {
    const QString name = reads->names[reads->next++];
    const auto value = co_await reads->store->read(name);
    if (!value) qFatal("secret %s missing", qPrintable(name));
  }
}

// Reads `names` with at most `width` reads in flight.
QCoro::Task<> readAll(std::shared_ptr<SecretStore> store, QStringList names, int width) {
  auto reads = std::make_shared<Reads>(Reads{std::move(store), std::move(names)});
  std::vector<std::shared_ptr<async_detail::Outcome<void>>> readers;
  for (int i = 0; i < width; ++i) {
    auto outcome = std::make_shared<async_detail::Outcome<void>>();
    async_detail::settle<void>(reader(reads), outcome);
    readers.push_back(std::move(outcome));
  }
  for (const auto& outcome : readers) co_await async_detail::untilDone(&outcome->completion);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  AppLogger::instance().setEchoToStdout(false);
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  QTemporaryDir home;
  auto secrets = std::make_shared<KeychainSecretStore>(QStringLiteral("ventrix-bench-%1").arg(QCoreApplication::applicationPid()));
  CredentialStore store(secrets, home.path(), QStringLiteral("http://127.0.0.1:47031"));

  QList<PrinterConfig> configs;
  for (int i = 0; i < count; ++i) {
    PrinterConfig config;
    config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config.type = PrinterType::bambu;
    config.lanSerial = QStringLiteral("01P00A%1").arg(i, 9, 10, QLatin1Char('0'));
    config.ipAddress = QStringLiteral("127.1.%1.%2").arg(i / 200).arg(10 + i % 200);
    config.accessCredential = QStringLiteral("%1").arg(10000000 + i);
    config.name = QStringLiteral("Printer %1").arg(i + 1);
    configs << config;
  }
  auto t0 = Clock::now();
  runToEnd(store.savePrinters(configs));
  std::printf("%d printers saved in %.0f ms\n", count, msSince(t0));

  for (int r = 0; r < rounds; ++r) {
    t0 = Clock::now();
    const QList<PrinterConfig> loaded = runToEnd(store.loadPrinters());
    const double ms = msSince(t0);
    const auto withCode = std::count_if(loaded.cbegin(), loaded.cend(),
                                        [](const PrinterConfig& p) { return !p.accessCredential.isEmpty(); });
    std::printf("loadPrinters: %lld of %d access codes in %.0f ms (%.2f ms per printer)\n",
                static_cast<long long>(withCode), count, ms, ms / count);
  }

  // The store's entry names are its own; read back the same number of entries of ours.
  QStringList names;
  for (int i = 0; i < count; ++i) {
    names << QStringLiteral("bench-%1").arg(i);
    runToEnd(secrets->write(names.last(), QStringLiteral("%1").arg(i)));
  }
  {
    auto memory = std::make_shared<MemorySecretStore>();
    for (const QString& name : names) runToEnd(memory->write(name, name));
    t0 = Clock::now();
    runToEnd(readAll(memory, names, 4));
    std::printf("memory reads, 4 in flight: %.0f ms\n", msSince(t0));
  }
  for (const int width : {1, 4, 16}) {
    t0 = Clock::now();
    runToEnd(readAll(secrets, names, width));
    const double ms = msSince(t0);
    std::printf("raw reads, %2d in flight: %d in %.0f ms (%.2f ms each)\n", width, count, ms, ms / count);
  }
  for (const QString& name : names) runToEnd(secrets->remove(name));
  runToEnd(store.savePrinters(QList<PrinterConfig>{}));
  std::fflush(stdout);
  return 0;
}
