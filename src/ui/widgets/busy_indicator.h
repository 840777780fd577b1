#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

// A small turning arc that says "working"; it turns only while shown.
class BusyIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit BusyIndicator(int size = 16, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {_size, _size}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int _size;
  int _angle = 0;
  QTimer* _timer;
};
