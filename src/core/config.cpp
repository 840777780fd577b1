#include "core/config.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include "core/errors.h"
#include "core/logger.h"

std::optional<QString> AppConfig::versionFromManifest(const QString& manifest) {
  static const QRegularExpression line(QStringLiteral(R"(^version:\s*([0-9][^\s+]*))"),
                                       QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = line.match(manifest);
  if (!match.hasMatch()) return std::nullopt;
  const QString value = match.captured(1);
  if (value.isEmpty()) return std::nullopt;
  return value;
}

namespace {

QString readAsset(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw BridgeException(QStringLiteral("%1: %2").arg(path, file.errorString()));
  }
  return QString::fromUtf8(file.readAll());
}

}  // namespace

QCoro::Task<> AppConfig::loadVersion(const QString& assetPath,
                                     std::function<QString()> packageVersion) {
  try {
    if (auto found = versionFromManifest(readAsset(assetPath))) {
      version = *found;
      co_return;
    }
  } catch (...) {
    appLog().error(QStringLiteral("Could not read version from package description: ") +
                   describeException(std::current_exception()));
  }
  try {
    // On macOS Qt reads the bundle's version here; elsewhere it is what the build set.
    const QString fromPackage =
        packageVersion ? packageVersion() : QCoreApplication::applicationVersion();
    if (!fromPackage.isEmpty()) version = fromPackage;
  } catch (...) {
    appLog().error(QStringLiteral("Could not read app version: ") +
                   describeException(std::current_exception()));
  }
}
