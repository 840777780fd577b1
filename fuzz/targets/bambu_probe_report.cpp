// What the LAN probe reads from a printer's first messages: the serial from the topic
// or the report, and the model. The first line is the topic, the rest the payload.
#include "printers/bambu/bambu_mqtt_probe.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QByteArray input = fuzz::bytes(data, size);
  const qsizetype lineEnd = input.indexOf('\n');
  const QString topic = QString::fromUtf8(lineEnd < 0 ? input : input.left(lineEnd));
  const QByteArray payload = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
  const BambuMqttProbe::ReportFacts facts = BambuMqttProbe::readReport(topic, payload);
  // Only a serial of the LAN shape is ever taken.
  for (const auto& serial : {facts.topicSerial, facts.serial}) {
    if (serial && !BambuMqttProbe::looksLikeBambuLanSerial(*serial)) __builtin_trap();
  }
  if (facts.model && !facts.serial) __builtin_trap();
  return 0;
}
