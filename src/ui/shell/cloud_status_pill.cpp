#include "ui/shell/cloud_status_pill.h"

#include <QEnterEvent>
#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>

#include "ui/theme.h"

namespace {

QFont pillFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(13);
  font.setWeight(QFont::Medium);
  return font;
}

constexpr int dot = 8;
constexpr int padX = 12;
constexpr int gap = 8;

}  // namespace

CloudStatusPill::CloudStatusPill(bool connected, QString tooltip, QWidget* parent)
    : QWidget(parent), _connected(connected), _tooltip(std::move(tooltip)) {
  setObjectName(QStringLiteral("cloudStatusPill"));
  setCursor(Qt::WhatsThisCursor);
  setAccessibleName(label);
  setAccessibleDescription(_tooltip);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _hover = new QTimer(this);
  _hover->setSingleShot(true);
  _hover->setInterval(tooltipDelay);
  connect(_hover, &QTimer::timeout, this, &CloudStatusPill::_showTooltip);
}

void CloudStatusPill::setState(bool connected, const QString& tooltip) {
  // The shell refreshes on every printer report; an unchanged pill is not redrawn.
  if (connected == _connected && tooltip == _tooltip) return;
  const bool textChanged = tooltip != _tooltip;
  _connected = connected;
  _tooltip = tooltip;
  setAccessibleDescription(_tooltip);
  update();
  if (textChanged && QToolTip::isVisible() && underMouse()) _showTooltip();
}

QSize CloudStatusPill::sizeHint() const {
  const QFontMetrics metrics(pillFont(font()));
  return {padX + dot + gap + metrics.horizontalAdvance(label) + padX, 28};
}

void CloudStatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(ThemeColors::divider, 1));
  painter.setBrush(ThemeColors::fieldFill);
  painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);

  painter.setPen(Qt::NoPen);
  painter.setBrush(_connected ? ThemeColors::green : ThemeColors::grey);
  painter.drawEllipse(QRectF(padX, (height() - dot) / 2.0, dot, dot));

  painter.setFont(pillFont(font()));
  painter.setPen(ThemeColors::onSurface);
  painter.drawText(QRect(padX + dot + gap, 0, width() - padX - dot - gap, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, label);
}

void CloudStatusPill::enterEvent(QEnterEvent* event) {
  _hover->start();
  QWidget::enterEvent(event);
}

void CloudStatusPill::leaveEvent(QEvent* event) {
  _hover->stop();
  QToolTip::hideText();
  QWidget::leaveEvent(event);
}

bool CloudStatusPill::event(QEvent* event) {
  // The status shows after our own delay, never after Qt's.
  if (event->type() == QEvent::ToolTip) return true;
  return QWidget::event(event);
}

void CloudStatusPill::_showTooltip() {
  if (_tooltip.isEmpty()) return;
  // Qt puts a tooltip a cursor's height below the point it is given (and above it
  // where the screen ends), so this lands it just under the pill.
  const QPoint below = mapToGlobal(QPoint(0, height() + 6 - 16));
  QToolTip::showText(below, _tooltip, this, rect());
}
