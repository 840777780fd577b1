#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "platform/single_instance.h"
#include "support/test_support.h"

namespace {

// A user of their own: home, configuration, data and the private runtime folder.
struct PrivateUser {
  QTemporaryDir home;
  QTemporaryDir runtime;  // 0700, as the runtime folder must be

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return env;
  }
};

struct Launch {
  QProcess process;
  QString output;

  explicit Launch(const PrivateUser& user, const QString& executable = QStringLiteral(VENTRIX_EXECUTABLE)) {
    process.setProcessEnvironment(user.environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [this] { output += QString::fromUtf8(process.readAll()); });
    process.start(executable, {});
  }
  ~Launch() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  bool ended() const { return process.state() == QProcess::NotRunning; }
};

}  // namespace

TEST(Launcher, ASecondStartAsksTheRunningBridgeToShowItsWindowAndEnds) {
  PrivateUser user;
  SingleInstance running(user.runtime.path());
  ASSERT_EQ(running.claim(), SingleInstance::Role::primary);
  int showRequests = 0;
  QObject::connect(&running, &SingleInstance::showRequested, [&] { ++showRequests; });

  Launch second(user);
  ASSERT_TRUE(waitUntil([&] { return second.ended(); }, 20s)) << second.output.toStdString();
  EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
  EXPECT_EQ(showRequests, 1);
  EXPECT_FALSE(second.output.contains(QStringLiteral("[INFO] Ventrix Bridge ")))
      << "the second start runs no bridge of its own: " << second.output.toStdString();
}

TEST(Launcher, TheBridgeStartsOffscreenAndALaterStartShowsIt) {
  PrivateUser user;
  Launch first(user);
  ASSERT_TRUE(waitUntil([&] { return first.output.contains(QStringLiteral("[INFO] Ventrix Bridge ")); }, 60s))
      << first.output.toStdString();
  // The manager has started its LAN server (or logged why it could not).
  ASSERT_TRUE(waitUntil([&] { return first.output.contains(QStringLiteral("LAN MJPEG server")); }, 60s))
      << first.output.toStdString();

  Launch second(user);
  ASSERT_TRUE(waitUntil([&] { return second.ended(); }, 20s)) << second.output.toStdString();
  EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
  EXPECT_TRUE(waitUntil(
      [&] { return first.output.contains(QStringLiteral("Another start of Ventrix Bridge: showing the window")); },
      10s))
      << first.output.toStdString();
  EXPECT_FALSE(first.ended());
}

TEST(Launcher, InstallPutsTheLauncherItsEntryAndIconInPlace) {
  QTemporaryDir stage;
  // A prefix the desktop entry has to quote.
  const QString prefix = stage.filePath(QStringLiteral("Ventrix Apps"));
  QProcess install;
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start(QStringLiteral(VENTRIX_CMAKE),
                {QStringLiteral("--install"), QStringLiteral(VENTRIX_BINARY_DIR), QStringLiteral("--prefix"), prefix});
  ASSERT_TRUE(install.waitForFinished(120000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

  const QString executable = prefix + QStringLiteral("/bin/ventrix_bridge");
  EXPECT_TRUE(QFileInfo(executable).isExecutable());
  // The upload script sits beside the executable's real path, where the bridge looks.
  EXPECT_TRUE(QFile::exists(QFileInfo(QFileInfo(executable).canonicalFilePath()).absolutePath() +
                            QStringLiteral("/bambu_ftps_upload.py")));
  EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/ventrix-bridge.svg")));
  QFile entry(prefix + QStringLiteral("/share/applications/ventrix-bridge.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + executable + QStringLiteral("\"\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=ventrix-bridge\n")));

  // The installed program finds its own libraries: as a second start it hands over and ends.
  PrivateUser user;
  SingleInstance running(user.runtime.path());
  ASSERT_EQ(running.claim(), SingleInstance::Role::primary);
  Launch second(user, executable);
  ASSERT_TRUE(waitUntil([&] { return second.ended(); }, 20s)) << second.output.toStdString();
  EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
}
