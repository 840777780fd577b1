// The Engine.IO / socket.io decoder: the frames a server sends, one per line, to a
// link that has just opened its WebSocket. Event handlers answer, drop themselves and
// end the link from inside a dispatch, as the bridge's handlers may.
#include "halcy/socket_io_client.h"
#include "support/fuzz_support.h"

struct SocketIoClientFeed {
  static void feed(SocketIoClient& client, const QList<QByteArray>& frames) {
    client._state = SocketIoClient::State::opening;
    for (const QByteArray& frame : frames) {
      client._onTextFrame(QString::fromUtf8(frame));
      if (client._state == SocketIoClient::State::closed) return;
    }
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  SocketIoClient client(QUrl(QStringLiteral("http://127.0.0.1:9")));
  int ends = 0;
  QObject::connect(&client, &SocketIoClient::disconnected, [&ends] { ++ends; });
  QObject::connect(&client, &SocketIoClient::connectError, [&ends] { ++ends; });
  client.on(QStringLiteral("status"), [&client](const Json& payload) {
    if (!payload.is_object()) __builtin_trap();
    client.emitEvent(QStringLiteral("statusAck"), payload);
  });
  client.once(QStringLiteral("status"), [&client](const Json&) { client.off(QStringLiteral("status")); });
  client.on(QStringLiteral("close"), [&client](const Json&) { client.close(); });
  client.on(QStringLiteral("jogPrinter"), [&client](const Json&) { client.offAll(); });
  SocketIoClientFeed::feed(client, fuzz::bytes(data, size).split('\n'));
  // A link ends at most once.
  if (ends > 1) __builtin_trap();
  fuzz::drain();
  return 0;
}
