// Feeds every seed in <corpus>/<target>/ to its target's entry point, so inputs that
// once crashed keep being tried by the normal test run. Every target must have seeds.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#define X(name) extern "C" int fuzz_entry_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef X

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::map<std::string, int (*)(const uint8_t*, size_t)> targets = {
#define X(name) {#name, &fuzz_entry_##name},
#include "fuzz_targets.inc"
#undef X
  };
  const QDir corpus(QString::fromLocal8Bit(argv[1]));
  int failures = 0;
  for (const auto& [name, entry] : targets) {
    const QDir seeds(corpus.filePath(QString::fromStdString(name)));
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    if (files.isEmpty()) {
      std::fprintf(stderr, "%s: no seeds in %s\n", name.c_str(), qPrintable(seeds.path()));
      ++failures;
      continue;
    }
    for (const QString& file : files) {
      QFile in(seeds.filePath(file));
      if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read %s\n", name.c_str(), qPrintable(file));
        ++failures;
        continue;
      }
      const QByteArray bytes = in.readAll();
      entry(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
    }
    std::printf("%s: %lld seeds\n", name.c_str(), static_cast<long long>(files.size()));
  }
  return failures == 0 ? 0 : 1;
}
