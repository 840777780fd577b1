#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "services/bridge_manager_api.h"
#include "services/desktop_agent.h"
#include "ui/app_shell.h"
#include "ui/pages/about_page.h"
#include "ui/pages/credentials_page.h"
#include "ui/pages/tools_page.h"
#include "ui/widgets/modal_sheet.h"

namespace {

// Stands in for a page whose work has not landed yet.
QWidget* comingPage(const QString& title, const QString& text) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(32, 28, 32, 28);
  auto* heading = new QLabel(title, page);
  heading->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600; color: #E8E8E8;"));
  auto* body = new QLabel(text, page);
  body->setWordWrap(true);
  body->setStyleSheet(QStringLiteral("color: #9A9A9A;"));
  layout->addWidget(heading);
  layout->addSpacing(8);
  layout->addWidget(body);
  layout->addStretch(1);
  return page;
}

}  // namespace

ShellPages ShellPages::standard() {
  ShellPages pages;
  pages.credentials = [](AppShell& shell) -> QWidget* {
    if (!shell.context().manager) return nullptr;
    const QPointer<AppShell> guard(&shell);
    return new CredentialsPage(*shell.context().manager, [guard] {
      if (guard) guard->openAddPrinter();
    });
  };
  pages.printers = [](AppShell&) -> QWidget* {
    return comingPage(QStringLiteral("Printers"), QStringLiteral("The printer list is on its way."));
  };
  pages.tools = [](AppShell& shell) -> QWidget* {
    if (!shell.context().manager) return nullptr;
    return new ToolsPage(*shell.context().manager, shell.context().desktopAgent);
  };
  pages.about = [](AppShell& shell) -> QWidget* {
    const DesktopAgent* agent = shell.context().desktopAgent;
    return new AboutPage(agent && agent->trayInPlace());
  };
  pages.openAddPrinterWizard = [](AppShell& shell) {
    openDialog(&shell, QStringLiteral("Add Printer"),
               QStringLiteral("Adding printers from this window is on its way."),
               {{QStringLiteral("Close"), ModalSheet::dismissed, true, QStringLiteral("closeAddPrinter")}});
  };
  return pages;
}
