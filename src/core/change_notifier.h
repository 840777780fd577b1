#pragma once

#include <QObject>
#include <functional>
#include <map>

// An object whose listeners are called synchronously when it changes. Views and
// other owners subscribe either with a callback or through the `changed` signal.
class ChangeNotifier : public QObject {
  Q_OBJECT
 public:
  using ListenerId = int;

  explicit ChangeNotifier(QObject* parent = nullptr) : QObject(parent) {}

  ListenerId addListener(std::function<void()> listener) {
    const ListenerId id = ++_nextId;
    _listeners.emplace(id, std::move(listener));
    return id;
  }
  void removeListener(ListenerId id) { _listeners.erase(id); }
  bool hasListeners() const { return !_listeners.empty(); }

  void notifyListeners() {
    // A listener may remove itself (or others) while being called.
    const auto snapshot = _listeners;
    for (const auto& [id, listener] : snapshot) {
      if (_listeners.count(id)) listener();
    }
    emit changed();
  }

 signals:
  void changed();

 private:
  std::map<ListenerId, std::function<void()>> _listeners;
  ListenerId _nextId = 0;
};
