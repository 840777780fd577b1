#pragma once

#include <QAbstractButton>

// An on/off switch: a rounded track with a knob, accent-coloured while on.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};
