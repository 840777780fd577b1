#pragma once

#include <QFrame>
#include <QStringList>
#include <functional>

class ChangeNotifier;
class QLabel;
class QListView;
class QPropertyAnimation;
class QPushButton;
class QStackedLayout;
class QAbstractListModel;
class RefreshScheduler;

// Where the log view reads its lines: the application log unless a test gives another.
struct LogFeed {
  ChangeNotifier* notifier = nullptr;
  std::function<QStringList()> visible;  // the lines the view shows
  std::function<QStringList()> all;      // every kept line, for support material

  static LogFeed app();
};

// Whether the log view follows new lines, from the pixel offsets of its list. The view
// stops following as soon as the user scrolls or the end drifts more than 48 px away,
// and follows again only when asked to.
class LogFollow {
 public:
  static constexpr int driftLimit = 48;
  static constexpr int minimumMove = 2;

  bool following() const { return _following; }
  bool scrollingToEnd() const { return _scrollingToEnd; }

  // The list's offset changed; its own scroll to the end does not count.
  void offsetChanged(int offset, int end);
  // The user scrolled (wheel, drag, scroll bar, keys).
  void userScrolled();
  void resume() { _following = true; }

  // A scroll to the end begins: true when the list must move (2 px or more away).
  bool beginScrollToEnd(int offset, int end);
  void endScrollToEnd() { _scrollingToEnd = false; }

 private:
  bool _following = true;
  bool _scrollingToEnd = false;
};

// The live log: one selectable line per row, oldest first, in a pixel-scrolling list
// that lays out only the rows in sight. Refreshes at most once per event-loop turn and
// then, while following, glides to the end over 120 ms. Shows a hint while the log is
// empty and a "Resume auto-scroll" button while it does not follow.
class LogView : public QFrame {
  Q_OBJECT
 public:
  static constexpr int animationMs = 120;

  explicit LogView(LogFeed feed, QWidget* parent = nullptr);

  const LogFollow& follow() const { return _follow; }
  QListView* list() const { return _list; }
  QPushButton* resumeButton() const { return _resume; }
  QLabel* emptyText() const { return _empty; }
  QStringList lines() const;

  // Counters for tests: refreshes done and scroll animations started.
  int refreshCount() const { return _refreshes; }
  int scrollAnimations() const { return _animations; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _requestScrollToEnd();
  void _scrollToEnd();
  void _stopAnimation();
  void _updateResume();
  void _placeResume();

  LogFeed _feed;
  LogFollow _follow;
  QAbstractListModel* _model = nullptr;
  QListView* _list = nullptr;
  QLabel* _empty = nullptr;
  QStackedLayout* _stack = nullptr;
  QPushButton* _resume = nullptr;
  QPropertyAnimation* _animation = nullptr;
  RefreshScheduler* _scheduler = nullptr;
  bool _scrollPending = false;
  bool _updating = false;
  int _refreshes = 0;
  int _animations = 0;
};
