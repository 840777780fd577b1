// Cost of the RSA key store's operations: making a key pair (only when a key file is
// missing), the first signature of a store (reads and parses the private key) and a
// signature with the cached key (every hello).
//
//   bench_rsa_keys [pairs=20] [signatures=2000]

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "halcy/rsa_key_pair_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%-34s n=%-5zu mean %9.3f ms  median %9.3f ms  p90 %9.3f ms  max %9.3f ms\n", what,
              samples.size(), sum / samples.size(), at(0.5), at(0.9), samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  const int signatures = argc > 2 ? std::max(1, atoi(argv[2])) : 2000;
  QTemporaryDir tmp;
  const QString challenge = QStringLiteral("Zm9vYmFyLWNoYWxsZW5nZS0xMjM0NTY3ODkwYWJjZGVm");

  std::vector<double> generate, firstSign, sign;
  for (int i = 0; i < pairs; ++i) {
    const QString dir = tmp.filePath(QStringLiteral("keys/p%1").arg(i));
    {
      RsaKeyPairStore store(dir);
      const auto t0 = Clock::now();
      store.ensureKeys();
      generate.push_back(msSince(t0));
    }
    RsaKeyPairStore fresh(dir);
    const auto t1 = Clock::now();
    fresh.signChallenge(challenge);
    firstSign.push_back(msSince(t1));
  }

  RsaKeyPairStore store(tmp.filePath(QStringLiteral("keys/p0")));
  store.signChallenge(challenge);
  for (int i = 0; i < signatures; ++i) {
    const auto t0 = Clock::now();
    store.signChallenge(challenge);
    sign.push_back(msSince(t0));
  }

  std::printf("RSA %d-bit, PKCS#1 v1.5 / SHA-256\n", RsaKeyPairStore::modulusBits);
  report("key pair (generate + write both)", generate);
  report("first signature (read + parse)", firstSign);
  report("signature (cached key)", sign);
  return 0;
}
