#include <errno.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QBackingStore>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include "platform/freed_memory_return.h"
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

// The pixel buffer behind a window put away goes, and the window is whole again, at its
// size and with its content, when it shows again. Minimised is not put away.
TEST(QtWindowService, PutAwayWindowGivesBackItsBufferAndShowsWholeAgain) {
  QMainWindow window;
  auto* content = new QWidget(&window);
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, QColor(0x12, 0x80, 0x40));
  content->setPalette(palette);
  window.setCentralWidget(content);
  window.resize(400, 300);
  QtWindowService service(&window, {}, QtWindowServiceTimings{std::chrono::milliseconds(20)});

  const auto shownWhole = [&] {
    if (!window.windowHandle() || !window.windowHandle()->isExposed()) return false;
    if (!window.backingStore() || window.backingStore()->size() != window.size()) return false;
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    return image.size() == window.size() && image.pixelColor(200, 150) == QColor(0x12, 0x80, 0x40) &&
           image.pixelColor(5, 5) == QColor(0x12, 0x80, 0x40);
  };
  service.show();
  ASSERT_TRUE(waitUntil(shownWhole));

  window.showMinimized();
  spin(std::chrono::milliseconds(100));
  EXPECT_EQ(window.backingStore()->size(), window.size()) << "a minimised window keeps its buffer";
  service.show();

  for (int round = 0; round < 2; ++round) {
    service.hide();
    ASSERT_TRUE(waitUntil([&] { return window.backingStore()->size() == QSize(1, 1); })) << "round " << round;
    service.show();
    EXPECT_TRUE(waitUntil(shownWhole)) << "round " << round;
  }

  // Shown again before the moment passes: nothing is given back.
  service.hide();
  service.show();
  spin(std::chrono::milliseconds(100));
  EXPECT_EQ(window.backingStore()->size(), window.size());
}

// Pages of read-only file mappings go back to the system and read the same when next
// used; what the program wrote into its own pages stays as written.
TEST(FreedMemoryReturn, IdlePagesOfFilesGoBackAndWrittenPagesStay) {
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/idle-pages-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  constexpr qsizetype size = 4 << 20;
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  const QString path = writeFile(dir, QStringLiteral("pages"), bytes);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto* mapped = reinterpret_cast<const volatile char*>(
      mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(file.handle()), 0));
  ASSERT_NE(mapped, MAP_FAILED);
  auto* written = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE,
                                          static_cast<int>(file.handle()), 0));
  ASSERT_NE(written, MAP_FAILED);
  for (qsizetype i = 0; i < size; i += 4096) {
    (void)mapped[i];
    written[i] = static_cast<char>(~bytes[i]);
  }
  // Pages resident in the mapping at `address`, from the process's own account.
  const auto residentKb = [](const void* address) {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return -1LL;
    const QByteArray start = QByteArray::number(reinterpret_cast<quintptr>(address), 16);
    bool inside = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
      // Header lines start with the address range; field lines with "Name:".
      if (!line.isEmpty() && !line.split(' ').first().endsWith(':')) inside = false;
      if (line.startsWith(start + '-')) inside = true;
      if (inside && line.startsWith("Rss:")) return line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return -1LL;
  };
  ASSERT_GE(residentKb(const_cast<const char*>(mapped)), 4000);

  // A kernel before 5.4 does not know the advice: nothing goes back there.
  if (madvise(const_cast<char*>(mapped), 4096, 21 /* MADV_PAGEOUT */) != 0 && errno == EINVAL) {
    GTEST_SKIP() << "the kernel takes no page-out advice";
  }
  EXPECT_GT(FreedMemoryReturn::returnIdlePages(), 0);
  const qint64 after = residentKb(const_cast<const char*>(mapped));
  struct statfs where {};
  const bool pagedFileSystem = statfs(path.toLocal8Bit().constData(), &where) == 0 && where.f_type != TMPFS_MAGIC;
  if (pagedFileSystem) EXPECT_LT(after, 1000) << "resident KiB after";

  for (qsizetype i = 0; i < size; i += 4096) {
    ASSERT_EQ(mapped[i], bytes[i]) << "read-only page at " << i;
    ASSERT_EQ(written[i], static_cast<char>(~bytes[i])) << "written page at " << i;
  }
  munmap(const_cast<char*>(mapped), size);
  munmap(written, size);
}
