#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/linux/exec_relauncher.h"
#include "support/test_support.h"

namespace {

// A script standing in for the executable: it writes the path it was started as.
struct FakeExecutable {
  QTemporaryDir dir;
  QString path;
  QString marker;

  FakeExecutable() {
    // A path the shell would act on if it were ever part of the script text.
    path = dir.filePath(QStringLiteral("bridge $(touch injected) 'x'"));
    marker = dir.filePath(QStringLiteral("started"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QStringLiteral("#!/bin/sh\necho \"$0\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(marker).toUtf8());
    }
    file.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString startedAs() const {
    QFile file(marker);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
  }
};

// A process id that belongs to no running process.
qint64 endedPid() {
  QProcess done;
  done.start(QStringLiteral("/bin/true"));
  done.waitForStarted();
  const qint64 pid = done.processId();
  done.waitForFinished();
  return pid;
}

}  // namespace

TEST(ExecRelauncher, StartsTheExecutableAgainAfterTheWaitAndEnds) {
  FakeExecutable exe;
  int ended = 0;
  ExecRelauncher relauncher(exe.path, std::chrono::seconds(0), [&] { ++ended; }, endedPid());
  LogCapture log;
  EXPECT_TRUE(relauncher.relaunch());
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(exe.marker); }, 5s));
  EXPECT_EQ(exe.startedAs(), exe.path);
  EXPECT_FALSE(QFile::exists(exe.dir.filePath(QStringLiteral("injected"))));
  EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("injected"))));
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST(ExecRelauncher, WaitsUntilTheOldProcessHasEnded) {
  FakeExecutable exe;
  QProcess old;
  old.start(QStringLiteral("/bin/sleep"), {QStringLiteral("0.6")});
  ASSERT_TRUE(old.waitForStarted());
  QElapsedTimer clock;
  clock.start();
  ExecRelauncher relauncher(exe.path, std::chrono::seconds(0), [] {}, old.processId());
  ASSERT_TRUE(relauncher.relaunch());
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(exe.marker); }, 5s));
  EXPECT_GE(clock.elapsed(), 550);
  EXPECT_EQ(old.state(), QProcess::NotRunning);
}

TEST(ExecRelauncher, NoExecutableGivesFalseWithoutALogLine) {
  int ended = 0;
  LogCapture log;
  ExecRelauncher missing(QStringLiteral("/nonexistent/ventrix_bridge"), std::chrono::seconds(0), [&] { ++ended; },
                         endedPid());
  EXPECT_FALSE(missing.relaunch());
  QTemporaryDir dir;
  const QString plain = dir.filePath(QStringLiteral("not-executable"));
  QFile(plain).open(QIODevice::WriteOnly);
  ExecRelauncher notExecutable(plain, std::chrono::seconds(0), [&] { ++ended; }, endedPid());
  EXPECT_FALSE(notExecutable.relaunch());
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(log.lines().isEmpty());
}
