// SDCP text frames from a Centauri Carbon, one per line, taken by the client as its
// socket hands them over; after each, the snapshot is mapped as the adapter maps it.
#include "core/clock.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "support/fuzz_support.h"

struct SdcpClientFeed {
  static void frame(ElegooSdcpClient& client, const QString& text) { client._onText(text); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static ManualClock clock;
  std::optional<ElegooPrinterSnapshot> last;
  ElegooSdcpCallbacks callbacks;
  callbacks.label = [] { return QStringLiteral("FZ"); };
  callbacks.onSnapshot = [&last](const ElegooPrinterSnapshot& s) { last = s; };
  {
    ElegooSdcpClient client(QStringLiteral("127.0.0.1"), 3030, callbacks, {}, clock);
    const ElegooStatusMapper mapper(clock);
    for (const QByteArray& line : fuzz::bytes(data, size).split('\n')) {
      SdcpClientFeed::frame(client, QString::fromUtf8(line));
      if (!last) continue;
      for (const auto& snapshot : {*last, client.effectiveSnapshot().value_or(*last)}) {
        fuzz::require(fuzz::isCloudStatusCode(ElegooStatusMapper::statusCode(snapshot)));
        (void)mapper.toRuntime(snapshot, GcodeInfo(), true, clock.nowDateTime());
        fuzz::requireCloudFigures(mapper.figures(snapshot, QStringLiteral("7"), GcodeInfo()),
                                  mapper.figures(snapshot, std::nullopt, GcodeInfo()), size);
      }
    }
  }
  fuzz::drain();
  return 0;
}
