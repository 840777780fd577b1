#pragma once

#include <QMap>
#include <QStringList>

#include "halcy/lan_feed_registry.h"
#include "support/fake_adapter.h"
#include "support/fake_cloud_client.h"

// The LAN camera server as far as sessions use it.
class FakeLanServer : public LanFeedRegistry {
 public:
  struct Feed {
    SnapshotFetcher snapshot;
    QStringList aliases;
    LiveStreamOpener live;
  };
  QMap<QString, Feed> feeds;
  QStringList calls;

  void registerFeed(const QString& serial, SnapshotFetcher snapshot, const QStringList& aliases,
                    LiveStreamOpener live) override {
    calls << QStringLiteral("register %1 [%2]").arg(serial, aliases.join(QStringLiteral(", ")));
    feeds.insert(serial, {std::move(snapshot), aliases, std::move(live)});
  }
  void unregisterFeed(const std::optional<QString>& serial) override {
    calls << QStringLiteral("unregister %1").arg(serial.value_or(QStringLiteral("null")));
    if (serial) feeds.remove(*serial);
  }
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString> serial, QString) override {
    if (!serial || !feeds.contains(*serial)) co_return std::nullopt;
    co_return QStringLiteral("http://127.0.0.1:18765/mjpeg/") + *serial;
  }
};
