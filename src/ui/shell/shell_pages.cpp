#include <QPointer>
#include <QVBoxLayout>

#include "services/bridge_manager_api.h"
#include "services/desktop_agent.h"
#include "ui/shell/app_shell.h"
#include "ui/about/about_page.h"
#include "ui/credentials/credentials_page.h"
#include "ui/printers/printers_page.h"
#include "ui/tools/tools_page.h"
#include "ui/shell/shell_model.h"
#include "ui/wizard/add_printer_dialog.h"
#include "ui/widgets/modal_sheet.h"

ShellPages ShellPages::standard() {
  ShellPages pages;
  pages.credentials = [](AppShell& shell) -> QWidget* {
    if (!shell.context().manager) return nullptr;
    const QPointer<AppShell> guard(&shell);
    return new CredentialsPage(*shell.context().manager, [guard] {
      if (guard) guard->openAddPrinter();
    });
  };
  pages.printers = [](AppShell& shell) -> QWidget* {
    if (!shell.context().manager) return nullptr;
    const QPointer<AppShell> guard(&shell);
    return new PrintersPage(
        *shell.context().manager,
        [guard] {
          if (guard) guard->select(shell::credentialsIndex);
        },
        [guard] {
          if (guard) guard->openAddPrinter();
        });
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
    if (shell.context().manager) AddPrinterDialog::open(&shell, *shell.context().manager);
  };
  return pages;
}
