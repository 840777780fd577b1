#pragma once

#include <zip.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

// Writes a zip archive with the given entries (name, content), deflated, in order.
inline void writeZip(const QString& path, const QList<std::pair<QString, QByteArray>>& entries) {
  int code = 0;
  zip_t* zip = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // libzip reads the buffer only at zip_close, so it gets a copy it frees itself.
    void* copy = nullptr;
    if (!content.isEmpty()) {
      copy = std::malloc(content.size());
      std::memcpy(copy, content.constData(), content.size());
    }
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), copy ? 1 : 0);
    const QByteArray rawName = name.toUtf8();
    const zip_int64_t index = zip_file_add(zip, rawName.constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("zip_close failed");
  }
}
