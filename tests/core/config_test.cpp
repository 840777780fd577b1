#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/test_support.h"

namespace {

struct ManifestCase {
  const char* manifest;
  std::optional<QString> expected;
};

// Restores the version the other tests of this program may rely on.
class VersionGuard {
 public:
  VersionGuard() : _saved(AppConfig::version) {}
  ~VersionGuard() { AppConfig::version = _saved; }

 private:
  QString _saved;
};

}  // namespace

TEST(AppConfig, VersionFromManifest) {
  const ManifestCase cases[] = {
      {"name: ventrix_bridge\nversion: 1.4.2\n", QStringLiteral("1.4.2")},
      {"version: 1.4.2+17\n", QStringLiteral("1.4.2")},
      {"version:1.4.2\n", QStringLiteral("1.4.2")},
      {"version: 2.0.0-beta+5\n", QStringLiteral("2.0.0-beta")},
      {"version: 3.1.0\r\nname: x\r\n", QStringLiteral("3.1.0")},
      {"version: 1.0.0 # release\n", QStringLiteral("1.0.0")},
      {"version: 1.0.0\nversion: 2.0.0\n", QStringLiteral("1.0.0")},
      {"version: v1.2\n", std::nullopt},
      {"Version: 1.2.3\n", std::nullopt},
      {"  version: 1.2.3\n", std::nullopt},
      {"name: x\ndescription: version: 1.2.3\n", std::nullopt},
      {"name: ventrix_bridge\n", std::nullopt},
      {"version: +5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppConfig::versionFromManifest(QString::fromUtf8(c.manifest)), c.expected)
        << "manifest: " << c.manifest;
  }
}

TEST(AppConfig, BundledPackageDescriptionHasAVersion) {
  VersionGuard guard;
  LogCapture log;
  runTask(AppConfig::loadVersion(AppConfig::packageDescriptionPath,
                                 [] { return QStringLiteral("9.9.9"); }));
  EXPECT_NE(AppConfig::version, QStringLiteral("9.9.9"));
  EXPECT_EQ(AppConfig::versionFromManifest(QStringLiteral("version: ") + AppConfig::version),
            AppConfig::version);
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST(AppConfig, PackageInformationStandsInForTheDescription) {
  VersionGuard guard;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString noVersion = dir.filePath(QStringLiteral("package.yaml"));
  {
    QFile file(noVersion);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("name: ventrix_bridge\nversion: v1.2\n");
  }

  // A description without a usable version line: quietly the package information.
  {
    LogCapture log;
    AppConfig::version = QStringLiteral("0.0.0");
    runTask(AppConfig::loadVersion(noVersion, [] { return QStringLiteral("5.6.7"); }));
    EXPECT_EQ(AppConfig::version, QStringLiteral("5.6.7"));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  }

  // An unreadable description is logged; an empty package answer keeps the old value.
  {
    LogCapture log;
    AppConfig::version = QStringLiteral("0.0.0");
    runTask(AppConfig::loadVersion(dir.filePath(QStringLiteral("missing.yaml")),
                                   [] { return QString(); }));
    EXPECT_EQ(AppConfig::version, QStringLiteral("0.0.0"));
    EXPECT_EQ(log.count(QStringLiteral("[ERROR] Could not read version from package description: ")), 1);
  }

  // A failing package request is logged and the version stays.
  {
    LogCapture log;
    AppConfig::version = QStringLiteral("0.0.0");
    runTask(AppConfig::loadVersion(noVersion, []() -> QString {
      throw BridgeException(QStringLiteral("no bundle"));
    }));
    EXPECT_EQ(AppConfig::version, QStringLiteral("0.0.0"));
    EXPECT_EQ(log.count(QStringLiteral("[ERROR] Could not read app version: no bundle")), 1);
  }
}
