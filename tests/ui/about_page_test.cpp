#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/web_addresses.h"
#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/about/about_page.h"
#include "ui/theme.h"

TEST(AboutPage, AnswersNameTheServerAndWhatClosingDoesHere) {
  const QList<AboutPage::Faq> withTray = AboutPage::questions(true, QStringLiteral("https://cloud.halcy.example"));
  ASSERT_EQ(withTray.size(), 6);
  EXPECT_EQ(withTray[3].answer, QStringLiteral("The bridge connects to Halcy Cloud at https://cloud.halcy.example."));
  EXPECT_EQ(withTray[4].answer,
            QStringLiteral("It minimizes to the system tray and the bridges keep running in the background."));
  EXPECT_EQ(AboutPage::questions(false, QString())[4].answer,
            QStringLiteral("Ventrix Bridge quits and the bridges stop, because this desktop has no system tray to "
                           "keep it in."));
  EXPECT_EQ(withTray[5].answer,
            QStringLiteral("Open Tools \u2192 Diagnostics and click \"Save logs (.zip)\", then email the saved file to "
                           "support."));
}

TEST(AboutPage, QuestionsOpenOneByOneAndAreAllClosedOnReturn) {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  FakeUrlOpener opener;
  QWidget window;
  window.resize(1100, 720);
  auto* layout = new QVBoxLayout(&window);
  auto* shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr}, ShellPages::standard(), &window);
  layout->addWidget(shell);
  window.show();

  shell->select(3);
  auto* page = qobject_cast<AboutPage*>(shell->page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("aboutVersion"))->text(),
            QStringLiteral("Version ") + AppConfig::version);
  const auto openAnswers = [](AboutPage* p) {
    QList<int> open;
    for (int i = 0; i < p->answers().size(); ++i) {
      if (!p->answers()[i]->isHidden()) open << i;
    }
    return open;
  };
  EXPECT_EQ(openAnswers(page), QList<int>{});
  QTest::mouseClick(page->questionButtons()[1], Qt::LeftButton);
  QTest::mouseClick(page->questionButtons()[4], Qt::LeftButton);
  EXPECT_EQ(openAnswers(page), (QList<int>{1, 4}));
  QTest::mouseClick(page->questionButtons()[1], Qt::LeftButton);
  EXPECT_EQ(openAnswers(page), QList<int>{4});

  QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("setupGuideLink")), Qt::LeftButton);
  QTest::mouseClick(page->findChild<QAbstractButton*>(QStringLiteral("cloudWebsiteLink")), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return opener.opened.size() == 2; }));
  EXPECT_EQ(opener.opened, (QStringList{web::setupGuide(), web::cloudWebsite()}));
  EXPECT_EQ(page->findChild<QAbstractButton*>(QStringLiteral("cloudWebsiteLink"))->accessibleName(),
            QStringLiteral("Halcy Cloud (") + web::cloudWebDomain() + QStringLiteral(")"));

  shell->select(1);
  shell->select(3);
  auto* again = qobject_cast<AboutPage*>(shell->page());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(openAnswers(again), QList<int>{});
}

// An open answer starts just under its question whether it has one line or three
// (a label taller than its text centred the text, leaving a gap above long answers).
TEST(AboutPage, OpenAnswersStartRightUnderTheirQuestion) {
  AppTheme::apply(*qApp);
  FakeBridgeManager manager;
  QWidget window;
  window.resize(1100, 720);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* shell = new AppShell(AppContext{&manager, nullptr, nullptr}, ShellPages::standard(), &window);
  layout->addWidget(shell);
  window.show();
  shell->select(3);
  auto* page = qobject_cast<AboutPage*>(shell->page());
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->questionButtons()[1], Qt::LeftButton);
  QTest::mouseClick(page->questionButtons()[4], Qt::LeftButton);
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

  // Rows from the answer's top down to its first row of text.
  const auto firstTextRow = [](QWidget* answer) {
    const QImage image = answer->grab().toImage();
    const QColor background(image.pixel(0, 0));
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (contrastRatio(QColor(image.pixel(x, y)), background) > 1.5) return y;
      }
    }
    return -1;
  };
  QWidget* threeLines = page->answers()[1];
  QWidget* oneLine = page->answers()[4];
  ASSERT_GT(threeLines->height(), 2 * oneLine->height());
  const int top = firstTextRow(oneLine);
  ASSERT_GE(top, 0);
  EXPECT_NEAR(firstTextRow(threeLines), top, 1);
  // Closed items keep no room for their answers.
  const auto y = [&](int i) { return page->questionButtons()[i]->mapTo(page, QPoint(0, 0)).y(); };
  EXPECT_EQ(y(3) - y(2), page->questionButtons()[2]->height());
}
