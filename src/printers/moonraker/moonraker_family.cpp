#include "printers/moonraker/moonraker_family.h"

#include "core/errors.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/moonraker/moonraker_discovery.h"
#include "printers/printer_family.h"

using namespace family_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;
using Network = std::shared_ptr<MoonrakerNetwork>;

// Holds the network in its own frame: the shared sweep may outlive the search that
// started it, and the manager too.
QCoro::Task<QList<MoonrakerSighting>> sweepMoonraker(Network network, QSet<QString> skip) {
  try {
    const DiscoverySweepProgress noProgress;
    co_return co_await network->scanMoonrakerSubnets(skip, nullptr, noProgress);
  } catch (...) {
    co_return QList<MoonrakerSighting>{};
  }
}

}  // namespace

// --- The network ------------------------------------------------------------------------------

QCoro::Task<QList<MoonrakerSighting>> LanMoonrakerNetwork::scanMoonrakerSubnets(QSet<QString> skip,
                                                                                DiscoveryCancellationPtr cancellation,
                                                                                DiscoverySweepProgress onProgress) {
  LanGuard::check();
  MoonrakerDiscovery finder(_timings.scanner);
  const QList<MoonrakerHost> hosts = co_await finder.scanLocalSubnets(skip, cancellation, onProgress);
  QList<MoonrakerSighting> sightings;
  for (const MoonrakerHost& host : hosts) sightings << MoonrakerSighting{host.ip, host.result.identity};
  co_return sightings;
}

QCoro::Task<std::optional<DiscoveredDevice>> LanMoonrakerNetwork::moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                                      std::optional<QString> apiKey) {
  LanGuard::check();
  MoonrakerDiscovery finder(_timings.scanner);
  co_return co_await finder.discoverAt(ip, brand, apiKey);
}

DiscoveredDevice LanMoonrakerNetwork::moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const {
  return MoonrakerDiscovery::toDevice(MoonrakerHost{host.ip, MoonrakerProbeResult{host.identity, false}}, brand);
}

QCoro::Task<MoonrakerConnectionResult> LanMoonrakerNetwork::moonrakerIdentify(QString apiKey, QString ip) {
  co_return co_await MoonrakerConnectionTest::identify(apiKey, ip, _timings.connectionTest);
}

// --- The family -------------------------------------------------------------------------------

QCoro::Task<DeviceList> MoonrakerFamily::discover(DiscoveryStage stage, FamilyContextPtr context) {
  const Network network = _network;
  const PrinterType brand = *stage.brand;
  stage.progress(QStringLiteral("Searching for Klipper printers\u2026"), 0.5);
  DiscoverySweepProgress onProgress = [progress = stage.progress](int done, int total) {
    if (total <= 0) return;
    progress(QStringLiteral("Searching for Klipper printers (%1/%2)\u2026").arg(done).arg(total),
             0.5 + 0.45 * done / total);
  };
  QList<MoonrakerSighting> hosts;
  try {
    hosts = co_await network->scanMoonrakerSubnets(stage.knownAddresses, stage.token, std::move(onProgress));
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    context->ensureAlive();
    appLog().error(QStringLiteral("Moonraker discovery failed: ") + describeException(std::current_exception()));
    co_return DeviceList{};
  }
  DeviceList devices;
  for (const MoonrakerSighting& host : hosts) devices << network->moonrakerDevice(host, brand);
  co_return devices;
}

QCoro::Task<AddressProbe> MoonrakerFamily::probeAddress(AddressProbe probe, AddressProbe::Round round,
                                                        FamilyContextPtr context) {
  (void)context;
  // Asked only when nothing else answered at the address.
  if (round != AddressProbe::Round::fallback || !probe.found.isEmpty() || !probe.brand) co_return probe;
  const Network network = _network;
  if (std::optional<DiscoveredDevice> device = co_await network->moonrakerDiscoverAt(probe.ip, *probe.brand, std::nullopt)) {
    probe.found << *device;
  }
  co_return probe;
}

