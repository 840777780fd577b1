#pragma once

class QObject;

// Qt keeps a socket's read and write blocks (16 and 32 KiB) for the life of the socket
// once they were used, even while the link is idle; a TLS socket has two of each (its
// own and its TCP socket's). With a thousand printers, each with a printer link and a
// cloud link, that is over 100 MB holding nothing. After this call the device's blocks
// (and those of the sockets it owns) are sized to what passes through them and freed
// once they are empty again. The bytes read and written do not change.
namespace SocketBuffers {

// `owner` is a socket (or other device) or an object that owns sockets (a WebSocket).
// Call once it is open (for a socket: after connectToHost, which opens it and creates
// any inner socket); sockets it opens later are not covered.
void releaseWhenIdle(QObject* owner);

}  // namespace SocketBuffers
