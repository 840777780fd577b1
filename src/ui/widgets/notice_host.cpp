#include "ui/widgets/notice_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "ui/theme.h"

NoticeHost::NoticeHost(QWidget* window) : QWidget(window), _window(window) {
  setObjectName(QStringLiteral("noticeHost"));
  // A notice never takes a click meant for what lies under it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#noticeHost { background-color: %1; border: 1px solid %2; border-radius: 8px; }"
                               "QLabel { color: %3; font-size: 14px; }")
                    .arg(ThemeStyles::css(ThemeColors::noticeFill), ThemeStyles::css(ThemeColors::outline),
                         ThemeStyles::css(ThemeColors::noticeText)));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("noticeText"));
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  layout->addWidget(_label);

  _timer = new QTimer(this);
  _timer->setSingleShot(true);
  connect(_timer, &QTimer::timeout, this, &NoticeHost::clear);
  window->installEventFilter(this);
  hide();
}

NoticeHost* NoticeHost::find(const QWidget* anywhere) {
  if (!anywhere) return nullptr;
  return anywhere->window()->findChild<NoticeHost*>(QString(), Qt::FindDirectChildrenOnly);
}

NoticeHost* NoticeHost::of(QWidget* anywhere) {
  if (NoticeHost* host = find(anywhere)) return host;
  return new NoticeHost(anywhere->window());
}

void NoticeHost::show(QWidget* anywhere, const QString& text, std::chrono::milliseconds duration) {
  if (anywhere) of(anywhere)->showNotice(text, duration);
}

QString NoticeHost::text() const { return showing() ? _label->text() : QString(); }

bool NoticeHost::showing() const { return !isHidden(); }

void NoticeHost::showNotice(const QString& text, std::chrono::milliseconds duration) {
  _label->setText(text);
  setAccessibleName(text);
  _duration = duration;
  _place();
  raise();
  QWidget::show();
  _timer->start(duration);
}

void NoticeHost::clear() {
  _timer->stop();
  hide();
}

bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Resize && showing()) _place();
  return QWidget::eventFilter(watched, event);
}

void NoticeHost::_place() {
  if (!_window) return;
  const int width = std::min(560, _window->width() - 48);
  _label->setFixedWidth(width - 32);
  adjustSize();
  const int height = sizeHint().height();
  setGeometry((_window->width() - width) / 2, _window->height() - height - 24, width, height);
}
