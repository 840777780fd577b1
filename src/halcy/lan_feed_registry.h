#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "printers/jpeg_frame_stream.h"

// The part of the LAN camera server that sessions use: registering a printer's
// camera feed under its serial (with aliases) and asking for the stream address.
class LanFeedRegistry {
 public:
  // One JPEG picture, or none.
  using SnapshotFetcher = std::function<QCoro::Task<std::optional<QByteArray>>()>;
  // A stream of live JPEG frames (an ended one when there is none).
  using LiveStreamOpener = std::function<std::shared_ptr<JpegFrameStream>()>;

  virtual ~LanFeedRegistry() = default;

  // Replaces any feed registered under the serial or one of the aliases.
  virtual void registerFeed(const QString& serial, SnapshotFetcher snapshot, const QStringList& aliases,
                            LiveStreamOpener live) = 0;
  virtual void unregisterFeed(const std::optional<QString>& serial) = 0;
  // "http://<bridge address>:<port>/mjpeg/<serial>" for a registered serial, or none.
  virtual QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString> serial,
                                                            QString printerIp) = 0;
};
