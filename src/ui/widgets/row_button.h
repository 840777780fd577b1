#pragma once

#include <QAbstractButton>

class QHBoxLayout;

// A clickable row laid out from child widgets (icon, text, trailing icon): lighter on
// hover, outlined in the accent colour while it has the keyboard focus. Its size is
// its row's.
class RowButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit RowButton(const QString& accessibleName, QWidget* parent = nullptr);

  QHBoxLayout* row() const { return _row; }
  // Adds a part of the row; clicks on it reach the button.
  void addPart(QWidget* part, int stretch = 0);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QHBoxLayout* _row;
};
