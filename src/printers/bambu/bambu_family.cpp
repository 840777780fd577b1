#include "printers/bambu/bambu_family.h"

#include "core/errors.h"
#include "core/logger.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_sweep.h"
#include "printers/device_merge.h"
#include "printers/printer_family.h"

using namespace family_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;
using Network = std::shared_ptr<BambuNetwork>;

DiscoveredDevice portPlaceholder(const QString& ip) {
  return DiscoveredDevice{PrinterType::bambu, QStringLiteral("unknown-") + ip, QStringLiteral("Bambu printer"), ip,
                          std::nullopt, std::nullopt};
}

QSet<QString> addressesOf(const DiscoveredDeviceMap& devices) {
  QSet<QString> ips;
  for (const DiscoveredDevice& device : devices) ips.insert(device.ip);
  return ips;
}

QString nullable(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

// The shared runs below hold the network in their own frames: they may outlive the
// relocation that started them, and the manager too.

QCoro::Task<DeviceList> findBambu(Network network, std::chrono::milliseconds listen) {
  const SharedTask<DeviceList> ssdp(orNothing(network->bambuSsdpDiscover(listen, nullptr)));
  const SharedTask<DeviceList> mdns(orNothing(network->bambuMdnsDiscover(listen, nullptr)));
  // SSDP first, then mDNS, not merged: the serial look-up takes the first match.
  DeviceList devices = co_await ssdp.wait();
  devices += co_await mdns.wait();
  co_return devices;
}

QCoro::Task<DeviceList> sweepSubnet(Network network, QString subnet, QSet<QString> skip, int batch) {
  const DiscoverySweepProgress noProgress;
  co_return co_await orNothing(network->scanBambuSubnet(subnet, skip, nullptr, noProgress, batch));
}

// The device merged with what `finder` saw at its address.
QCoro::Task<DiscoveredDevice> sweepForIp(QString ip, DiscoveredDevice device, QCoro::Task<DeviceList> finder,
                                         QString label) {
  const DeviceList seen = co_await std::move(finder);
  QStringList listed;
  for (const DiscoveredDevice& d : seen) listed << d.ip + u'=' + d.serial;
  appLog().debug(QStringLiteral("%1 sweep for %2 saw %3 Bambu(s): %4")
                     .arg(label, ip)
                     .arg(seen.size())
                     .arg(listed.join(QStringLiteral(", "))));
  for (const DiscoveredDevice& d : seen) {
    if (d.ip == ip) co_return mergeDiscoveredDevices(device, d);
  }
  co_return device;
}

}  // namespace

// --- The network ------------------------------------------------------------------------------

QCoro::Task<DeviceList> LanBambuNetwork::bambuSsdpDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
  LanGuard::check();
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanBambuNetwork::bambuSsdpDiscoverAt(QString ip, ms listen) {
  LanGuard::check();
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discoverAt(ip, listen);
}

QCoro::Task<DeviceList> LanBambuNetwork::bambuMdnsDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
  LanGuard::check();
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanBambuNetwork::bambuMdnsLookupAtIp(QString ip) {
  LanGuard::check();
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.lookupAtIp(ip);
}

QCoro::Task<DeviceList> LanBambuNetwork::scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                         DiscoveryCancellationPtr cancellation,
                                                         DiscoverySweepProgress onProgress, int portBatchSize) {
  LanGuard::check();
  BambuSweep sweep(_timings.scanner);
  co_return co_await sweep.scanSubnet(subnet, skip, cancellation, onProgress, portBatchSize);
}

QCoro::Task<DeviceList> LanBambuNetwork::probeBambuHost(QString ip) {
  LanGuard::check();
  BambuSweep sweep(_timings.scanner);
  co_return co_await sweep.probeHost(ip);
}

QCoro::Task<bool> LanBambuNetwork::hasBambuControlPort(QString ip) {
  LanGuard::check();
  BambuSweep sweep(_timings.scanner);
  co_return co_await sweep.hasControlPort(ip);
}

