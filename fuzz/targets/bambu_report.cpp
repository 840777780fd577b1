// Bambu MQTT reports, one per line, merged into the printer's state one after another
// and mapped to the cloud's status maps after each, as a live link does.
#include "core/clock.h"
#include "printers/bambu/bambu_ams.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static ManualClock clock;
  BambuMqttClient::Callbacks callbacks;
  std::optional<BambuPrinterSnapshot> last;
  callbacks.onSnapshot = [&last](const BambuPrinterSnapshot& s) { last = s; };
  BambuMqttClient client(QStringLiteral("127.0.0.1"), QStringLiteral("01P00A000000001"), QStringLiteral("12345678"),
                         QStringLiteral("P1S"), callbacks, {}, clock);
  const BambuStatusMapper mapper(clock);
  for (const QByteArray& line : fuzz::bytes(data, size).split('\n')) {
    client.handleReportPayload(line);
    (void)client.halcyStatus(QStringLiteral("HC1"), QStringLiteral("42"));
    (void)client.halcyStatusUpdate(QStringLiteral("HC1"), std::nullopt);
    (void)client.liveRackNozzleId();
    if (!last) continue;
    // A start the bridge saw itself, a minute ago and far away.
    for (const auto start : {clock.now() - std::chrono::minutes(1), Clock::TimePoint{}}) {
      (void)mapper.toRuntime(*last, start, QStringLiteral("7"));
      (void)mapper.toHalcyStatus(QStringLiteral("HC1"), *last, std::nullopt, start);
      (void)mapper.toStatusUpdate(QStringLiteral("HC1"), *last, QStringLiteral("7"), start);
    }
    if (last->amsRoot) (void)BambuAmsStatus::toHalcyAmsList(*last->amsRoot);
  }
  fuzz::drain();
  return 0;
}
