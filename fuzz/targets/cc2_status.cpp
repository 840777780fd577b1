// Centauri Carbon 2 publishes, one per line, taken as the client takes them from its
// MQTT session (strict UTF-8, then JSON): status pushes, and replies when a line starts
// with "reply ". After each the effective snapshot is mapped as the adapter maps it.
#include <QStringDecoder>

#include "core/clock.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static ManualClock clock;
  {
    ElegooCc2Client client(QStringLiteral("code"), QStringLiteral("127.0.0.1"), [] { return QStringLiteral("FZ"); },
                           QStringLiteral("SN1"), {}, {}, clock);
    const ElegooCc2StatusMapper mapper(clock);
    for (QByteArray line : fuzz::bytes(data, size).split('\n')) {
      QString topic = QStringLiteral("elegoo/SN1/api_status");
      if (line.startsWith("reply ")) {
        topic = QStringLiteral("elegoo/SN1/") + client.clientId() + QStringLiteral("/api_response");
        line.remove(0, 6);
      }
      QStringDecoder decoder(QStringDecoder::Utf8);
      const QString decoded = decoder(line);
      if (decoder.hasError()) continue;
      const std::optional<Json> message = json::tryParse(line, QStringLiteral("Elegoo CC2 FZ"));
      if (!message || !message->is_object()) continue;
      client.handleMessage(topic, *message);
      // What the client holds for the link's life stays within its bound.
      fuzz::require(json::valueCount(client.accumulated(), ElegooCc2Client::maxStatusValues) <=
                    ElegooCc2Client::maxStatusValues);
      const std::optional<ElegooCc2Snapshot> snapshot = client.effectiveSnapshot();
      if (!snapshot) continue;
      fuzz::require(fuzz::isCloudStatusCode(ElegooCc2StatusMapper::statusCode(*snapshot)));
      (void)mapper.toRuntime(*snapshot, false, GcodeInfo(), true);
      fuzz::requireCloudFigures(mapper.figures(*snapshot, QStringLiteral("7"), GcodeInfo()),
                                mapper.figures(*snapshot, std::nullopt, GcodeInfo()), size);
    }
  }
  fuzz::drain();
  return 0;
}
