#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

// One listener of a FrameBroadcast. It hears every frame added while it is listening;
// the stream ends once, with `finished`. A listener that connects late checks
// `isEnded` first. Dropping the last reference leaves the broadcast.
class FrameListener : public QObject {
  Q_OBJECT
 public:
  bool isEnded() const { return _ended; }

 signals:
  void frame(const QByteArray& jpeg);
  void finished();

 private:
  friend class FrameBroadcast;
  FrameListener() = default;
  void _deliver(const QByteArray& jpeg) {
    if (!_ended) emit frame(jpeg);
  }
  void _finish() {
    if (_ended) return;
    _ended = true;
    emit finished();
  }
  bool _ended = false;
};

// A broadcast of frames (camera pictures) to any number of listeners, which tells its
// owner when the first listener arrives and when the last one has left, so a source
// can run only while somebody watches. Frames go only to the listeners present when
// they are added; nothing is buffered.
class FrameBroadcast : public QObject {
  Q_OBJECT
 public:
  // `onListen` runs when the listener count goes from 0 to 1, `onCancel` when it
  // goes back to 0. Both run synchronously and must not throw.
  FrameBroadcast(std::function<void()> onListen, std::function<void()> onCancel,
                 QObject* parent = nullptr);
  ~FrameBroadcast() override;

  // A new listener. After `close` it is returned already ended.
  std::shared_ptr<FrameListener> listen();

  void add(const QByteArray& frame);
  // Ends every listener (`finished`); later frames are dropped.
  void close();

  bool isClosed() const { return _closed; }
  bool hasListener() const { return !_listeners.isEmpty(); }
  int listenerCount() const { return static_cast<int>(_listeners.size()); }

 private:
  void _leave(FrameListener* listener);

  std::function<void()> _onListen;
  std::function<void()> _onCancel;
  QList<QPointer<FrameListener>> _listeners;
  bool _closed = false;
};
