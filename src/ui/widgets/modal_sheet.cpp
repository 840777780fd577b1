#include "ui/widgets/modal_sheet.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "ui/theme.h"

struct ModalSheet::Outcome {
  async_detail::Completion completion;
  int result = ModalSheet::dismissed;
};

namespace {

bool isInside(const QWidget* widget, const QWidget* ancestor) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == ancestor) return true;
  }
  return false;
}

}  // namespace

ModalSheet::ModalSheet(QWidget* anchor, QWidget* content, bool barrierDismissible)
    : QWidget(anchor->window()),
      _window(anchor->window()),
      _content(content),
      _barrierDismissible(barrierDismissible),
      _focusBefore(QApplication::focusWidget()),
      _outcome(std::make_shared<Outcome>()) {
  setObjectName(QStringLiteral("modalSheet"));
  setAttribute(Qt::WA_NoMousePropagation);
  setFocusPolicy(Qt::NoFocus);

  _card = new QFrame(this);
  _card->setObjectName(QStringLiteral("sheetCard"));
  _card->setFocusPolicy(Qt::StrongFocus);
  _card->setAccessibleName(content->accessibleName().isEmpty() ? QStringLiteral("Dialog")
                                                                : content->accessibleName());
  _card->setStyleSheet(ThemeStyles::frame(QStringLiteral("sheetCard"), ThemeStyles::css(ThemeColors::sheet),
                                        ThemeStyles::css(ThemeColors::divider), 14));
  auto* cardLayout = new QVBoxLayout(_card);
  cardLayout->setContentsMargins(24, 22, 24, 18);
  cardLayout->addWidget(content);

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(_card);
  row->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  _window->installEventFilter(this);
  _focusWatch =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { _keepFocusInside(now); });
  _followWindow();
  raise();
  show();
  _focusFirst();
}

ModalSheet::~ModalSheet() {
  // The card's controls lose their focus while they are torn down below; this is no
  // sheet by then.
  disconnect(_focusWatch);
  // A waiter must never stay suspended: a sheet that goes away unanswered says no.
  if (!_outcome->completion.done) _outcome->completion.finish();
}

bool ModalSheet::isOpen() const { return !_outcome->completion.done; }

void ModalSheet::done(int result) {
  if (!isOpen()) return;
  _outcome->result = result;
  // Closed from here on, so the focus may leave the card.
  _outcome->completion.finish();
  hide();
  // Back to where the user was, unless another sheet is still open.
  if (ModalSheet* below = topIn(this)) {
    below->_focusFirst();
  } else if (_focusBefore && _focusBefore->isVisible()) {
    _focusBefore->setFocus(Qt::OtherFocusReason);
  }
  emit finished(result);
  deleteLater();
}

QCoro::Task<int> ModalSheet::result() const {
  const std::shared_ptr<Outcome> outcome = _outcome;
  co_await async_detail::untilDone(&outcome->completion);
  co_return outcome->result;
}

QList<ModalSheet*> ModalSheet::openIn(const QWidget* widget) {
  QList<ModalSheet*> sheets;
  if (!widget) return sheets;
  // Children are kept in stacking order, so the top sheet comes last.
  for (QObject* child : widget->window()->children()) {
    auto* sheet = qobject_cast<ModalSheet*>(child);
    if (sheet && sheet->isOpen()) sheets << sheet;
  }
  return sheets;
}

ModalSheet* ModalSheet::topIn(const QWidget* widget) {
  const QList<ModalSheet*> sheets = openIn(widget);
  return sheets.isEmpty() ? nullptr : sheets.last();
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Resize) _followWindow();
  return QWidget::eventFilter(watched, event);
}

void ModalSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

void ModalSheet::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (_barrierDismissible && !_card->geometry().contains(event->position().toPoint())) _requestDismiss();
}

void ModalSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    _requestDismiss();
    return;
  }
  // Keys the card's controls left alone stop here, not in the page below.
  event->accept();
}

bool ModalSheet::focusNextPrevChild(bool next) {
  const QList<QWidget*> chain = _focusChain();
  if (chain.isEmpty()) {
    _card->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  const int at = chain.indexOf(QApplication::focusWidget());
  int to = 0;
  if (at < 0) {
    to = next ? 0 : chain.size() - 1;
  } else {
    to = (at + (next ? 1 : -1) + chain.size()) % chain.size();
  }
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ModalSheet::_requestDismiss() {
  if (_dismissHandler) {
    _dismissHandler();
  } else {
    dismiss();
  }
}

void ModalSheet::_followWindow() {
  if (_window) setGeometry(_window->rect());
}

void ModalSheet::_focusFirst() {
  const QList<QWidget*> chain = _focusChain();
  if (chain.isEmpty()) {
    _card->setFocus(Qt::OtherFocusReason);
  } else {
    chain.first()->setFocus(Qt::OtherFocusReason);
  }
}

void ModalSheet::_keepFocusInside(QWidget* now) {
  if (!now || !isOpen() || topIn(this) != this) return;
  if (now->window() != _window || isInside(now, this)) return;
  _focusFirst();
}

QList<QWidget*> ModalSheet::_focusChain() const {
  QList<QWidget*> chain;
  for (QWidget* widget : _card->findChildren<QWidget*>()) {
    if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisibleTo(_card) &&
        !widget->focusProxy()) {
      chain << widget;
    }
  }
  // Tab follows the order the controls were laid out in.
  std::stable_sort(chain.begin(), chain.end(), [](QWidget* a, QWidget* b) {
    const QPoint pa = a->mapTo(a->window(), QPoint());
    const QPoint pb = b->mapTo(b->window(), QPoint());
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  return chain;
}

ModalSheet* openDialog(QWidget* anchor, const QString& title, const QString& text,
                       const QList<DialogAction>& actions, bool barrierDismissible) {
  const ThemeData theme = AppTheme::dark();
  auto* content = new QWidget;
  content->setAccessibleName(title);
  content->setMinimumWidth(380);
  content->setMaximumWidth(520);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);

  auto* heading = new QLabel(title, content);
  heading->setObjectName(QStringLiteral("dialogTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  QFont headingFont = theme.titleMedium.font;
  headingFont.setPixelSize(19);
  heading->setFont(headingFont);
  layout->addWidget(heading);

  auto* body = new QLabel(text, content);
  body->setObjectName(QStringLiteral("dialogText"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::secondaryText}));
  layout->addWidget(body);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  QList<QPushButton*> made;
  for (const DialogAction& action : actions) {
    auto* button = new QPushButton(action.text, content);
    if (!action.objectName.isEmpty()) button->setObjectName(action.objectName);
    setButtonVariant(button, action.filled ? ButtonVariant::filled : ButtonVariant::text);
    button->setAutoDefault(true);
    buttons->addWidget(button);
    made << button;
  }
  layout->addSpacing(6);
  layout->addLayout(buttons);

  auto* sheet = new ModalSheet(anchor, content, barrierDismissible);
  for (int i = 0; i < made.size(); ++i) {
    const int result = actions[i].result;
    QObject::connect(made[i], &QPushButton::clicked, sheet, [sheet, result] { sheet->done(result); });
  }
  return sheet;
}