QCoro::Task<std::optional<QString>> LanBambuNetwork::bambuConnectionTest(QString accessCode, QString ip,
                                                                         QString serial, bool checkDeveloperMode) {
  co_return co_await BambuConnectionTest::verifyFailureReason(accessCode, ip, serial, checkDeveloperMode,
                                                              _timings.connectionTest);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanBambuNetwork::bambuProbe(QString ip, QString accessCode) {
  co_return co_await BambuMqttProbe::probe(ip, accessCode, _timings.probe);
}

// --- The family -------------------------------------------------------------------------------

QCoro::Task<DeviceList> BambuFamily::discover(DiscoveryStage stage, FamilyContextPtr context) {
  const Network network = _network;
  const FamilyTimings timings = context->timings();
  const DiscoveryCancellationPtr token = stage.token;
  DiscoveredDeviceMap found;

  const SharedTask<DeviceList> mdns(orNothing(network->bambuMdnsDiscover(timings.bambuListen, token)));
  const SharedTask<DeviceList> ssdp(orNothing(network->bambuSsdpDiscover(timings.bambuListen, token)));
  const DeviceList fromMdns = co_await mdns.wait();
  const DeviceList fromSsdp = co_await ssdp.wait();
  context->ensureAlive();
  token->throwIfCancelled();
  for (const DiscoveredDevice& device : fromMdns) putDiscovered(found, device);
  for (const DiscoveredDevice& device : fromSsdp) putDiscovered(found, device);

  stage.progress(QStringLiteral("Scanning local subnet\u2026"), 0.2);
  co_await sleepFor(timings.subnetStagePause);
  context->ensureAlive();
  const QStringList subnets = context->localSubnets();
  QSet<QString> known = stage.knownAddresses + addressesOf(found);
  const int n = static_cast<int>(subnets.size());
  for (int i = 0; i < n; ++i) {
    token->throwIfCancelled();
    const QString subnet = subnets[i];
    appLog().info(QStringLiteral("Scanning subnet %1 for Bambu printers").arg(subnet));
    DiscoverySweepProgress onProgress = [progress = stage.progress, subnet, i, n](int done, int total) {
      if (total <= 0) return;
      const double share = 0.65 / n;
      progress(QStringLiteral("Scanning %1 (%2/%3)\u2026").arg(subnet).arg(done).arg(total),
               0.2 + share * i + share * done / total);
    };
    QList<DiscoveredDevice> swept;
    try {
      swept = co_await network->scanBambuSubnet(subnet, known, token, std::move(onProgress), timings.discoveryPortBatch);
    } catch (const DiscoveryCancelledException&) {
      throw;
    } catch (...) {
      context->ensureAlive();
      appLog().error(
          QStringLiteral("Subnet scan failed for %1: %2").arg(subnet, describeException(std::current_exception())));
      continue;
    }
    context->ensureAlive();
    for (const DiscoveredDevice& device : swept) putDiscovered(found, device);
    known += addressesOf(found);
  }
  co_return found.values();
}

QCoro::Task<AddressProbe> BambuFamily::probeAddress(AddressProbe probe, AddressProbe::Round round,
                                                    FamilyContextPtr context) {
  const Network network = _network;
  const QString a = probe.ip;
  if (round == AddressProbe::Round::direct) {
    probe.found += co_await network->probeBambuHost(a);
    co_return probe;
  }
  const bool hasBambu = std::any_of(probe.found.begin(), probe.found.end(),
                                    [](const DiscoveredDevice& d) { return d.brand == PrinterType::bambu; });
  if (hasBambu) co_return probe;
  const SharedTask<std::optional<DiscoveredDevice>> ssdp(
      orNone(network->bambuSsdpDiscoverAt(a, context->timings().probeBambuSsdp)));
  const SharedTask<std::optional<DiscoveredDevice>> mdns(orNone(network->bambuMdnsLookupAtIp(a)));
  const SharedTask<bool> port(network->hasBambuControlPort(a));
  const std::optional<DiscoveredDevice> bySsdp = co_await ssdp.wait();
  const std::optional<DiscoveredDevice> byMdns = co_await mdns.wait();
  const bool portOpen = co_await port.wait();
  if (bySsdp) {
    probe.found << *bySsdp;
  } else if (byMdns) {
    probe.found << *byMdns;
  } else if (portOpen) {
    probe.found << portPlaceholder(a);
  }
  co_return probe;
}

QCoro::Task<DiscoveredDevice> BambuFamily::enrich(DiscoveredDevice d, QString secret, QString prusaUsername,
                                                  FamilyContextPtr context) {
  (void)prusaUsername;
  const Network network = _network;
  const FamilyTimings timings = context->timings();
  const QString code = secret.trimmed();
  if (!code.isEmpty()) {
    const std::optional<DiscoveredDevice> probed = co_await network->bambuProbe(d.ip, code);
    context->ensureAlive();
    if (probed) d = mergeDiscoveredDevices(d, *probed);
  }
  const QString ip = d.ip;
  if (!hasKnownSerial(d)) {
    const QString label = QStringLiteral("multicast SSDP");
    QCoro::Task<DeviceList> finder = orNothing(network->bambuSsdpDiscover(timings.enrichSsdpListen, nullptr));
    const DiscoveredDevice merged = co_await sweepForIp(ip, d, std::move(finder), label);
    context->ensureAlive();
    d = merged;
  }
  if (!hasKnownSerial(d)) {
    const QString label = QStringLiteral("mDNS");
    QCoro::Task<DeviceList> finder = orNothing(network->bambuMdnsDiscover(timings.enrichMdnsListen, nullptr));
    const DiscoveredDevice merged = co_await sweepForIp(ip, d, std::move(finder), label);
    context->ensureAlive();
    d = merged;
  }
  appLog().debug(QStringLiteral("Bambu enrich for %1 \u2192 serial=%2 (known=%3) model=%4")
                     .arg(d.ip, d.serial, hasKnownSerial(d) ? QStringLiteral("true") : QStringLiteral("false"),
                          nullable(d.model)));
  co_return d;
}

QCoro::Task<PrinterConfig> BambuFamily::prepareAdd(AddPrinterRequest request, FamilyContextPtr context) {
  const Network network = _network;
  const DiscoveredDevice& device = request.device;
  const QString typed = request.serial.trimmed();
  const QString serial = typed.isEmpty() ? device.serial : typed;
  if (serial.isEmpty() || serial.startsWith(QLatin1String("unknown-"))) {
    throw StateError(QStringLiteral("Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer."));
  }
  if (!BambuMqttProbe::looksLikeBambuLanSerial(serial)) {
    throw StateError(QStringLiteral("\u201c%1\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN \u2192 LAN on "
                                    "the printer \u2014 not the Halcy Cloud id (BMBU\u2026).")
                         .arg(serial));
  }
  const std::optional<QString> reason =
      co_await network->bambuConnectionTest(request.accessCredential, device.ip, serial, true);
  context->ensureAlive();
  if (reason) {
    throw StateError(codeOfAnotherPrinter(context->printers(), request.accessCredential, serial).value_or(*reason));
  }
  std::optional<QString> model = trimmedText(request.model);
  if (!model && trimmedText(device.model)) model = BambuHalcyMake::toHalcyName(*device.model);
  co_return newPrinterSettings(request, serial, model);
}

QCoro::Task<std::optional<QString>> BambuFamily::checkAccessCode(PrinterConfigPtr printer, QString code,
                                                                 FamilyContextPtr context) {
  const Network network = _network;
  const std::optional<QString> reason =
      co_await network->bambuConnectionTest(code, printer->ipAddress, printer->lanSerial, false);
  context->ensureAlive();
  if (!reason) co_return std::nullopt;
  co_return codeOfAnotherPrinter(context->printers(), code, printer->lanSerial).value_or(*reason);
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuFamily::identifyAt(PrinterConfigPtr printer, QString ip,
                                                                     bool typedAddress, FamilyContextPtr context) {
  (void)printer;
  (void)typedAddress;
  const Network network = _network;
  std::optional<DiscoveredDevice> device =
      co_await network->bambuSsdpDiscoverAt(ip, context->timings().identifyBambuSsdp);
  if (device) co_return device;
  if (co_await network->hasBambuControlPort(ip)) co_return portPlaceholder(ip);
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> BambuFamily::findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const std::chrono::milliseconds listen = context->timings().relocationBambuListen;
  // Set up outside the co_await expression: GCC 12 destroys a lambda or braced
  // temporary inside one twice.
  const SharedTask<DeviceList> run =
      context->sharedSearch(QStringLiteral("bambu"), [network, listen] { return findBambu(network, listen); });
  const DeviceList devices = co_await run.wait();
  context->ensureAlive();
  co_return addressOfSerial(devices, *printer);
}

QCoro::Task<std::optional<QString>> BambuFamily::sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const int batch = context->timings().relocationPortBatch;
  const QSet<QString> skip = context->lanConnectedAddresses();
  const QStringList subnets = context->localSubnets();
  for (const QString& subnet : subnets) {
    const SharedTask<DeviceList> run = context->sharedSearch(
        QStringLiteral("bambu-sweep ") + subnet,
        [network, subnet, skip, batch] { return sweepSubnet(network, subnet, skip, batch); });
    const DeviceList devices = co_await run.wait();
    context->ensureAlive();
    if (const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial)) {
      appLog().info(QStringLiteral("Subnet sweep found %1 at %2").arg(printer->cloudOrLanSerial(), *ip));
      co_return ip;
    }
  }
  appLog().debug(QStringLiteral("Subnet sweep: %1 not found").arg(printer->cloudOrLanSerial()));
  co_return std::nullopt;
}

