// Replies to the discovery probes, from any host on the network: the input as an SSDP
// answer, as an answer to the Centauri Carbon's UDP probe and as one to the Carbon 2's.
// A found device is that host's (its address is the sender's) of the right brand, and
// its texts come from the reply.
#include "printers/bambu/bambu_ssdp.h"
#include "printers/elegoo/elegoo_cc2.h"
#include "printers/elegoo/elegoo_sdcp.h"
#include "support/fuzz_support.h"

namespace {

void requireDevice(const std::optional<DiscoveredDevice>& device, PrinterType brand, const QString& sender,
                   size_t size) {
  if (!device) return;
  fuzz::require(device->brand == brand && device->ip == sender && !device->serial.isEmpty());
  const qsizetype longest = static_cast<qsizetype>(size) + 64;
  fuzz::require(device->serial.size() <= longest && device->name.size() <= longest);
  if (device->model) fuzz::require(device->model->size() <= longest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QByteArray reply = fuzz::bytes(data, size);
  const QString sender = QStringLiteral("198.18.7.9");
  requireDevice(BambuSsdpDiscovery::parseResponse(QString::fromUtf8(reply), sender), PrinterType::bambu, sender, size);
  const auto sdcp = ElegooSdcpDiscovery::parseResponse(reply, sender);
  requireDevice(sdcp, PrinterType::elegoo, sender, size);
  if (sdcp) fuzz::require(sdcp->elegooProtocol == ElegooProtocol::cc1);
  const auto cc2 = ElegooCc2Discovery::parseResponse(reply, sender);
  requireDevice(cc2, PrinterType::elegoo, sender, size);
  if (cc2) fuzz::require(cc2->elegooProtocol == ElegooProtocol::cc2);
  return 0;
}
