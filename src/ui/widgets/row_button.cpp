#include "ui/widgets/row_button.h"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/theme.h"

RowButton::RowButton(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
  setAccessibleName(accessibleName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(6, 10, 6, 10);
  _row->setSpacing(12);
}

void RowButton::addPart(QWidget* part, int stretch) {
  part->setAttribute(Qt::WA_TransparentForMouseEvents);
  _row->addWidget(part, stretch);
}

QSize RowButton::sizeHint() const { return _row->sizeHint(); }

QSize RowButton::minimumSizeHint() const { return _row->minimumSize(); }

void RowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setBrush(underMouse() || isDown() ? ThemeColors::sheet : QColor(Qt::transparent));
  painter.setPen(hasFocus() ? QPen(ThemeColors::accent, 1) : Qt::NoPen);
  painter.drawRoundedRect(box, 6, 6);
}
