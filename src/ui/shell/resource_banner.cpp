#include "ui/shell/resource_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "services/fd_watchdog.h"
#include "ui/refresh_scheduler.h"
#include "ui/shell/shell_model.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"

ResourceBanner::ResourceBanner(FdWatchdog* watchdog, std::function<void()> onOpenDiagnostics, QWidget* parent)
    : QWidget(parent), _watchdog(watchdog), _onOpenDiagnostics(std::move(onOpenDiagnostics)) {
  setObjectName(QStringLiteral("resourceBanner"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(20, 8, 12, 8);
  layout->setSpacing(12);
  _icon = new QLabel(this);
  _icon->setFixedSize(20, 20);
  _text = new QLabel(this);
  _text->setObjectName(QStringLiteral("resourceBannerText"));
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  _text->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::onSurface}));
  _diagnostics = new QPushButton(QStringLiteral("Diagnostics"), this);
  _diagnostics->setObjectName(QStringLiteral("resourceBannerDiagnostics"));
  setButtonVariant(_diagnostics, ButtonVariant::text);
  connect(_diagnostics, &QPushButton::clicked, this, [this] {
    if (_onOpenDiagnostics) _onOpenDiagnostics();
  });
  layout->addWidget(_icon, 0, Qt::AlignVCenter);
  layout->addWidget(_text, 1);
  layout->addWidget(_diagnostics, 0, Qt::AlignVCenter);

  if (_watchdog) {
    auto* scheduler = new RefreshScheduler(this, [this] { refresh(); });
    scheduler->listenTo(_watchdog);
  }
  refresh();
}

QString ResourceBanner::text() const { return isHidden() ? QString() : _text->text(); }

void ResourceBanner::refresh() {
  const auto banner = _watchdog ? shell::resourceBanner(_watchdog->pressure(), _watchdog->open(), _watchdog->limit())
                                : std::nullopt;
  if (!banner) {
    hide();
    return;
  }
  _color = banner->color;
  _icon->setPixmap(iconPixmap(IconKind::warning, _color, 20));
  _text->setText(banner->text);
  setAccessibleName(banner->text);
  show();
  update();
}

void ResourceBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor tint = _color;
  tint.setAlphaF(0.15);
  painter.fillRect(rect(), tint);
}
