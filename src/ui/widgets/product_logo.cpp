#include "ui/widgets/product_logo.h"

#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>

QLabel* productLogo(int height, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("productLogo"));
  label->setAccessibleName(QStringLiteral("Halcy Cloud"));
  QSvgRenderer renderer(QStringLiteral(":/assets/hc_horizontal_white.svg"));
  const QSize base = renderer.defaultSize();
  const int width = base.height() > 0 ? base.width() * height / base.height() : height * 4;
  const qreal ratio = label->devicePixelRatioF();
  QPixmap pixmap(QSize(width, height) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(0, 0, width, height));
  painter.end();
  label->setPixmap(pixmap);
  return label;
}
