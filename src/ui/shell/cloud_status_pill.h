#pragma once

#include <QString>
#include <QWidget>
#include <chrono>

class QTimer;

// "Halcy Cloud" with a dot, green while some printer's cloud link is up and grey
// otherwise. Resting the pointer on it for 300 ms shows the cloud status below it (Qt's
// own tooltip waits 700 ms). A click does nothing.
class CloudStatusPill : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds tooltipDelay{300};
  static inline const QString label = QStringLiteral("Halcy Cloud");

  CloudStatusPill(bool connected, QString tooltip, QWidget* parent = nullptr);

  bool connected() const { return _connected; }
  QString tooltip() const { return _tooltip; }
  void setState(bool connected, const QString& tooltip);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _showTooltip();

  bool _connected;
  QString _tooltip;
  QTimer* _hover = nullptr;
};
