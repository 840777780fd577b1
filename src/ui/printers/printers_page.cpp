#include "ui/printers/printers_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/web_addresses.h"
#include "services/bridge_manager_api.h"
#include "ui/shell/app_shell.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/shell/local_network_banner.h"
#include "ui/printers/printer_table.h"

namespace printers_page {

bool showsMissingCredentials(const Credentials& credentials) {
  return credentials.email.isEmpty() || credentials.pin.isEmpty();
}

QString missingCredentialsText(const QString& webDomain) {
  return QStringLiteral("Halcy Cloud credentials are not configured. Printers will stay LAN-only and will not "
                        "appear on ") +
         webDomain + QStringLiteral(" until you enter your account email and PIN under Credentials.");
}

}  // namespace printers_page

PrintersPage::PrintersPage(BridgeManagerApi& manager, std::function<void()> onOpenCredentials,
                           std::function<void()> onAddPrinter, QWidget* parent)
    : QWidget(parent),
      _manager(&manager),
      _onOpenCredentials(std::move(onOpenCredentials)),
      _onAddPrinter(std::move(onAddPrinter)) {
  setObjectName(QStringLiteral("printersPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->addStretch(1);
  top->addWidget(_addPrinterButton(QStringLiteral("addPrinterButton"), true));
  layout->addLayout(top);
  layout->addSpacing(16);
  layout->addWidget(new LocalNetworkBanner(&manager, this));

  _tableArea = new QScrollArea(this);
  _tableArea->setObjectName(QStringLiteral("printerTableArea"));
  _tableArea->setAccessibleName(QStringLiteral("Printer list"));
  _tableArea->setFrameShape(QFrame::NoFrame);
  _tableArea->setWidgetResizable(true);
  _tableArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(_tableArea, 1);
  _empty = _buildEmptyState();
  layout->addWidget(_empty, 1);
  _missing = _buildMissingCredentials();
  layout->addSpacing(12);
  layout->addWidget(_missing);

  auto* scheduler = new RefreshScheduler(this, [this] { refresh(); });
  scheduler->listenToPrinters(&manager);
  refresh();
}

void PrintersPage::refresh() {
  if (!_manager) return;
  const bool hasPrinters = _manager->printerCount() > 0;
  if (hasPrinters && !_table) {
    _table = new PrinterTable(*_manager);
    _tableArea->setWidget(_table);
  }
  _tableArea->setVisible(hasPrinters);
  _empty->setVisible(!hasPrinters);
  _missing->setVisible(printers_page::showsMissingCredentials(_manager->credentials()));
}

QPushButton* PrintersPage::_addPrinterButton(const QString& objectName, bool withShortcut) {
  auto* button = new QPushButton(this);
  button->setObjectName(objectName);
  button->setAccessibleName(QStringLiteral("Add Printer"));
  setButtonVariant(button, ButtonVariant::filled);
  // Icon, text and the smaller shortcut hint as parts of one button.
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(14, 7, 16, 7);
  row->setSpacing(8);
  auto* plus = new QLabel(button);
  plus->setPixmap(iconPixmap(IconKind::plus, Qt::black, 16));
  auto* text = new QLabel(QStringLiteral("Add Printer"), button);
  text->setStyleSheet(ThemeStyles::text({.weight = 600, .colour = ThemeColors::onPrimary, .transparent = true}));
  row->addWidget(plus);
  row->addWidget(text);
  if (withShortcut) {
    auto* hint = new QLabel(AppShell::addPrinterShortcutText(), button);
    hint->setObjectName(QStringLiteral("addPrinterShortcut"));
    hint->setStyleSheet(ThemeStyles::text({.size = 12, .colour = ThemeStyles::faded(ThemeColors::onBackground, 179), .transparent = true}));
    row->addWidget(hint);
  }
  for (QLabel* part : button->findChildren<QLabel*>()) part->setAttribute(Qt::WA_TransparentForMouseEvents);
  button->setMinimumSize(row->sizeHint());
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 0; }"));
  connect(button, &QPushButton::clicked, this, [this] {
    if (_onAddPrinter) _onAddPrinter();
  });
  return button;
}

QWidget* PrintersPage::_buildEmptyState() {
  auto* empty = new QWidget(this);
  empty->setObjectName(QStringLiteral("printersEmptyState"));
  auto* layout = new QVBoxLayout(empty);
  layout->addStretch(1);
  auto* title = new QLabel(printers_page::emptyTitle, empty);
  title->setObjectName(QStringLiteral("emptyTitle"));
  title->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::grey}));
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  layout->addWidget(_addPrinterButton(QStringLiteral("emptyAddPrinterButton"), false), 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  auto* hint = new QLabel(printers_page::emptyHint, empty);
  hint->setObjectName(QStringLiteral("emptyHint"));
  hint->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}));
  layout->addWidget(hint, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return empty;
}

QFrame* PrintersPage::_buildMissingCredentials() {
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("missingCredentialsBox"));
  box->setStyleSheet(ThemeStyles::tinted(QStringLiteral("missingCredentialsBox"), ThemeColors::red, 31, 140));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 12, 12, 12);
  row->setSpacing(12);
  auto* icon = new QLabel(box);
  icon->setPixmap(iconPixmap(IconKind::info, ThemeColors::red, 20));
  icon->setStyleSheet(ThemeStyles::text({.transparent = true, .noBorder = true}));
  row->addWidget(icon, 0, Qt::AlignVCenter);
  auto* text = new QLabel(printers_page::missingCredentialsText(web::cloudWebDomain()), box);
  text->setObjectName(QStringLiteral("missingCredentialsText"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::onSurface, .transparent = true, .noBorder = true}));
  row->addWidget(text, 1);
  auto* open = new QPushButton(QStringLiteral("Open Credentials"), box);
  open->setObjectName(QStringLiteral("openCredentialsButton"));
  setButtonVariant(open, ButtonVariant::text);
  open->setStyleSheet(QStringLiteral("QPushButton { color: %1; } QPushButton:hover { background-color: %2; }")
                        .arg(ThemeStyles::css(ThemeColors::red), ThemeStyles::css(ThemeColors::red, 40)));
  connect(open, &QPushButton::clicked, this, [this] {
    if (_onOpenCredentials) _onOpenCredentials();
  });
  row->addWidget(open, 0, Qt::AlignVCenter);
  return box;
}
