#include "printers/cloud_print_file_resolver.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/errors.h"
#include "printers/print_job_values.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may stand unescaped in a URI path (RFC 3986 pchar plus "/").
bool isPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return QByteArrayView("-._~!$&'()*+,;=:@/").contains(c);
}

// The path of a URI text in encoded form. Qt's own encoded path decodes escapes of
// unreserved characters (%41 becomes A); here existing escapes stay exactly as written
// and only characters that may not stand in a path are escaped.
QString encodedPath(const QString& uri) {
  QString s = uri;
  if (qsizetype hash = s.indexOf(u'#'); hash >= 0) s.truncate(hash);
  if (qsizetype query = s.indexOf(u'?'); query >= 0) s.truncate(query);
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*:"));
  if (auto m = scheme.match(s); m.hasMatch()) s.remove(0, m.capturedLength());
  if (s.startsWith(QStringLiteral("//"))) {
    const qsizetype slash = s.indexOf(u'/', 2);
    s = slash < 0 ? QString() : s.mid(slash);
  }
  const QByteArray bytes = s.toUtf8();
  QByteArray out;
  out.reserve(bytes.size());
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '%' && i + 2 < bytes.size() && isHex(bytes[i + 1]) && isHex(bytes[i + 2])) {
      out.append(bytes.mid(i, 3));
      i += 2;
    } else if (isPathChar(c)) {
      out.append(c);
    } else {
      out.append('%');
      out.append(QByteArray::number(static_cast<uchar>(c), 16).rightJustified(2, '0').toUpper());
    }
  }
  return QString::fromLatin1(out);
}

}  // namespace

QList<CloudPrintFile> CloudPrintFileResolver::prusaCandidates(const Json& payload) {
  QList<CloudPrintFile> files;
  for (const char* field : {"gcodeFile", "gcode_file", "stlFile", "stl_file"}) {
    auto file = _fromField(payload, field);
    if (!file) continue;
    if (extensionOf(file->fileName) == QStringLiteral(".stl")) continue;
    files.append(*file);
  }
  return files;
}

QList<CloudPrintFile> CloudPrintFileResolver::elegooCandidates(const Json& payload) {
  QList<CloudPrintFile> files;
  for (const auto& file : prusaCandidates(payload)) {
    if (extensionOf(file.fileName) == QStringLiteral(".gcode")) files.append(file);
  }
  return files;
}

QString CloudPrintFileResolver::contentTypeForExtension(const QString& extension) {
  const QString ext = extension.toLower();
  if (ext == QStringLiteral(".gcode") || ext == QStringLiteral(".bgcode")) {
    return QStringLiteral("text/x.gcode");
  }
  return QStringLiteral("application/octet-stream");
}

std::optional<QString> CloudPrintFileResolver::extensionOf(const QString& fileName) {
  const qsizetype dot = fileName.lastIndexOf(u'.');
  if (dot < 0) return std::nullopt;
  return fileName.mid(dot).toLower();
}

std::optional<CloudPrintFile> CloudPrintFileResolver::_fromField(const Json& payload,
                                                                 const char* field) {
  const Json* value = jobvalue::present(payload, field);
  if (!value) return std::nullopt;
  const QString url = jobvalue::text(*value).trimmed();
  if (url.isEmpty()) return std::nullopt;

  const QUrl parsed(url, QUrl::TolerantMode);
  if (!parsed.isValid()) {
    // Qt appends the whole address to its reason; a signed download address is not
    // something to copy into the log.
    QString reason = parsed.errorString();
    if (qsizetype cut = reason.indexOf(QStringLiteral("; source was")); cut >= 0)
      reason.truncate(cut);
    throw BridgeException(
        QStringLiteral("Invalid file address in %1: %2").arg(QString::fromLatin1(field), reason));
  }

  const QString name = _safeBasename(encodedPath(url));
  if (name.isEmpty()) return std::nullopt;
  return CloudPrintFile{url, QString::fromLatin1(field), name,
                        contentTypeForExtension(extensionOf(name).value_or(QString()))};
}

QString CloudPrintFileResolver::_safeBasename(const QString& path) {
  QString trimmed = path;
  while (trimmed.endsWith(u'/')) trimmed.chop(1);
  QString name = trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
  for (QChar& c : name) {
    const char16_t u = c.unicode();
    const bool keep = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                      (u >= u'0' && u <= u'9') || u == u'_' || u == u'.' || u == u'-' || u == u'+';
    if (!keep) c = u'_';
  }
  if (name.startsWith(u'.')) name.prepend(QStringLiteral("print"));
  return name;
}
