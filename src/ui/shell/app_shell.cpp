#include "ui/shell/app_shell.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/web_addresses.h"
#include "services/bridge_manager_api.h"
#include "ui/refresh_scheduler.h"
#include "ui/shell/shell_model.h"
#include "ui/theme.h"
#include "ui/shell/cloud_status_pill.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/product_logo.h"
#include "ui/shell/resource_banner.h"
#include "ui/shell/sidebar_nav.h"

namespace {

constexpr int openCredentials = 1;

QFrame* line(Qt::Orientation orientation) {
  auto* divider = new QFrame;
  if (orientation == Qt::Horizontal) {
    divider->setFixedHeight(1);
  } else {
    divider->setFixedWidth(1);
  }
  divider->setStyleSheet(ThemeStyles::divider());
  return divider;
}

}  // namespace

AppShell::AppShell(const AppContext& context, ShellPages pages, QWidget* parent)
    : QWidget(parent), _context(context), _pages(std::move(pages)), _index(shell::startIndex) {
  setObjectName(QStringLiteral("appShell"));
  setFocusPolicy(Qt::ClickFocus);
  setAccessibleName(QStringLiteral("Ventrix Bridge"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_buildTopBar());
  layout->addWidget(line(Qt::Horizontal));
  _banner = new ResourceBanner(_context.fdWatchdog, [this] { select(shell::toolsIndex); }, this);
  layout->addWidget(_banner);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  _sidebar = new SidebarNav(_index, [this](int index) { select(index); }, this);
  body->addWidget(_sidebar);
  body->addWidget(line(Qt::Vertical));
  _pageArea = new QVBoxLayout;
  _pageArea->setContentsMargins(0, 0, 0, 0);
  body->addLayout(_pageArea, 1);
  layout->addLayout(body, 1);

  auto* shortcut = new QShortcut(QKeySequence::New, this);
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, [this] {
    // An open dialog keeps the keyboard to itself.
    if (!ModalSheet::topIn(this)) openAddPrinter();
  });

  if (_context.manager) {
    auto* scheduler = new RefreshScheduler(this, [this] { _refresh(); });
    scheduler->listenToPrinters(_context.manager);
  }
  _page = _buildPage(_index);
  _pageArea->addWidget(_page);
  _refresh();
}

QString AppShell::addPrinterShortcutText() {
  return QKeySequence(QKeySequence::New).toString(QKeySequence::NativeText);
}

void AppShell::select(int index) {
  _sidebar->setSelectedIndex(index);
  if (index == _index && _page) return;
  _index = index;
  if (_page) {
    // Later, not now: the old page may be in the middle of the click that got us here.
    _pageArea->removeWidget(_page);
    _page->hide();
    _page->deleteLater();
  }
  _page = _buildPage(index);
  _pageArea->addWidget(_page);
  _page->show();
}

void AppShell::openAddPrinter() {
  select(shell::printersIndex);
  if (!_context.manager) return;
  if (shell::addPrinterStep(_context.manager->credentials()) == shell::AddPrinterStep::wizard) {
    if (_pages.openAddPrinterWizard) _pages.openAddPrinterWizard(*this);
  } else {
    _openLoginRequired();
  }
}

void AppShell::_openLoginRequired() {
  ModalSheet* sheet = openDialog(
      this, shell::loginRequiredTitle, shell::loginRequiredText(web::cloudWebDomain()),
      {{QStringLiteral("Cancel"), ModalSheet::dismissed, false, QStringLiteral("loginRequiredCancel")},
       {QStringLiteral("Open Credentials"), openCredentials, true, QStringLiteral("loginRequiredOpenCredentials")}});
  connect(sheet, &ModalSheet::finished, this, [this](int result) {
    if (result == openCredentials) select(shell::credentialsIndex);
  });
}

void AppShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_focusedOnce) {
    _focusedOnce = true;
    setFocus(Qt::OtherFocusReason);
  }
}

QWidget* AppShell::_buildTopBar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("topBar"));
  bar->setFixedHeight(52);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(20, 0, 16, 0);
  row->setSpacing(10);
  QLabel* logo = productLogo(24, bar);
  auto* version = new QLabel(QStringLiteral("v") + AppConfig::version, bar);
  version->setObjectName(QStringLiteral("versionLabel"));
  version->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}));
  _pill = new CloudStatusPill(false, QString(), bar);
  row->addWidget(logo, 0, Qt::AlignVCenter);
  row->addWidget(version, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(_pill, 0, Qt::AlignVCenter);
  return bar;
}

QWidget* AppShell::_buildPage(int index) {
  std::function<QWidget*(AppShell&)> build;
  switch (shell::pageFor(index)) {
    case shell::Page::credentials:
      build = _pages.credentials;
      break;
    case shell::Page::printers:
      build = _pages.printers;
      break;
    case shell::Page::tools:
      build = _pages.tools;
      break;
    case shell::Page::about:
      build = _pages.about;
      break;
  }
  QWidget* page = build ? build(*this) : nullptr;
  if (!page) page = new QWidget;
  page->setParent(this);
  return page;
}

void AppShell::_refresh() {
  if (!_context.manager) return;
  const shell::CloudPill pill = shell::cloudPill(*_context.manager);
  _pill->setState(pill.connected, pill.tooltip);
}
