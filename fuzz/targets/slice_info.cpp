// The slice facts of a 3MF project. The input is either a zip archive as it is
// ("PK..."), or entries spelled out as "== <name>" lines each followed by its content,
// which this target packs into an archive first so the fuzzer works on the texts
// inside rather than on checksums.
#include <zip.h>

#include <QFile>
#include <QTemporaryDir>

#include "printers/bambu/bambu_slice_info.h"
#include "support/fuzz_support.h"

namespace {

bool writeEntries(const QString& path, const QByteArray& spec) {
  int code = 0;
  zip_t* zip = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) return false;
  QByteArray name;
  QByteArray content;
  bool open = false;
  auto flush = [&]() {
    if (!open) return;
    void* copy = content.isEmpty() ? nullptr : std::malloc(content.size());
    if (copy) std::memcpy(copy, content.constData(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), copy ? 1 : 0);
    const zip_int64_t index = zip_file_add(zip, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
    } else {
      zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    content.clear();
  };
  for (const QByteArray& line : spec.split('\n')) {
    if (line.startsWith("== ")) {
      flush();
      name = line.mid(3);
      open = !name.isEmpty();
      continue;
    }
    if (open) content += line + '\n';
  }
  flush();
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("job.3mf"));
  const QByteArray input = fuzz::bytes(data, size);
  if (input.startsWith("== ")) {
    if (!writeEntries(path, input)) return 0;
  } else {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(input);
  }
  try {
    (void)BambuSliceInfo::readPlateId(path);
    const QList<int> ids = BambuSliceInfo::readFilamentIds(path);
    for (const int id : ids) {
      if (id < 1 || id > 16) __builtin_trap();
    }
  } catch (const BridgeException&) {
    // Not a readable archive: the job fails with the reason.
  }
  if (const auto slotList = BambuSliceInfo::readSlotExtruders(path)) {
    if (slotList->bySlot.isEmpty() || slotList->bySlot.size() > 32) __builtin_trap();
  }
  (void)BambuSliceInfo::readNozzleExtruderIds(path);
  (void)BambuSliceInfo::readSingleNozzleExtruder(path);
  return 0;
}
