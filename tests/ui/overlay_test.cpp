#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/change_notifier.h"
#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/refresh_scheduler.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"

namespace {

// A window with a field and a button below any sheet.
struct Window {
  QWidget window;
  QLineEdit* field;
  QPushButton* below;
  int belowClicks = 0;

  Window() {
    window.resize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Below field"));
    below = new QPushButton(QStringLiteral("Below"), &window);
    layout->addWidget(field);
    layout->addWidget(below);
    QObject::connect(below, &QPushButton::clicked, [this] { ++belowClicks; });
    window.show();
    field->setFocus();
    QApplication::setActiveWindow(&window);
  }
};

// Through the window system, as a user's click arrives: to whatever lies on top there.
// (QTest::mouseClick on a widget hands the event straight to that widget.)
void clickInWindow(Window& w, QPoint at) {
  QTest::mouseClick(w.window.windowHandle(), Qt::LeftButton, {}, at);
}

QWidget* twoFieldContent() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  auto* a = new QLineEdit(content);
  a->setObjectName(QStringLiteral("a"));
  auto* b = new QLineEdit(content);
  b->setObjectName(QStringLiteral("b"));
  layout->addWidget(a);
  layout->addWidget(b);
  return content;
}

}  // namespace

TEST(ModalSheet, BarrierEscapeAndButtonsAnswerThroughTheResult) {
  struct Case {
    const char* name;
    bool barrierDismissible;
    std::function<void(ModalSheet*, Window&)> act;
    bool closes;
    int result;
  };
  const Case cases[] = {
      {"barrier click, dismissible", true,
       [](ModalSheet*, Window& w) { clickInWindow(w, QPoint(5, 5)); }, true, ModalSheet::dismissed},
      {"barrier click, not dismissible", false,
       [](ModalSheet*, Window& w) { clickInWindow(w, QPoint(5, 5)); }, false, -1},
      {"click through to the page below", true,
       [](ModalSheet*, Window& w) { clickInWindow(w, w.below->geometry().center()); }, true,
       ModalSheet::dismissed},
      {"Escape, not dismissible by the barrier", false,
       [](ModalSheet*, Window&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }, true,
       ModalSheet::dismissed},
      {"confirming button", false,
       [](ModalSheet* sheet, Window&) {
         QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("yes")), Qt::LeftButton);
       },
       true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    QPointer<ModalSheet> sheet = openDialog(w.below, QStringLiteral("Sure?"), QStringLiteral("Really."),
                                            {{QStringLiteral("Cancel"), ModalSheet::dismissed},
                                             {QStringLiteral("Yes"), 7, true, QStringLiteral("yes")}},
                                            c.barrierDismissible);
    int answered = -1;
    runDetached([](QPointer<ModalSheet> s, int* out) -> QCoro::Task<> {
      *out = co_await s->result();
    }(sheet, &answered));
    c.act(sheet, w);
    spin(10ms);
    EXPECT_EQ(w.belowClicks, 0);
    EXPECT_EQ(answered, c.result);
    EXPECT_EQ(sheet.isNull(), c.closes);
    if (c.closes) {
      EXPECT_TRUE(w.field->hasFocus()) << "focus returns to where it was";
    }
    if (sheet) sheet->done(ModalSheet::dismissed);
    spin(5ms);
  }
}

TEST(ModalSheet, TabStaysInTheCardAndStackedSheetsCloseTopFirst) {
  Window w;
  auto* lower = new ModalSheet(&w.window, twoFieldContent());
  auto* a = lower->findChild<QLineEdit*>(QStringLiteral("a"));
  auto* b = lower->findChild<QLineEdit*>(QStringLiteral("b"));
  EXPECT_TRUE(a->hasFocus());
  QTest::keyClick(a, Qt::Key_Tab);
  EXPECT_TRUE(b->hasFocus());
  QTest::keyClick(b, Qt::Key_Tab);
  EXPECT_TRUE(a->hasFocus()) << "wraps instead of reaching the page below";
  QTest::keyClick(a, Qt::Key_Backtab);
  EXPECT_TRUE(b->hasFocus());
  // Focus moved below by code is taken back into the sheet.
  w.field->setFocus();
  EXPECT_TRUE(a->hasFocus());

  QPointer<ModalSheet> upper = openDialog(&w.window, QStringLiteral("Discard?"), QString(),
                                          {{QStringLiteral("Keep editing"), ModalSheet::dismissed}});
  EXPECT_EQ(ModalSheet::topIn(&w.window), upper.data());
  EXPECT_EQ(ModalSheet::openIn(&w.window).size(), 2);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  spin(5ms);
  EXPECT_TRUE(upper.isNull());
  EXPECT_TRUE(lower->isOpen());
  EXPECT_TRUE(a->hasFocus()) << "focus goes back into the sheet below";
  EXPECT_EQ(ModalSheet::topIn(&w.window), lower);
  lower->done(ModalSheet::dismissed);
}

TEST(ModalSheet, ADismissHandlerDecidesInsteadOfEscapeAndTheBarrier) {
  Window w;
  auto* sheet = new ModalSheet(&w.window, twoFieldContent());
  int asked = 0;
  sheet->setDismissHandler([&] { ++asked; });
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  clickInWindow(w, QPoint(5, 5));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(sheet->isOpen());
  sheet->setDismissHandler([sheet] { sheet->dismiss(); });
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(sheet->isOpen());
}

