#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>

class QLabel;
class QTimer;

// Short notices at the bottom of a window. One shows at a time: a new notice replaces
// the one showing. Each window gets its own host on first use.
class NoticeHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds defaultDuration{4000};

  // Shows `text` over the window that holds `anywhere` for `duration`.
  static void show(QWidget* anywhere, const QString& text,
                   std::chrono::milliseconds duration = defaultDuration);
  // The window's host, made when missing.
  static NoticeHost* of(QWidget* anywhere);
  // The window's host if it has one.
  static NoticeHost* find(const QWidget* anywhere);

  // The notice showing now ("" when none) and how long it was given.
  QString text() const;
  bool showing() const;
  std::chrono::milliseconds duration() const { return _duration; }

  void showNotice(const QString& text, std::chrono::milliseconds duration);
  void clear();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit NoticeHost(QWidget* window);
  void _place();

  QPointer<QWidget> _window;
  QLabel* _label = nullptr;
  QTimer* _timer = nullptr;
  std::chrono::milliseconds _duration{0};
};
