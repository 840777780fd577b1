#pragma once

#include <QLayout>
#include <QList>

// Lays its items left to right and wraps onto a new line when the width runs out;
// each line's items are centred vertically. Its height follows its width.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 6);
  ~FlowLayout() override;

  // Lines after the first start this far in (to sit under a first item's text rather
  // than under its leading mark).
  void setWrapIndent(int indent) { _wrapIndent = indent; }

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(_items.size()); }
  QLayoutItem* itemAt(int index) const override { return _items.value(index); }
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return _place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;

 private:
  int _place(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> _items;
  int _hSpacing;
  int _vSpacing;
  int _wrapIndent = 0;
};
