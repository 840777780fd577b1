// Bambu MQTT reports, one per line, merged into the printer's state one after another
// and mapped to the cloud's status maps after each, as a live link does. Property: the
// figures stay within what a printer can have.
#include "core/clock.h"
#include "halcy/halcy_status_maps.h"
#include "printers/bambu_ams.h"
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
    (void)HalcyStatusMaps::status(QStringLiteral("HC1"), client.cloudStatusFigures(QStringLiteral("42")));
    (void)HalcyStatusMaps::statusUpdate(QStringLiteral("HC1"), client.cloudStatusFigures(std::nullopt));
    (void)client.liveRackNozzleId();
    if (!last) continue;
    // A start the bridge saw itself, a minute ago and far away.
    for (const auto start : {clock.now() - std::chrono::minutes(1), Clock::TimePoint{}}) {
      (void)mapper.toRuntime(*last, start, QStringLiteral("7"));
      const CloudStatusFigures figures = mapper.figures(*last, std::nullopt, start);
      // Whatever the report says, the cloud gets figures a printer can have, or none.
      for (const std::optional<double>& t : {figures.nozzle, figures.nozzleTarget, figures.bed, figures.bedTarget,
                                             figures.chamber, figures.chamberTarget}) {
        if (t && (*t < bounded::lowestCelsius || *t > bounded::highestCelsius)) __builtin_trap();
      }
      if (figures.percent && (*figures.percent < 0 || *figures.percent > bounded::highestPercent)) __builtin_trap();
      for (const std::optional<qint64>& s : {figures.printSeconds, figures.remainingSeconds}) {
        if (s && (*s < 0 || *s > bounded::longestSeconds)) __builtin_trap();
      }
      (void)HalcyStatusMaps::status(QStringLiteral("HC1"), figures);
      (void)HalcyStatusMaps::statusUpdate(QStringLiteral("HC1"), mapper.figures(*last, QStringLiteral("7"), start));
    }
    if (last->amsRoot) (void)HalcyStatusMaps::amsList(BambuAmsStatus::cloudAmsUnits(*last->amsRoot));
  }
  fuzz::drain();
  return 0;
}
