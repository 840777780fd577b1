#include <QProcess>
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

// The build takes the package's version from the same file with its own reader: for
// every description the two must agree, and a description the start-up finds no
// version in must stop the build instead of giving the package another number.
TEST(AppConfig, TheBuildReadsTheVersionTheStartUpReads) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString script = dir.filePath(QStringLiteral("read.cmake"));
  {
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("include(\"" VENTRIX_SOURCE_DIR "/cmake/package_description.cmake\")\n"
               "ventrix_read_package_description(\"${FILE}\")\n"
               "message(NOTICE \"${VENTRIX_VERSION}|${VENTRIX_DEBIAN_VERSION}|${VENTRIX_DEBIAN_REVISION}\")\n");
  }
  struct Case {
    const char* versionLine;
    const char* debian;  // upstream version and revision; empty when the build must stop
  };
  const Case cases[] = {
      {"version: 1.4.2\n", "1.4.2|"},
      {"version: 1.4.2+17\n", "1.4.2|17"},
      {"version:1.4.2\n", "1.4.2|"},
      {"version: 2.0.0-beta+5\n", "2.0.0~beta|5"},
      {"version: 3.1.0\r\n", "3.1.0|"},
      {"version: 1.0.0 # release\n", "1.0.0|"},
      {"version:\n  1.2.3\n", "1.2.3|"},
      {"version: 1.0.0\nversion: 2.0.0\n", "1.0.0|"},
      {"version: v1.2\n", ""},
      {"Version: 1.2.3\n", ""},
      {"  version: 1.2.3\n", ""},
      {"version: +5\n", ""},
      {"version: 1.2_3\n", ""},  // a version Debian cannot carry
  };
  for (const Case& c : cases) {
    const QByteArray manifest = QByteArray("name: ventrix_bridge\ndescription: A bridge.\n") + c.versionLine;
    const QString path = dir.filePath(QStringLiteral("package.yaml"));
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(manifest);
    }
    QProcess cmake;
    cmake.start(QStringLiteral(VENTRIX_CMAKE), {QStringLiteral("-DFILE=") + path, QStringLiteral("-P"), script});
    ASSERT_TRUE(cmake.waitForFinished(60000));
    const QString output = QString::fromUtf8(cmake.readAllStandardError()).trimmed();
    const std::optional<QString> started = AppConfig::versionFromManifest(QString::fromUtf8(manifest));
    if (*c.debian == '\0') {
      EXPECT_NE(cmake.exitCode(), 0) << c.versionLine << output.toStdString();
      continue;
    }
    ASSERT_EQ(cmake.exitCode(), 0) << c.versionLine << output.toStdString();
    ASSERT_TRUE(started.has_value()) << c.versionLine;
    EXPECT_EQ(output, *started + QLatin1Char('|') + QString::fromUtf8(c.debian)) << c.versionLine;
  }
}
