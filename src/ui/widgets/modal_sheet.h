#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QFrame;
class QVBoxLayout;

// A dialog inside the window: a dimming barrier over the whole window with a card in
// its middle. Nothing below takes input while it is open; Escape closes it, and so does
// a click on the barrier when the dialog allows it; Tab moves only among the card's
// controls; a sheet opened on top of another takes the input until it closes.
//
// A window-modal QDialog cannot do this: it never sees the click outside it, and tests
// on the offscreen platform click straight through it.
class ModalSheet : public QWidget {
  Q_OBJECT
 public:
  // The result of a sheet closed by Escape, the barrier or its window going away.
  static constexpr int dismissed = 0;

  // Opens over the window that holds `anchor`, with `content` in the card, and moves
  // the keyboard focus into it.
  ModalSheet(QWidget* anchor, QWidget* content, bool barrierDismissible = true);
  ~ModalSheet() override;

  bool barrierDismissible() const { return _barrierDismissible; }
  void setBarrierDismissible(bool dismissible) { _barrierDismissible = dismissible; }
  QFrame* card() const { return _card; }
  QWidget* content() const { return _content; }
  bool isOpen() const;

  // Closes with `result` and deletes the sheet later. Only the first close counts.
  void done(int result);
  void dismiss() { done(dismissed); }

  // With a handler set, Escape and the barrier ask it instead of closing the sheet
  // (a dialog with unsaved input may first ask whether to discard it).
  void setDismissHandler(std::function<void()> handler) { _dismissHandler = std::move(handler); }

  // The result the sheet closed with; waits while it is open. The waiter may outlive
  // the sheet.
  QCoro::Task<int> result() const;

  // The open sheets over `widget`'s window, the top one last.
  static QList<ModalSheet*> openIn(const QWidget* widget);
  // The top open sheet over `widget`'s window, or null.
  static ModalSheet* topIn(const QWidget* widget);

 signals:
  void finished(int result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  struct Outcome;

  void _requestDismiss();
  void _followWindow();
  void _focusFirst();
  void _keepFocusInside(QWidget* now);
  QList<QWidget*> _focusChain() const;

  QPointer<QWidget> _window;
  QFrame* _card = nullptr;
  QWidget* _content = nullptr;
  bool _barrierDismissible = true;
  QPointer<QWidget> _focusBefore;
  QMetaObject::Connection _focusWatch;
  std::function<void()> _dismissHandler;
  std::shared_ptr<Outcome> _outcome;
};

// One button of a dialog built by `openDialog`.
struct DialogAction {
  DialogAction(QString text, int result = ModalSheet::dismissed, bool filled = false, QString objectName = {})
      : text(std::move(text)), result(result), filled(filled), objectName(std::move(objectName)) {}

  QString text;
  int result;
  bool filled;  // the confirming action; others are text buttons
  QString objectName;
};

// A sheet with a title, a text and a row of buttons at the bottom right. Each button
// closes the sheet with its result.
ModalSheet* openDialog(QWidget* anchor, const QString& title, const QString& text,
                       const QList<DialogAction>& actions, bool barrierDismissible = true);
