#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTemporaryDir>

#include "platform/linux/qt_window_service.h"
#include "platform/linux/xdg_autostart.h"
#include "support/test_support.h"

namespace {

QString readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(XdgAutostart, EntryIsWrittenReadAndRemovedInTheConfigFolder) {
  QTemporaryDir home;
  XdgAutostart autostart(home.path(), QStringLiteral("/opt/Ventrix Bridge/ventrix_bridge"));
  runTask(autostart.setUp());
  const QString entry = home.filePath(QStringLiteral("autostart/ventrix_bridge.desktop"));
  EXPECT_EQ(autostart.entryPath(), entry);
  EXPECT_FALSE(runTask(autostart.isEnabled()));

  runTask(autostart.enable());
  EXPECT_TRUE(runTask(autostart.isEnabled()));
  const QString text = readFile(entry);
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Ventrix Bridge/ventrix_bridge\"\n")));
  EXPECT_EQ(QFileInfo(entry).permissions() & (QFile::WriteGroup | QFile::WriteOther), 0);

  // A desktop that switched the entry off in place.
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::Append));
  file.write("Hidden=true\n");
  file.close();
  EXPECT_FALSE(runTask(autostart.isEnabled()));

  runTask(autostart.disable());
  EXPECT_FALSE(QFile::exists(entry));
  runTask(autostart.disable());  // nothing left to remove is no failure

  // A folder the entry cannot be written to: the failure reaches the caller.
  ASSERT_EQ(::chmod(QFile::encodeName(home.filePath(QStringLiteral("autostart"))).constData(), 0500), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(failureOf(autostart.enable()).isEmpty());
  }
  QFile::remove(entry);
  ASSERT_TRUE(QDir(home.path()).rmdir(QStringLiteral("autostart")));
  ASSERT_TRUE(QFile(home.filePath(QStringLiteral("autostart"))).open(QIODevice::WriteOnly));
  EXPECT_FALSE(failureOf(autostart.enable()).isEmpty()) << "a file where the folder should be";
}

TEST(XdgAutostart, ExecArgumentIsQuotedAndEscapedForTheEntryFormat) {
  const std::pair<QString, QString> cases[] = {
      {"/usr/local/bin/ventrix_bridge", "/usr/local/bin/ventrix_bridge"},
      {"/opt/Ventrix Bridge/ventrix_bridge", "\"/opt/Ventrix Bridge/ventrix_bridge\""},
      {"/home/a$b/ventrix_bridge", "\"/home/a\\\\$b/ventrix_bridge\""},
      {"/home/say \"hi\"/x", "\"/home/say \\\\\"hi\\\\\"/x\""},
      {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
      {"/tmp/100%/x", "/tmp/100%%/x"},
      {"/tmp/`id`/x", "\"/tmp/\\\\`id\\\\`/x\""},
  };
  for (const auto& [path, exec] : cases) {
    EXPECT_EQ(XdgAutostart::execArgument(path), exec) << path.toStdString();
  }
}

TEST(QtWindowService, PreparesTheHiddenWindowCentredOnTheScreen) {
  QMainWindow window;
  QtWindowService service(&window);
  runTask(service.ensureInitialized());
  service.prepare(WindowOptions{QSize(1100, 720), QSize(900, 600), QStringLiteral("Ventrix Bridge")});
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(1100, 720));
  EXPECT_EQ(window.minimumSize(), QSize(900, 600));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Ventrix Bridge"));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.geometry().center(), area.center()) << "screen " << area.width() << "x" << area.height();

  // A screen smaller than the window gets a window that fits, never below the minimum.
  service.prepare(WindowOptions{QSize(4000, 3000), QSize(900, 600), QStringLiteral("Ventrix Bridge")});
  EXPECT_EQ(window.size(), area.size().expandedTo(QSize(900, 600)));

  service.show();
  EXPECT_TRUE(service.isVisible());
  window.showMinimized();
  EXPECT_FALSE(service.isVisible()) << "a minimised window counts as hidden";
  service.show();
  EXPECT_FALSE(window.isMinimized());
}
