#include "platform/socket_buffers.h"

#include <QAbstractSocket>
#include <QIODevice>
#include <private/qiodevice_p.h>

namespace {

// A block size of zero: each block is as large as its data and goes once read out
// (Qt's ring buffer keeps an emptied block only when it is no larger than this).
void trim(QIODevice* device) {
  auto* d = static_cast<QIODevicePrivate*>(QObjectPrivate::get(device));
  for (QRingBuffer& ring : d->readBuffers) ring.setChunkSize(0);
  for (QRingBuffer& ring : d->writeBuffers) ring.setChunkSize(0);
}

}  // namespace

namespace SocketBuffers {

void releaseWhenIdle(QObject* owner) {
  if (!owner) return;
  if (auto* device = qobject_cast<QIODevice*>(owner)) trim(device);
  // A TLS socket reads and writes through a TCP socket of its own; a WebSocket through
  // its TCP or TLS socket.
  for (QAbstractSocket* inner : owner->findChildren<QAbstractSocket*>()) trim(inner);
}

}  // namespace SocketBuffers
