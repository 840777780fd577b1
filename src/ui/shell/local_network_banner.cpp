#include "ui/shell/local_network_banner.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "services/bridge_manager_api.h"
#include "services/desktop_agent.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"

LocalNetworkBanner::LocalNetworkBanner(BridgeManagerApi* manager, QWidget* parent)
    : QWidget(parent), _manager(manager) {
  setObjectName(QStringLiteral("localNetworkBanner"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);

  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("localNetworkBox"));
  box->setStyleSheet(ThemeStyles::frame(QStringLiteral("localNetworkBox"), ThemeStyles::css(ThemeColors::amber, 31),
                                       ThemeStyles::css(ThemeColors::amber), 10));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* icon = new QLabel(box);
  icon->setPixmap(iconPixmap(IconKind::network, ThemeColors::amber, 22));
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Bridge isn't allowed on your local network"), box);
  title->setObjectName(QStringLiteral("localNetworkTitle"));
  title->setStyleSheet(ThemeStyles::text({.weight = 600, .colour = ThemeColors::onSurface}));
  auto* text = new QLabel(
      QStringLiteral("macOS is blocking it from reaching your printers. In System Settings \u2192 Privacy & "
                     "Security \u2192 Local Network, turn on Ventrix Bridge. Printers reconnect on their own once "
                     "it's on."),
      box);
  text->setObjectName(QStringLiteral("localNetworkText"));
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  text->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::onSurface}));
  texts->addWidget(title);
  texts->addWidget(text);
  row->addLayout(texts, 1);

  _openSettings = new QPushButton(QStringLiteral("Open Settings"), box);
  _openSettings->setObjectName(QStringLiteral("openLocalNetworkSettings"));
  setButtonVariant(_openSettings, ButtonVariant::filled);
  connect(_openSettings, &QPushButton::clicked, this, [] { runDetached(openUrl(settingsAddress)); });
  row->addWidget(_openSettings, 0, Qt::AlignVCenter);
  outer->addWidget(box);

  if (_manager) {
    auto* scheduler = new RefreshScheduler(this, [this] { refresh(); });
    scheduler->listenToPrinters(_manager);
  }
  refresh();
}

void LocalNetworkBanner::refresh() { setVisible(_manager && _manager->localNetworkBlocked()); }
