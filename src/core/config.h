#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// The application version that the rest of the bridge reports (cloud hello, diagnostics,
// tray tooltip, about page). Read once at start-up, before anything reads it.
class AppConfig {
 public:
  AppConfig() = delete;

  // Shown when neither the package description nor the package information has a version.
  static inline QString version = QStringLiteral("0.0.0");

  // Where the package description lives among the application's resources.
  static inline const QString packageDescriptionPath = QStringLiteral(":/package.yaml");

  // Reads the version from the package description, else from the package information
  // (the application version the platform knows). Never fails; logs instead.
  // The arguments exist so another asset and platform answer can be given.
  static QCoro::Task<> loadVersion(const QString& assetPath = packageDescriptionPath,
                                   std::function<QString()> packageVersion = {});

  // The version in a package description's "version:" line, without build metadata.
  static std::optional<QString> versionFromManifest(const QString& manifest);
};
