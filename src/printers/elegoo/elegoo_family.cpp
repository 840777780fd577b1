#include "printers/elegoo/elegoo_family.h"

#include "core/errors.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_discovery.h"
#include "printers/discovered_device_display.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/printer_family.h"

using namespace family_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;
using Network = std::shared_ptr<ElegooNetwork>;

bool isCc2(const std::optional<ElegooProtocol>& protocol) { return protocol && *protocol == ElegooProtocol::cc2; }

// Holds the network in its own frame: a shared run may outlive the relocation that
// started it, and the manager too.
QCoro::Task<DeviceList> findElegoo(Network network, std::chrono::milliseconds listen) {
  co_return co_await orNothing(network->elegooDiscover(listen, nullptr));
}

}  // namespace

// --- The network ------------------------------------------------------------------------------

QCoro::Task<DeviceList> LanElegooNetwork::elegooDiscover(ms listen, DiscoveryCancellationPtr cancellation) {
  LanGuard::check();
  ElegooDiscovery finder;
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanElegooNetwork::elegooDiscoverAt(QString ip) {
  LanGuard::check();
  ElegooDiscovery finder;
  co_return co_await finder.discoverAt(ip);
}

QCoro::Task<std::optional<QString>> LanElegooNetwork::elegooConnectionTest(QString ip) {
  co_return co_await ElegooConnectionTest::verifyFailureReason(ip, _timings.cc1);
}

QCoro::Task<std::optional<QString>> LanElegooNetwork::elegooCc2ConnectionTest(QString accessCode, QString ip,
                                                                              QString serial) {
  co_return co_await ElegooCc2ConnectionTest::verifyFailureReason(accessCode, ip, serial, _timings.cc2);
}

// --- The family -------------------------------------------------------------------------------

QCoro::Task<DeviceList> ElegooFamily::discover(DiscoveryStage stage, FamilyContextPtr context) {
  const Network network = _network;
  stage.progress(QStringLiteral("Searching for Elegoo printers\u2026"), stage.stagesBefore > 0 ? 0.85 : 0.4);
  try {
    co_return co_await network->elegooDiscover(context->timings().elegooListen, stage.token);
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    context->ensureAlive();
    appLog().error(QStringLiteral("Elegoo discovery failed: ") + describeException(std::current_exception()));
  }
  co_return DeviceList{};
}

QCoro::Task<AddressProbe> ElegooFamily::probeAddress(AddressProbe probe, AddressProbe::Round round,
                                                     FamilyContextPtr context) {
  (void)context;
  // Asked only when nothing else answered at the address.
  if (round != AddressProbe::Round::fallback || !probe.found.isEmpty()) co_return probe;
  const Network network = _network;
  if (std::optional<DiscoveredDevice> device = co_await network->elegooDiscoverAt(probe.ip)) probe.found << *device;
  co_return probe;
}

QCoro::Task<PrinterConfig> ElegooFamily::prepareAdd(AddPrinterRequest request, FamilyContextPtr context) {
  const Network network = _network;
  const DiscoveredDevice& device = request.device;
  const QString typed = request.serial.trimmed();
  const QString serial = typed.isEmpty() ? device.serial : typed;
  if (serial.isEmpty() || serial.startsWith(QLatin1String("elegoo-"))) {
    throw StateError(QStringLiteral("Could not read the printer's MainboardID. Re-run discovery, or check the "
                                    "printer is reachable at %1.")
                         .arg(device.ip));
  }
  std::optional<QString> reason;
  if (isCc2(device.elegooProtocol)) {
    const QString code = request.accessCredential.trimmed();
    if (code.isEmpty()) {
      throw StateError(QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen."));
    }
    reason = co_await network->elegooCc2ConnectionTest(code, device.ip, serial);
  } else {
    reason = co_await network->elegooConnectionTest(device.ip);
  }
  context->ensureAlive();
  if (reason) throw StateError(*reason);
  const QString model = halcyMakeFor(PrinterType::elegoo, device.model.value_or(QString()), device.elegooProtocol);
  co_return newPrinterSettings(request, serial, model);
}

QCoro::Task<std::optional<QString>> ElegooFamily::checkAccessCode(PrinterConfigPtr printer, QString code,
                                                                  FamilyContextPtr context) {
  (void)context;
  const Network network = _network;
  if (isCc2(printer->elegooProtocol)) {
    co_return co_await network->elegooCc2ConnectionTest(code, printer->ipAddress, printer->lanSerial);
  }
  // The Centauri Carbon takes no credential: the check is that it answers.
  co_return co_await network->elegooConnectionTest(printer->ipAddress);
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooFamily::identifyAt(PrinterConfigPtr printer, QString ip,
                                                                      bool typedAddress, FamilyContextPtr context) {
  (void)printer;
  (void)typedAddress;
  (void)context;
  const Network network = _network;
  co_return co_await network->elegooDiscoverAt(ip);
}

QCoro::Task<std::optional<QString>> ElegooFamily::findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const std::chrono::milliseconds listen = context->timings().relocationElegooListen;
  const SharedTask<DeviceList> run =
      context->sharedSearch(QStringLiteral("elegoo"), [network, listen] { return findElegoo(network, listen); });
  const DeviceList devices = co_await run.wait();
  context->ensureAlive();
  co_return addressOfSerial(devices, *printer);
}

// --- The wizard -------------------------------------------------------------------------------

QList<BrandGuide> ElegooFamily::guides() {
  BrandGuide g;
  g.brand = PrinterType::elegoo;
  g.order = 2;
  g.name = QStringLiteral("Elegoo");
  g.models = QStringLiteral("Centauri Carbon, Neptune 4");
  g.color = 0xFF3E59A8;
  g.dialogTitle = QStringLiteral("Add Elegoo Printer");
  g.setupTitle = QStringLiteral("How to setup an Elegoo printer for Bridge Use");
  g.setupSubtitle = QStringLiteral("Elegoo (Centauri Carbon, CC2, Neptune 4)");
  g.setupLines = {QStringLiteral("1. Put the printer on the same network as this computer"),
                  QStringLiteral("2. Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode, and note the "
                                 "access code it shows"),
                  QStringLiteral("3. Centauri Carbon and Neptune 4: no setup needed \u2014 they always answer on the LAN"),
                  QStringLiteral("4. Scan Network, or enter the IP from Settings \u2192 Network and tap Check IP"),
                  QStringLiteral("5. Guest or AP-isolated Wi-Fi blocks the broadcast \u2014 use Check IP there")};
  g.scanHint = QStringLiteral("Elegoo Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode");
  g.credentialStep = BrandGuide::CredentialStep::afterFindIfCc2;
  g.credentialForm = BrandGuide::CredentialForm::accessCode;
  g.credentialLabel = QStringLiteral("Centauri Carbon 2 access code");
  g.credentialHelper =
      QStringLiteral("Shown on the printer's LAN Only Mode screen. If the printer shows no code, try 907318.");
  g.showsDiscoveryResult = true;
  g.validSerial = [](const QString& serial) { return !serial.isEmpty() && !serial.startsWith(QStringLiteral("elegoo-")); };
  // Elegoo's Klipper printers: the Neptune 4 line.
  g.klipperMakes = [] {
    QStringList neptune;
    for (const QString& name : ElegooHalcyMake::makeNames()) {
      if (name.startsWith(QStringLiteral("Elegoo Neptune 4"))) neptune << name;
    }
    return neptune;
  };
  g.notFoundAt = [](const QString& address) {
    return QStringLiteral("No Elegoo printer answered at ") + address +
           QStringLiteral("\n\nConfirm the printer is on this network and, on a Centauri Carbon 2, that LAN "
                          "Only Mode is enabled (Settings \u2192 Network).");
  };
  g.foundAt = [](const DiscoveredDevice& device) {
    return QStringLiteral("Found ") + discoveredListTitle(device) + QStringLiteral(" at ") + device.ip +
           QStringLiteral(" via ") + elegooProtocolLabel(device.elegooProtocol) + QStringLiteral(".");
  };
  return {g};
}
