#pragma once

#include <QWidget>
#include <functional>

class FdWatchdog;
class QLabel;
class QPushButton;
class RefreshScheduler;

// A full-width strip under the top bar while the open-file watchdog reports warning or
// critical pressure: the level's text with the counts of its last check, and a
// "Diagnostics" button. Hidden otherwise; follows the watchdog's notifications.
class ResourceBanner : public QWidget {
  Q_OBJECT
 public:
  ResourceBanner(FdWatchdog* watchdog, std::function<void()> onOpenDiagnostics, QWidget* parent = nullptr);

  QString text() const;
  QColor color() const { return _color; }

  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FdWatchdog* _watchdog;
  std::function<void()> _onOpenDiagnostics;
  QLabel* _icon = nullptr;
  QLabel* _text = nullptr;
  QPushButton* _diagnostics = nullptr;
  QColor _color;
};