std::optional<QString> BambuFamily::codeOfAnotherPrinter(const QList<PrinterConfigPtr>& printers, const QString& code,
                                                         const QString& serial) {
  const QString wanted = code.trimmed();
  // An empty code names no printer's code.
  if (wanted.isEmpty()) return std::nullopt;
  for (const PrinterConfigPtr& printer : printers) {
    if (printer->type != PrinterType::bambu || printer->lanSerial == serial) continue;
    if (printer->accessCredential.trimmed() != wanted) continue;
    QString which = printer->cloudSerial.value_or(QString());
    if (which.isEmpty()) which = printer->name.value_or(QString());
    if (which.isEmpty()) which = printer->lanSerial;
    return QStringLiteral("That is the access code already saved for the printer at %1 (%2). Each Bambu printer has "
                          "its own code \u2014 read it on the printer at the IP you are adding (Settings \u2192 "
                          "Network / WLAN).")
        .arg(printer->ipAddress, which);
  }
  return std::nullopt;
}

// --- The wizard -------------------------------------------------------------------------------

QList<BrandGuide> BambuFamily::guides() {
  BrandGuide g;
  g.brand = PrinterType::bambu;
  g.order = 0;
  g.name = QStringLiteral("Bambu Lab");
  g.models = QStringLiteral("H2, X2, X1, P1, A1, \u2026");
  g.color = 0xFF00AE42;
  g.dialogTitle = QStringLiteral("Add Bambu Lab Printer");
  g.setupTitle = QStringLiteral("How to setup a Bambu printer for Bridge Use");
  g.setupSubtitle = QStringLiteral("Bambu Lab (H2, X2, X1, P1, A1, etc.)");
  g.setupLines = {QStringLiteral("1. On the printer: Settings \u2192 WLAN \u2192 enable LAN Mode"),
                  QStringLiteral("2. Settings \u2192 enable Developer Mode (required for LAN API, and to send a print)"),
                  QStringLiteral("3. Note the 8-digit LAN access code on the LAN screen"),
                  QStringLiteral("4. Note the serial number on the same screen"),
                  QStringLiteral("5. Scan Network or Check IP to find it")};
  g.scanHint = QStringLiteral("Bambu: Settings \u2192 WLAN \u2192 enable LAN Mode + Developer Mode");
  g.credentialStep = BrandGuide::CredentialStep::afterFind;
  g.credentialForm = BrandGuide::CredentialForm::accessCodeAndSerial;
  g.credentialLabel = QStringLiteral("Bambu LAN Access Code");
  g.credentialHelper = QStringLiteral("On the printer: Settings \u2192 WLAN \u2192 LAN \u2192 8-digit access code.");
  g.modelChoice = BrandGuide::ModelChoice::requiredFromList;
  g.validSerial = [](const QString& serial) { return BambuMqttProbe::looksLikeBambuLanSerial(serial); };
  g.modelOptions = [] { return BambuHalcyMake::makeNames(); };
  g.makeOf = [](const DiscoveredDevice& device) -> std::optional<QString> {
    const QString model = device.model.value_or(QString()).trimmed();
    return model.isEmpty() ? std::nullopt : std::optional<QString>(BambuHalcyMake::toHalcyName(model));
  };
  g.notFoundAt = [](const QString& address) {
    return QStringLiteral("No printer found at ") + address +
           QStringLiteral("\n\nConfirm the printer is on this network and has LAN Mode + Developer Mode "
                          "enabled (Settings \u2192 WLAN).");
  };
  g.foundAt = [](const DiscoveredDevice& device) {
    return QStringLiteral("Found a Bambu at ") + device.ip + QStringLiteral(".");
  };
  return {g};
}
