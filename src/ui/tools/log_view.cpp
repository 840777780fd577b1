#include "ui/tools/log_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <cmath>

#include "core/logger.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"

LogFeed LogFeed::app() {
  return {&appLog(), [] { return appLog().uiEntries(); }, [] { return appLog().entries(); }};
}

void LogFollow::offsetChanged(int offset, int end) {
  if (_scrollingToEnd) return;
  if (end - offset > driftLimit) _following = false;
}

void LogFollow::userScrolled() { _following = false; }

bool LogFollow::beginScrollToEnd(int offset, int end) {
  _scrollingToEnd = true;
  if (end - offset < minimumMove) {
    _scrollingToEnd = false;
    return false;
  }
  return true;
}

namespace {

constexpr int fontPixels = 12;
constexpr double lineHeightFactor = 1.35;
constexpr int lineGap = 2;

// One log line: monospaced, light grey, no wrapping; every row the same height so the
// list lays out only what is in sight.
class LogLineDelegate : public QStyledItemDelegate {
 public:
  LogLineDelegate(QFont font, QObject* parent) : QStyledItemDelegate(parent), _font(std::move(font)) {
    _lineHeight = static_cast<int>(std::ceil(fontPixels * lineHeightFactor));
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width() > 0 ? option.rect.width() : 400, _lineHeight + lineGap};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    if (option.state & QStyle::State_Selected) {
      QColor selection = ThemeColors::accent;
      selection.setAlpha(70);
      painter->fillRect(option.rect, selection);
    }
    painter->setFont(_font);
    painter->setPen(ThemeColors::onSurface);
    const QRect textRect = option.rect.adjusted(8, 0, -8, -lineGap);
    // A line wider than the box ends in "…" (its tooltip holds all of it), so a cut
    // line never reads as a whole one.
    const QString line = QFontMetrics(_font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                        textRect.width());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
    painter->restore();
  }

 private:
  QFont _font;
  int _lineHeight = 17;
};

// The shown lines. The log is a ring: new lines come at the end and, once it is full,
// as many old ones leave at the top. Rows move the same way instead of being reset, so
// the list keeps its offset.
class LogLinesModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : _lines.size(); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= _lines.size()) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
      return _lines.at(index.row());
    }
    return {};
  }
  const QStringList& lines() const { return _lines; }

  // Takes the log's current lines; gives how many rows left at the top.
  int update(const QStringList& next) {
    const qsizetype dropped = _droppedFront(next);
    if (dropped < 0) {
      beginResetModel();
      _lines = next;
      endResetModel();
      return 0;
    }
    if (dropped > 0) {
      beginRemoveRows({}, 0, static_cast<int>(dropped) - 1);
      _lines.remove(0, dropped);
      endRemoveRows();
    }
    if (next.size() > _lines.size()) {
      beginInsertRows({}, static_cast<int>(_lines.size()), static_cast<int>(next.size()) - 1);
      _lines += next.mid(_lines.size());
      endInsertRows();
    }
    return static_cast<int>(dropped);
  }

 private:
  // How many of the current lines the log dropped, or -1 when `next` does not continue them.
  qsizetype _droppedFront(const QStringList& next) const {
    if (_lines.isEmpty()) return 0;
    if (next.isEmpty()) return -1;
    const qsizetype start = _lines.indexOf(next.first());
    if (start < 0) return -1;
    const qsizetype kept = _lines.size() - start;
    if (next.size() < kept) return -1;
    for (qsizetype i = 0; i < kept; ++i) {
      if (_lines.at(start + i) != next.at(i)) return -1;
    }
    return start;
  }

  QStringList _lines;
};

// Exposes the list's pending layout so the scroll range is known right after new rows.
class LogList : public QListView {
 public:
  using QListView::QListView;
  void layoutNow() { executeDelayedItemsLayout(); }
};

}  // namespace

