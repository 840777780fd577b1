#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/json.h"

// One downloadable file of a cloud print job.
struct CloudPrintFile {
  QString url;          // the job field's value, trimmed
  QString jobField;     // "gcodeFile", "gcode_file", "stlFile" or "stl_file"
  QString fileName;     // safe local file name, never empty
  QString contentType;  // by the extension of fileName

  bool operator==(const CloudPrintFile&) const = default;
};

// Turns a cloud "print" command into the files that can be downloaded for it, in the
// order the callers should try them.
class CloudPrintFileResolver {
 public:
  // Files of "gcodeFile", "gcode_file", "stlFile", "stl_file", in this order, without
  // ".stl" files. Fails when a field holds text that is no URI.
  static QList<CloudPrintFile> prusaCandidates(const Json& payload);
  // The prusaCandidates whose file name ends in ".gcode" (any case).
  static QList<CloudPrintFile> elegooCandidates(const Json& payload);
  // "text/x.gcode" for ".gcode" and ".bgcode" (any case), else "application/octet-stream".
  static QString contentTypeForExtension(const QString& extension);

  // The part of a file name from its last "." on, in lower case; none without a point.
  static std::optional<QString> extensionOf(const QString& fileName);

 private:
  static std::optional<CloudPrintFile> _fromField(const Json& payload, const char* field);
  static QString _safeBasename(const QString& path);
};