QCoro::Task<PrinterConfig> MoonrakerFamily::prepareAdd(AddPrinterRequest request, FamilyContextPtr context) {
  const Network network = _network;
  const DiscoveredDevice& device = request.device;
  const std::optional<QString> model = trimmedText(request.model);
  if (!model) throw StateError(QStringLiteral("Pick the printer model first."));
  const MoonrakerConnectionResult result = co_await network->moonrakerIdentify(request.accessCredential, device.ip);
  context->ensureAlive();
  if (result.failure) throw StateError(*result.failure);
  if (!result.identity) {
    throw StateError(QStringLiteral("The printer at %1 answered but did not report a board serial or network "
                                    "address, so it cannot be registered.")
                         .arg(device.ip));
  }
  const QString serial = result.identity->serial;
  for (const PrinterConfigPtr& printer : context->printers()) {
    if (printer->type == device.brand && printer->lanSerial == serial) {
      throw StateError(QStringLiteral("This printer is already added (%1).").arg(printerLabel(*printer)));
    }
  }
  co_return newPrinterSettings(request, serial, model);
}

QCoro::Task<std::optional<QString>> MoonrakerFamily::checkAccessCode(PrinterConfigPtr printer, QString code,
                                                                     FamilyContextPtr context) {
  (void)context;
  const Network network = _network;
  const MoonrakerConnectionResult result = co_await network->moonrakerIdentify(code, printer->ipAddress);
  if (result.failure) co_return result.failure;
  if (result.identity && result.identity->serial == printer->lanSerial) co_return std::nullopt;
  co_return QStringLiteral("The printer at %1 is a different printer.").arg(printer->ipAddress);
}

QCoro::Task<std::optional<DiscoveredDevice>> MoonrakerFamily::identifyAt(PrinterConfigPtr printer, QString ip,
                                                                         bool typedAddress, FamilyContextPtr context) {
  (void)typedAddress;
  (void)context;
  const Network network = _network;
  co_return co_await network->moonrakerDiscoverAt(ip, printer->type, printer->accessCredential);
}

QCoro::Task<std::optional<QString>> MoonrakerFamily::findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) {
  // A Klipper printer is asked at its stored address; sweeps find it elsewhere.
  const std::optional<DiscoveredDevice> device = co_await identifyAt(printer, printer->ipAddress, false, context);
  context->ensureAlive();
  if (!device) co_return std::nullopt;
  co_return addressForLanSerial(DeviceList{*device}, printer->type, printer->lanSerial);
}

QCoro::Task<std::optional<QString>> MoonrakerFamily::sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const QSet<QString> skip = context->lanConnectedAddresses();
  if (!_sweep.valid() || _sweep.isFinished()) _sweep = SharedTask<QList<MoonrakerSighting>>(sweepMoonraker(network, skip));
  const SharedTask<QList<MoonrakerSighting>> run = _sweep;
  const QList<MoonrakerSighting> hosts = co_await run.wait();
  context->ensureAlive();
  DeviceList devices;
  for (const MoonrakerSighting& host : hosts) devices << network->moonrakerDevice(host, printer->type);
  const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial);
  appLog().debug(QStringLiteral("Moonraker sweep: %1 %2")
                     .arg(printer->cloudOrLanSerial(),
                          ip ? QStringLiteral("at ") + *ip
                             : QStringLiteral("not found among %1 host(s)").arg(hosts.size())));
  co_return ip;
}

QCoro::Task<std::optional<QString>> MoonrakerFamily::searchAfterRun(PrinterConfigPtr printer, FamilyContextPtr context) {
  // A run for every family does not look for Klipper printers: the stored address,
  // then a sweep.
  std::optional<QString> ip = co_await findBySerial(printer, context);
  context->ensureAlive();
  if (!ip) {
    ip = co_await sweepFor(printer, context);
    context->ensureAlive();
  }
  co_return ip;
}
