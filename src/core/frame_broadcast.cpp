#include "core/frame_broadcast.h"

FrameBroadcast::FrameBroadcast(std::function<void()> onListen, std::function<void()> onCancel,
                               QObject* parent)
    : QObject(parent), _onListen(std::move(onListen)), _onCancel(std::move(onCancel)) {}

FrameBroadcast::~FrameBroadcast() {
  // Listeners may outlive us; they must not call back into a freed broadcast.
  _onListen = nullptr;
  _onCancel = nullptr;
  close();
}

std::shared_ptr<FrameListener> FrameBroadcast::listen() {
  QPointer<FrameBroadcast> self(this);
  // A listener may be dropped from inside one of its own signals, so it is freed
  // from the event loop, never in the middle of an emit.
  std::shared_ptr<FrameListener> listener(new FrameListener, [self](FrameListener* l) {
    if (self) self->_leave(l);
    l->_ended = true;
    l->deleteLater();
  });
  if (_closed) {
    listener->_ended = true;
    return listener;
  }
  _listeners.append(listener.get());
  if (_listeners.size() == 1 && _onListen) _onListen();
  return listener;
}

void FrameBroadcast::add(const QByteArray& frame) {
  if (_closed) return;
  const auto current = _listeners;  // a listener may leave while we deliver
  for (const auto& listener : current) {
    if (listener && _listeners.contains(listener)) listener->_deliver(frame);
  }
}

void FrameBroadcast::close() {
  if (_closed) return;
  _closed = true;
  const auto current = _listeners;
  _listeners.clear();
  for (const auto& listener : current) {
    if (listener) listener->_finish();
  }
}

void FrameBroadcast::_leave(FrameListener* listener) {
  const qsizetype removed = _listeners.removeIf([listener](const QPointer<FrameListener>& p) {
    return p.isNull() || p.data() == listener;
  });
  if (removed > 0 && _listeners.isEmpty() && !_closed && _onCancel) _onCancel();
}