LogView::LogView(LogFeed feed, QWidget* parent) : QFrame(parent), _feed(std::move(feed)) {
  setObjectName(QStringLiteral("logBox"));
  setStyleSheet(ThemeStyles::frame(QStringLiteral("logBox"), ThemeStyles::css(ThemeColors::logFill),
                                   ThemeStyles::css(ThemeColors::divider), 8));

  _stack = new QStackedLayout(this);
  _stack->setContentsMargins(1, 1, 1, 1);

  QFont mono = AppTheme::dark().monospace;
  mono.setPixelSize(fontPixels);

  auto* list = new LogList(this);
  _list = list;
  _list->setObjectName(QStringLiteral("logList"));
  _list->setAccessibleName(QStringLiteral("Log"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setStyleSheet(QStringLiteral(
      "QListView { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
      "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
      "QScrollBar::handle:vertical:hover { background: %2; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                           .arg(ThemeStyles::css(ThemeColors::outline), ThemeStyles::css(ThemeColors::hint)));
  _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setUniformItemSizes(true);
  _list->setLayoutMode(QListView::SinglePass);
  _list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _list->setItemDelegate(new LogLineDelegate(mono, _list));
  _model = new LogLinesModel(this);
  _list->setModel(_model);

  // Selected lines copy as text, like selectable text would.
  auto* copy = new QAction(QStringLiteral("Copy"), _list);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetShortcut);
  connect(copy, &QAction::triggered, this, [this] {
    QModelIndexList rows = _list->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList text;
    for (const QModelIndex& row : rows) text << row.data().toString();
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text.join(QLatin1Char('\n')));
  });
  _list->addAction(copy);
  _list->setContextMenuPolicy(Qt::ActionsContextMenu);

  _empty = new QLabel(QStringLiteral("No log activity yet \u2014 try Discover Printers or send a print."), this);
  _empty->setObjectName(QStringLiteral("logEmpty"));
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setWordWrap(true);
  _empty->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey, .transparent = true, .noBorder = true}));

  _stack->addWidget(_list);
  _stack->addWidget(_empty);

  _resume = new QPushButton(QStringLiteral("Resume auto-scroll"), this);
  setButtonIcon(_resume, IconKind::alignBottom, Qt::white);
  _resume->setObjectName(QStringLiteral("resumeAutoScroll"));
  _resume->setAccessibleName(QStringLiteral("Resume auto-scroll"));
  _resume->setCursor(Qt::PointingHandCursor);
  _resume->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: 12px;"
                                        " padding: 6px 14px; font-weight: 600; }"
                                        "QPushButton:hover { background-color: %3; }"
                                        "QPushButton:focus { border: 1px solid %4; }")
                             .arg(ThemeStyles::css(ThemeColors::accent), ThemeStyles::css(ThemeColors::onBackground),
                                  ThemeStyles::css(ThemeColors::accentHover), ThemeStyles::css(ThemeColors::onSurface)));
  auto* shadow = new QGraphicsDropShadowEffect(_resume);
  shadow->setBlurRadius(14);
  shadow->setOffset(0, 3);
  shadow->setColor(QColor(0, 0, 0, 160));
  _resume->setGraphicsEffect(shadow);
  _resume->hide();
  connect(_resume, &QPushButton::clicked, this, [this] {
    _follow.resume();
    _updateResume();
    _requestScrollToEnd();
  });

  QScrollBar* bar = _list->verticalScrollBar();
  _animation = new QPropertyAnimation(bar, "value", this);
  _animation->setDuration(animationMs);
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(_animation, &QPropertyAnimation::finished, this, [this] { _follow.endScrollToEnd(); });

  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (_updating) return;  // rows moving under the view are not a scroll
    _follow.offsetChanged(value, bar->maximum());
    _updateResume();
  });
  // Wheel, drag, clicks on the bar and keys all arrive as slider actions.
  connect(bar, &QScrollBar::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderNoAction) return;
    _stopAnimation();
    _follow.userScrolled();
    _updateResume();
  });

  _scheduler = new RefreshScheduler(this, [this] { _refresh(); });
  if (_feed.notifier) _scheduler->listenTo(_feed.notifier);
  _refresh();
}

QStringList LogView::lines() const { return static_cast<LogLinesModel*>(_model)->lines(); }

void LogView::_refresh() {
  ++_refreshes;
  const QStringList lines = _feed.visible ? _feed.visible() : QStringList();
  QScrollBar* bar = _list->verticalScrollBar();
  _updating = true;
  const int before = bar->value();
  const int dropped = static_cast<LogLinesModel*>(_model)->update(lines);
  static_cast<LogList*>(_list)->layoutNow();
  // A reader who scrolled up keeps looking at the same lines while old ones leave.
  if (!_follow.following() && dropped > 0 && _model->rowCount() > 0) {
    bar->setValue(std::max(0, before - dropped * _list->sizeHintForRow(0)));
  }
  _updating = false;
  _stack->setCurrentWidget(lines.isEmpty() ? static_cast<QWidget*>(_empty) : _list);
  _updateResume();
  if (_follow.following()) _requestScrollToEnd();
}

void LogView::_requestScrollToEnd() {
  // At most one scroll per turn, after the new rows were laid out and drawn.
  if (_scrollPending) return;
  _scrollPending = true;
  QTimer::singleShot(0, this, [this] {
    _scrollPending = false;
    _scrollToEnd();
  });
}

void LogView::_scrollToEnd() {
  if (!_follow.following()) return;
  QScrollBar* bar = _list->verticalScrollBar();
  static_cast<LogList*>(_list)->layoutNow();
  _animation->stop();
  if (!_follow.beginScrollToEnd(bar->value(), bar->maximum())) return;
  ++_animations;
  _animation->setStartValue(bar->value());
  _animation->setEndValue(bar->maximum());
  _animation->start();
}

void LogView::_stopAnimation() {
  if (_animation->state() != QAbstractAnimation::Stopped) _animation->stop();
  _follow.endScrollToEnd();
}

void LogView::_updateResume() {
  const bool show = !_follow.following() && _model->rowCount() > 0;
  if (show == _resume->isVisible()) return;
  _resume->setVisible(show);
  if (show) {
    _placeResume();
    _resume->raise();
  }
}

void LogView::_placeResume() {
  _resume->adjustSize();
  _resume->move(width() - _resume->width() - 16, height() - _resume->height() - 16);
}

void LogView::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _placeResume();
}
