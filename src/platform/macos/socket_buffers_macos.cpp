#include "platform/socket_buffers.h"

// Qt's private headers are not part of the macOS build: sockets keep Qt's blocks.
namespace SocketBuffers {

void releaseWhenIdle(QObject*) {}

}  // namespace SocketBuffers
