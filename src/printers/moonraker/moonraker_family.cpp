#include "printers/moonraker/moonraker_family.h"

#include "core/errors.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/moonraker/moonraker_discovery.h"
#include "printers/moonraker/qidi/qidi_halcy_make.h"
#include "printers/moonraker/snapmaker/snapmaker_halcy_make.h"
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

// --- The wizard -------------------------------------------------------------------------------

namespace {

// Upper case without blanks, "-" and "_": "qidi-plus4-3a1f" and "Plus 4" meet.
QString compactName(const QString& text) {
  QString key;
  for (QChar c : text.toUpper()) {
    if (!c.isSpace() && c != u'_' && c != u'-') key.append(c);
  }
  return key;
}

// The QIDI make a host name or model text names ("qidi-plus4-…"), or none when it
// names none: the make names' own mapping falls back to its first make, which only
// counts when the text names that one.
std::optional<QString> qidiMakeNamedBy(const QString& text) {
  if (text.trimmed().isEmpty()) return std::nullopt;
  const QString make = QidiHalcyMake::toHalcyName(text);
  const QString first = QidiHalcyMake::makeNames().first();
  if (make != first) return make;
  const QString firstKey = compactName(QString(first).remove(QStringLiteral("Qidi"), Qt::CaseInsensitive));
  return compactName(text).contains(firstKey) ? std::optional<QString>(make) : std::nullopt;
}

BrandGuide klipperGuide(PrinterType brand, const QString& name) {
  BrandGuide g;
  g.brand = brand;
  g.name = name;
  g.dialogTitle = QStringLiteral("Add %1 Printer").arg(name);
  g.credentialStep = BrandGuide::CredentialStep::never;
  g.klipperOnly = true;
  g.notFoundAt = [name](const QString& address) {
    return QStringLiteral("No ") + name + QStringLiteral(" printer answered at ") + address +
           QStringLiteral("\n\nConfirm the printer is on and on this network \u2014 the address is on its "
                          "screen under Settings \u2192 Network.");
  };
  return g;
}

}  // namespace

QList<BrandGuide> MoonrakerFamily::guides() {
  const QString sameNetwork = QStringLiteral("1. Put the printer on the same network as this computer");
  BrandGuide qidi = klipperGuide(PrinterType::qidi, QStringLiteral("QIDI"));
  qidi.order = 3;
  qidi.models = QStringLiteral("Q1 Pro, Q2, Plus 4, Max 4");
  qidi.color = 0xFFE2252B;
  qidi.setupTitle = QStringLiteral("How to setup a QIDI printer for Bridge Use");
  qidi.setupSubtitle = QStringLiteral("QIDI (Q1 Pro, Q2, Plus 4, Max 4, X-3 series)");
  qidi.setupLines = {sameNetwork, QStringLiteral("2. No setup on the printer is needed"),
                     QStringLiteral("3. Scan Network, or enter the IP from the printer screen (Settings \u2192 Network) "
                                    "and tap Check IP"),
                     QStringLiteral("4. Pick the model on the last step \u2014 the printer does not report it")};
  // One line for every Klipper printer, Elegoo's Neptune 4 included.
  qidi.scanHint = QStringLiteral("Elegoo Neptune 4 / QIDI / Snapmaker U1: just connect it to this network");
  qidi.klipperMakes = [] { return QidiHalcyMake::makeNames(); };
  qidi.klipperMakeNamedBy = [](const DiscoveredDevice& device) {
    std::optional<QString> make = qidiMakeNamedBy(device.name);
    if (!make) make = qidiMakeNamedBy(device.model.value_or(QString()));
    return make;
  };

  BrandGuide snapmaker = klipperGuide(PrinterType::snapmaker, QStringLiteral("Snapmaker"));
  snapmaker.order = 4;
  snapmaker.models = QStringLiteral("U1");
  snapmaker.color = 0xFFF5B800;
  snapmaker.setupTitle = QStringLiteral("How to setup a Snapmaker printer for Bridge Use");
  snapmaker.setupSubtitle = QStringLiteral("Snapmaker U1");
  snapmaker.setupLines = {sameNetwork,
                          QStringLiteral("2. No setup on the printer is needed \u2014 Bridge uses its local API, not "
                                         "the Snapmaker app connection"),
                          QStringLiteral("3. Scan Network, or enter the IP from the printer screen and tap Check IP"),
                          QStringLiteral("4. Guest or AP-isolated Wi-Fi blocks the scan \u2014 use Check IP there")};
  snapmaker.klipperMakes = [] { return SnapmakerHalcyMake::makeNames(); };
  return {qidi, snapmaker};
}
