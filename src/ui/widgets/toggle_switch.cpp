#include "ui/widgets/toggle_switch.h"

#include <QPainter>

#include "ui/theme.h"

ToggleSwitch::ToggleSwitch(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setAccessibleName(accessibleName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  p.setPen(hasFocus() ? QPen(ThemeColors::onSurface, 1) : Qt::NoPen);
  p.setBrush(isChecked() ? ThemeColors::accent : ThemeColors::outline);
  p.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() - 6;
  const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
  p.setPen(Qt::NoPen);
  p.setBrush(isEnabled() ? QColor(Qt::white) : ThemeColors::grey);
  p.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
}
