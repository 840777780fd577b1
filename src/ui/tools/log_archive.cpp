#include "ui/tools/log_archive.h"

#include <zip.h>

#include <memory>

#include "core/errors.h"

namespace LogArchive {

namespace {

QString zipErrorText(zip_error_t* error) { return QString::fromUtf8(zip_error_strerror(error)); }

struct SourceUnref {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

}  // namespace

QByteArray build(const QList<std::pair<QString, QString>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into this growing buffer; kept alive past zip_close so it
  // can be read back.
  std::unique_ptr<zip_source_t, SourceUnref> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) {
    const QString text = zipErrorText(&error);
    zip_error_fini(&error);
    throw BridgeException(QStringLiteral("Could not build the zip: ") + text);
  }
  zip_t* zip = zip_open_from_source(target.get(), ZIP_TRUNCATE, &error);
  if (!zip) {
    const QString text = zipErrorText(&error);
    zip_error_fini(&error);
    throw BridgeException(QStringLiteral("Could not build the zip: ") + text);
  }
  zip_error_fini(&error);
  // The archive now owns one reference; this one keeps the bytes readable after close.
  zip_source_keep(target.get());

  const auto fail = [&](const QString& step) {
    const QString text = QString::fromUtf8(zip_strerror(zip));
    zip_discard(zip);
    throw BridgeException(QStringLiteral("Could not build the zip (%1): %2").arg(step, text));
  };

  // libzip reads the contents only at zip_close, so they must outlive the loop.
  QList<QByteArray> contents;
  contents.reserve(entries.size());
  for (const auto& [name, text] : entries) {
    contents << text.toUtf8();
    const QByteArray& data = contents.last();
    zip_source_t* source = zip_source_buffer(zip, data.isEmpty() ? nullptr : data.constData(),
                                             static_cast<zip_uint64_t>(data.size()), 0);
    if (!source) fail(name);
    const QByteArray rawName = name.toUtf8();
    const zip_int64_t index = zip_file_add(zip, rawName.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      fail(name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip, at, ZIP_CM_DEFLATE, 0) != 0) fail(name);
    if (zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, zip_uint32_t{0100644} << 16) != 0) fail(name);
  }
  if (zip_close(zip) != 0) fail(QStringLiteral("close"));

  zip_source_t* source = target.get();
  if (zip_source_open(source) != 0) {
    throw BridgeException(QStringLiteral("Could not read the zip back: ") +
                          QString::fromUtf8(zip_error_strerror(zip_source_error(source))));
  }
  QByteArray bytes;
  char chunk[16384];
  for (;;) {
    const zip_int64_t got = zip_source_read(source, chunk, sizeof chunk);
    if (got < 0) {
      const QString text = QString::fromUtf8(zip_error_strerror(zip_source_error(source)));
      zip_source_close(source);
      throw BridgeException(QStringLiteral("Could not read the zip back: ") + text);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<qsizetype>(got));
  }
  zip_source_close(source);
  return bytes;
}

}  // namespace LogArchive
