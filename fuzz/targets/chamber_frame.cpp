// Chamber-image frames (a 16-byte header with the little-endian payload size, then a
// JPEG) read one after another from a camera connection on loopback until the stream
// breaks or ends.
#include <QTcpServer>
#include <QTcpSocket>

#include "printers/bambu/bambu_chamber_stream.h"
#include "printers/bambu/bambu_camera_io.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static QTcpServer* server = [] {
    auto* s = new QTcpServer;
    if (!s->listen(QHostAddress::LocalHost, 0)) __builtin_trap();
    return s;
  }();
  const QByteArray stream = fuzz::bytes(data, size);
  SocketPtr socket = makeTcpSocket();
  socket->connectToHost(QHostAddress::LocalHost, server->serverPort());
  if (!server->waitForNewConnection(5000)) __builtin_trap();
  QTcpSocket* camera = server->nextPendingConnection();
  camera->write(stream);
  camera->disconnectFromHost();
  auto reader = std::make_shared<SocketReader>(socket);
  int frames = 0;
  try {
    while (true) {
      const QByteArray frame =
          fuzz::run(readBambuChamberFrame(*reader, std::chrono::seconds(5)));
      if (frame.size() < 2 || static_cast<quint8>(frame[0]) != 0xFF || static_cast<quint8>(frame[1]) != 0xD8)
        __builtin_trap();
      ++frames;
    }
  } catch (const ChamberProtocolError&) {
  } catch (const StateError&) {
    // The camera closed the stream.
  }
  reader->close();
  socket->abort();
  delete camera;
  fuzz::drain();
  return 0;
}
