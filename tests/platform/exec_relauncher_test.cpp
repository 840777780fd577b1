#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/linux/exec_relauncher.h"
#include "support/test_support.h"

TEST(ExecRelauncher, StartsTheExecutableAgainAfterTheWaitAndEnds) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A path the shell would act on if it were ever part of the script text.
  const QString script = dir.filePath(QStringLiteral("bridge $(touch injected) 'x'"));
  const QString marker = dir.filePath(QStringLiteral("started"));
  {
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("#!/bin/sh\necho \"$0\" > '%1'\n").arg(marker).toUtf8());
  }
  QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  int ended = 0;
  ExecRelauncher relauncher(script, std::chrono::seconds(0), [&] { ++ended; });
  LogCapture log;
  EXPECT_TRUE(relauncher.relaunch());
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(marker); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return QFile(marker).size() > 0; }, 2s));
  QFile started(marker);
  ASSERT_TRUE(started.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(started.readAll()).trimmed(), script);
  EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("injected"))));
  EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("injected"))));
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST(ExecRelauncher, NoExecutableGivesFalseWithoutALogLine) {
  int ended = 0;
  LogCapture log;
  ExecRelauncher missing(QStringLiteral("/nonexistent/ventrix_bridge"), std::chrono::seconds(0), [&] { ++ended; });
  EXPECT_FALSE(missing.relaunch());
  QTemporaryDir dir;
  const QString plain = dir.filePath(QStringLiteral("not-executable"));
  QFile(plain).open(QIODevice::WriteOnly);
  ExecRelauncher notExecutable(plain, std::chrono::seconds(0), [&] { ++ended; });
  EXPECT_FALSE(notExecutable.relaunch());
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(log.lines().isEmpty());
}
