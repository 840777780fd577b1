#include "ui/widgets/flow_layout.h"

#include <QWidget>
#include <algorithm>

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), _hSpacing(horizontalSpacing), _vSpacing(verticalSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= _items.size()) return nullptr;
  return _items.takeAt(index);
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _place(rect, true);
}

QSize FlowLayout::sizeHint() const {
  // One line of everything: what the layout would like with room to spare.
  int width = 0;
  int height = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += hint.width() + (width > 0 ? _hSpacing : 0);
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : _items) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::_place(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  // Lines first, so each line's items can be centred on its height.
  struct Line {
    QList<QLayoutItem*> items;
    int height = 0;
  };
  QList<Line> lines(1);
  int x = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    const int start = lines.size() > 1 ? _wrapIndent : 0;
    if (x > start && x + hint.width() > area.width()) {
      lines.append(Line{});
      x = _wrapIndent;
    }
    lines.last().items << item;
    lines.last().height = std::max(lines.last().height, hint.height());
    x += hint.width() + _hSpacing;
  }
  int y = area.y();
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.items.isEmpty()) continue;
    int left = area.x() + (i > 0 ? _wrapIndent : 0);
    for (QLayoutItem* item : line.items) {
      const QSize hint = item->sizeHint();
      const int width = std::min(hint.width(), std::max(0, area.right() + 1 - left));
      if (apply) item->setGeometry(QRect(left, y + (line.height - hint.height()) / 2, width, hint.height()));
      left += hint.width() + _hSpacing;
    }
    y += line.height + _vSpacing;
  }
  const int used = y - area.y() - (y > area.y() ? _vSpacing : 0);
  return used + m.top() + m.bottom();
}