TEST(ModalSheet, AWaiterOfASheetWhoseWindowGoesAwayHearsNo) {
  auto* window = new QWidget;
  window->resize(400, 300);
  window->show();
  auto* sheet = openDialog(window, QStringLiteral("Sure?"), QString(), {{QStringLiteral("OK"), 1}});
  int answered = -1;
  runDetached([](ModalSheet* s, int* out) -> QCoro::Task<> { *out = co_await s->result(); }(sheet, &answered));
  delete window;
  EXPECT_TRUE(waitUntil([&] { return answered == ModalSheet::dismissed; }));
}

TEST(NoticeHost, ANewNoticeReplacesTheOldOneWhichEndsAfterItsDuration) {
  Window w;
  NoticeHost::show(w.below, QStringLiteral("Copied"), 1000ms);
  NoticeHost* host = NoticeHost::find(&w.window);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->text(), QStringLiteral("Copied"));
  NoticeHost::show(w.field, QStringLiteral("Could not save credentials: offline"), 60ms);
  EXPECT_EQ(NoticeHost::find(&w.window), host) << "one host per window";
  EXPECT_EQ(host->text(), QStringLiteral("Could not save credentials: offline"));
  EXPECT_EQ(host->duration(), 60ms);
  EXPECT_GT(host->geometry().top(), w.window.height() / 2);
  EXPECT_TRUE(waitUntil([&] { return !host->showing(); }, 2s));
  EXPECT_EQ(host->text(), QString());
}

TEST(RefreshScheduler, ABurstOfChangesRefreshesOnceAndNothingRunsAfterTheOwnerWent) {
  ChangeNotifier notifier;
  int refreshes = 0;
  auto* owner = new QObject;
  auto* scheduler = new RefreshScheduler(owner, [&] { ++refreshes; });
  scheduler->listenTo(&notifier);
  for (int i = 0; i < 500; ++i) notifier.notifyListeners();
  EXPECT_EQ(refreshes, 0) << "never inside the notification";
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 1);
  notifier.notifyListeners();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 2);

  notifier.notifyListeners();
  delete owner;
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 2);
}

TEST(RefreshScheduler, WithAGapRequestsSoonAfterARefreshWaitForItAndRunOnce) {
  ChangeNotifier notifier;
  int refreshes = 0;
  QObject owner;
  auto* scheduler = new RefreshScheduler(&owner, [&] { ++refreshes; });
  scheduler->listenTo(&notifier);
  scheduler->setMinimumGap(150ms);
  notifier.notifyListeners();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 1) << "the first one does not wait";
  QElapsedTimer since;
  since.start();
  for (int i = 0; i < 20; ++i) {
    notifier.notifyListeners();
    QCoreApplication::processEvents();
  }
  if (since.elapsed() < 120) { EXPECT_EQ(refreshes, 1); }
  ASSERT_TRUE(waitUntil([&] { return refreshes == 2; }, 2s));
  EXPECT_GE(since.elapsed(), 100);
  QTest::qWait(250);
  EXPECT_EQ(refreshes, 2);
}

TEST(RefreshScheduler, ManyPrintersSpaceTheRefreshesAndAFewDoNot) {
  FakeBridgeManager manager;
  int refreshes = 0;
  QObject owner;
  auto* scheduler = new RefreshScheduler(&owner, [&] { ++refreshes; });
  scheduler->listenToPrinters(&manager);
  // Two reports one turn apart.
  const auto twoReports = [&] {
    refreshes = 0;
    for (int i = 0; i < 2; ++i) {
      manager.notifyListeners();
      QCoreApplication::processEvents();
    }
  };
  for (int i = 0; i < 20; ++i) manager.printerList << PrinterConfig{};
  twoReports();
  EXPECT_EQ(refreshes, 2) << "20 printers: every report at the next turn";

  QTest::qWait(30);
  manager.printerList << PrinterConfig{};
  QElapsedTimer since;
  since.start();
  twoReports();
  if (since.elapsed() < 15) { EXPECT_EQ(refreshes, 1) << "21 printers: 21 ms between refreshes"; }
  ASSERT_TRUE(waitUntil([&] { return refreshes == 2; }, 2s));
  EXPECT_GE(since.elapsed(), 15);
}

TEST(RefreshScheduler, AViewPutAwayDoesNoWorkUntilItShowsAgain) {
  ChangeNotifier notifier;
  QWidget window;
  auto* view = new QWidget(&window);
  int refreshes = 0;
  auto* scheduler = new RefreshScheduler(view, [&] { ++refreshes; });
  scheduler->listenTo(&notifier);

  // Never shown (a view built for a picture): refreshes as usual.
  notifier.notifyListeners();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 1);

  window.show();
  notifier.notifyListeners();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 2);

  // Hidden to the tray: many changes, no refresh; shown again: one, before it paints.
  window.hide();
  for (int i = 0; i < 5; ++i) {
    notifier.notifyListeners();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(refreshes, 2);
  window.show();
  EXPECT_EQ(refreshes, 3);
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 3);

  // Nothing changed while away: showing does no work.
  window.hide();
  window.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 3);

  // A view that hides itself in a shown window (a banner) still follows every change.
  view->hide();
  notifier.notifyListeners();
  QCoreApplication::processEvents();
  EXPECT_EQ(refreshes, 4);
}
