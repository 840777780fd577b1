#include <QPushButton>
#include <QScrollArea>

#include "core/web_addresses.h"
#include "printer_widgets.h"
#include "ui/shell/app_shell.h"
#include "ui/printers/printers_page.h"

namespace {

struct Page {
  FakeBridgeManager manager;
  QWidget window;
  QPointer<PrintersPage> page;
  int openedCredentials = 0;
  int addPrinter = 0;

  explicit Page(Credentials credentials, int printers = 0) {
    AppTheme::apply(*qApp);
    manager.storedCredentials = credentials;
    for (int i = 0; i < printers; ++i) manager.printerList << makePrinter(QString::number(i), "S" + QString::number(i));
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    page = new PrintersPage(manager, [this] { ++openedCredentials; }, [this] { ++addPrinter; }, &window);
    layout->addWidget(page);
    window.show();
    QCoreApplication::processEvents();
  }
  bool shows(QWidget* widget) const { return widget && widget->isVisibleTo(&window); }
};

const Credentials stored{QStringLiteral("maker@example.org"), QStringLiteral("482913")};

}  // namespace

TEST(PrintersPage, MissingCredentialsBoxFollowsTheStoredTextsUntrimmed) {
  struct Case {
    const char* name;
    Credentials credentials;
    bool box;
  };
  const Case cases[] = {
      {"both stored", stored, false},
      {"no e-mail", {QString(), "482913"}, true},
      {"no PIN", {"maker@example.org", QString()}, true},
      {"blank texts count as set", {" ", " "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printers_page::showsMissingCredentials(c.credentials), c.box);
  }
  EXPECT_EQ(printers_page::missingCredentialsText("halcy.example"),
            "Halcy Cloud credentials are not configured. Printers will stay LAN-only and will not appear on "
            "halcy.example until you enter your account email and PIN under Credentials.");
}

TEST(PrintersPage, EmptyStateOrTableWithTheCredentialsBoxBelow) {
  Page p({});
  EXPECT_TRUE(p.shows(p.page->emptyState()));
  EXPECT_FALSE(p.shows(p.page->tableArea()));
  EXPECT_EQ(p.page->table(), nullptr);
  ASSERT_TRUE(p.shows(p.page->missingCredentialsBox()));
  EXPECT_EQ(p.page->findChild<QLabel*>("missingCredentialsText")->text(),
            printers_page::missingCredentialsText(web::cloudWebDomain()));
  click(p.page->findChild<QPushButton*>("openCredentialsButton"));
  EXPECT_EQ(p.openedCredentials, 1);
  click(p.page->findChild<QPushButton*>("emptyAddPrinterButton"));
  click(p.page->findChild<QPushButton*>("addPrinterButton"));
  EXPECT_EQ(p.addPrinter, 2);
  EXPECT_EQ(p.page->findChild<QLabel*>("addPrinterShortcut")->text(), AppShell::addPrinterShortcutText());

  // The first printer and the account arrive: table in, empty state and box out.
  p.manager.printerList << makePrinter("a", "A1");
  p.manager.storedCredentials = stored;
  p.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return p.shows(p.page->tableArea()); }));
  EXPECT_FALSE(p.shows(p.page->emptyState()));
  EXPECT_FALSE(p.shows(p.page->missingCredentialsBox()));
  ASSERT_NE(p.page->table(), nullptr);
  EXPECT_EQ(p.page->tableArea()->widget(), p.page->table());
  expectAccessibleNames(&p.window, "printers page");
}

TEST(PrintersPage, IsTheShellsStartPageAndSharesItsAddPrinterAction) {
  FakeBridgeManager manager;
  QWidget window;
  window.resize(1100, 720);
  auto* layout = new QVBoxLayout(&window);
  auto* shell = new AppShell(AppContext{&manager, nullptr, nullptr}, ShellPages::standard(), &window);
  layout->addWidget(shell);
  window.show();
  QCoreApplication::processEvents();
  auto* page = qobject_cast<PrintersPage*>(shell->page());
  ASSERT_NE(page, nullptr);
  // No account yet: the shell explains it first, then leads to the Credentials page.
  click(page->findChild<QPushButton*>("addPrinterButton"));
  ModalSheet* sheet = ModalSheet::topIn(&window);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->content()->findChild<QLabel*>("dialogTitle")->text(), "Halcy Cloud login required");
  sheet->dismiss();
  click(page->findChild<QPushButton*>("openCredentialsButton"));
  ASSERT_TRUE(waitUntil([&] { return shell->index() == 0; }));
}
