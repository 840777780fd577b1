// The MQTT decoder: whatever a broker sends, from the answer to CONNECT on, split into
// packets and handled in a session that is logging in (and then up, when the broker
// accepts).
#include "printers/mqtt_client.h"
#include "support/fuzz_support.h"

struct MqttClientFeed {
  static void feed(MqttClient& client, const QByteArray& bytes) {
    client._state = MqttClient::State::connecting;
    // Fed in two pieces, as a socket may deliver them.
    const qsizetype half = bytes.size() / 2;
    client._buffer.append(bytes.left(half));
    client._takePackets();
    if (client._state == MqttClient::State::disconnected) return;
    client._buffer.append(bytes.mid(half));
    client._takePackets();
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  MqttClient::Options options;
  options.host = QStringLiteral("127.0.0.1");
  options.clientId = QStringLiteral("fuzz");
  MqttClient client(options);
  int received = 0;
  QObject::connect(&client, &MqttClient::messageReceived, [&received](const MqttMessage& message) {
    ++received;
    if (message.qos < 0 || message.qos > 1) __builtin_trap();
  });
  // A receiver that ends the session from inside its signal, as owners do.
  QObject::connect(&client, &MqttClient::subscribed, &client, [&client] { client.abort(); });
  MqttClientFeed::feed(client, fuzz::bytes(data, size));
  client.abort();
  fuzz::drain();
  return 0;
}
