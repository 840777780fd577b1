#include <QPushButton>
#include <QScrollBar>
#include <QListView>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/gallery.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/tools/tools_page.h"
#include "ui/theme.h"

namespace {

// The shell on its Tools page, reading a log the picture fills.
struct ToolsWindow {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  ChangeNotifier logChanged;
  QStringList lines;
  QWidget window;
  AppShell* shell = nullptr;

  ToolsWindow() {
    AppTheme::apply(*qApp);
    manager.storedCredentials = {QStringLiteral("maker@example.org"), QStringLiteral("482913")};
    manager.statusSummary = QStringLiteral("Connected to Halcy Cloud");
    manager.isCloudConnected = true;
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    ShellPages pages = ShellPages::standard();
    pages.tools = [this](AppShell& s) -> QWidget* {
      return new ToolsPage(*s.context().manager, nullptr,
                           LogFeed{&logChanged, [this] { return lines; }, [this] { return lines; }});
    };
    shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr}, pages, &window);
    layout->addWidget(shell);
    window.show();
    shell->select(2);
    settle();
  }

  ToolsPage* page() const { return qobject_cast<ToolsPage*>(shell->page()); }

  void addLines(int count) {
    static const QStringList samples = {
        QStringLiteral("[INFO] Bridge started for Prusa MK4 (SN12345) at 192.168.1.40"),
        QStringLiteral("[EVENT] Cloud link up for SN12345"),
        QStringLiteral("[UPLOAD] benchy.gcode 2.4 MB sent to SN12345 in 3.1 s"),
        QStringLiteral("[PRINT] Job 8812 started on SN12345"),
        QStringLiteral("[WARN] Elegoo CC (192.168.1.52) did not answer for 30 s; reconnecting"),
        QStringLiteral("[ERROR] Upload to 192.168.1.52 failed: connection refused"),
    };
    for (int i = 0; i < count; ++i) {
      lines << QStringLiteral("2026-03-04T05:%1:%2.%3 ")
                       .arg(6 + i / 60, 2, 10, QLatin1Char('0'))
                       .arg(i % 60, 2, 10, QLatin1Char('0'))
                       .arg(i * 37 % 1000, 3, 10, QLatin1Char('0')) +
                   samples.at(i % samples.size());
    }
    logChanged.notifyListeners();
    settle();
  }

  void settle() {
    QCoreApplication::processEvents();
    QTest::qWait(LogView::animationMs + 80);
  }

  void shoot(const QString& name) { EXPECT_FALSE(gallery::shoot(window, name).isNull()) << name.toStdString(); }
};

}  // namespace

TEST(ToolsGallery, LogAndStatusLineStates) {
  ToolsWindow w;
  w.shoot(QStringLiteral("tools_empty_log"));

  w.addLines(120);
  w.manager.isDiscovering = true;
  w.manager.phaseText = QStringLiteral("Sweeping 192.168.1.0/24 for Prusa printers\u2026");
  w.manager.notify();
  w.settle();
  w.shoot(QStringLiteral("tools_following_discovering"));

  w.manager.isDiscovering = false;
  w.manager.notify();
  w.settle();
  QTest::mouseClick(w.page()->discoverButton(), Qt::LeftButton);
  DiscoverySummary good;
  good.found = 3;
  w.manager.last(QStringLiteral("discoverAndReconnect"))->complete(good);
  QScrollBar* bar = w.page()->logView()->list()->verticalScrollBar();
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  w.addLines(4);
  w.shoot(QStringLiteral("tools_paused_resume_summary_good"));

  QTest::mouseClick(w.page()->discoverButton(), Qt::LeftButton);
  DiscoverySummary missing;
  missing.found = 1;
  missing.moved = {{QStringLiteral("Elegoo CC (E1)"), QStringLiteral("192.168.1.61")}};
  missing.notFound = {QStringLiteral("Prusa MK4 (SN12345)")};
  w.manager.last(QStringLiteral("discoverAndReconnect"))->complete(missing);
  w.settle();
  w.shoot(QStringLiteral("tools_summary_warning"));

  QTest::mouseClick(w.page()->discoverButton(), Qt::LeftButton);
  w.manager.last(QStringLiteral("discoverAndReconnect"))->fail(QStringLiteral("No network interface is up"));
  w.settle();
  w.shoot(QStringLiteral("tools_scan_failed"));
}
