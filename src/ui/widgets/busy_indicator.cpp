#include "ui/widgets/busy_indicator.h"

#include <QPainter>
#include <QTimer>

#include "ui/theme.h"

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent), _size(size), _timer(new QTimer(this)) {
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("Working"));
  _timer->setInterval(50);
  connect(_timer, &QTimer::timeout, this, [this] {
    _angle = (_angle + 30) % 360;
    update();
  });
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal pen = std::max(2.0, _size / 8.0);
  painter.setPen(QPen(ThemeColors::accent, pen, Qt::SolidLine, Qt::RoundCap));
  const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  painter.drawArc(box, -_angle * 16, 270 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _timer->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _timer->stop();
}
