#include "core/temp_folder.h"

#include <QDir>
#include <QTemporaryDir>

#include "core/errors.h"

QString privateTempFolder() {
  // QTemporaryDir makes the folder 0700 under a random name.
  static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/ventrix_bridge-XXXXXX"));
  if (!folder.isValid()) {
    throw BridgeException(QStringLiteral("cannot create the private temporary folder: ") +
                          folder.errorString());
  }
  return folder.path();
}
