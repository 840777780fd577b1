#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include "core/models.h"

// Devices by a text key (device key, serial or address), in the order their keys first
// appeared; storing under a present key replaces the value in its place.
class DiscoveredDeviceMap {
 public:
  void insert(const QString& key, const DiscoveredDevice& device) {
    if (auto it = _index.constFind(key); it != _index.cend()) {
      _values[*it] = device;
      return;
    }
    _index.insert(key, _values.size());
    _values.append(device);
  }
  std::optional<DiscoveredDevice> value(const QString& key) const {
    if (auto it = _index.constFind(key); it != _index.cend()) return _values[*it];
    return std::nullopt;
  }
  bool contains(const QString& key) const { return _index.contains(key); }
  qsizetype size() const { return _values.size(); }
  bool isEmpty() const { return _values.isEmpty(); }
  const QList<DiscoveredDevice>& values() const { return _values; }
  QList<DiscoveredDevice>::const_iterator begin() const { return _values.cbegin(); }
  QList<DiscoveredDevice>::const_iterator end() const { return _values.cend(); }

 private:
  QHash<QString, qsizetype> _index;
  QList<DiscoveredDevice> _values;
};
