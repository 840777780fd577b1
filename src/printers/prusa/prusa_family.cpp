#include "printers/prusa/prusa_family.h"

#include "core/errors.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_sweep.h"

using namespace family_detail;

namespace {

using DeviceList = QList<DiscoveredDevice>;
using Network = std::shared_ptr<PrusaNetwork>;

QString cannotConnect() {
  return QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and username "
                        "(default: maker), and confirm PrusaLink is enabled under Connect \u2192 Settings.");
}

}  // namespace

QString PrusaFamily::userOf(const PrinterConfig& printer) {
  const QString user = printer.prusaUsername.value_or(QString()).trimmed();
  return user.isEmpty() ? defaultUser() : user;
}

// --- The network ------------------------------------------------------------------------------

QCoro::Task<DeviceList> LanPrusaNetwork::scanPrusaSubnet(QString subnet, std::optional<PrusaAuthMode> mode,
                                                         QString secret, QString username) {
  LanGuard::check();
  PrusaSweep sweep(_timings.scanner);
  co_return co_await sweep.scanSubnet(subnet, mode, secret, username);
}

QCoro::Task<DeviceList> LanPrusaNetwork::probePrusaHost(QString ip, std::optional<QString> secret, QString username) {
  LanGuard::check();
  PrusaSweep sweep(_timings.scanner);
  co_return co_await sweep.probeHost(ip, secret, username);
}

QCoro::Task<DeviceList> LanPrusaNetwork::prusaMdnsDiscover(std::optional<QString> secret, QString username,
                                                           DiscoveryCancellationPtr cancellation,
                                                           std::optional<PrusaAuthMode> mode) {
  LanGuard::check();
  PrusaMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.discover(secret, username, cancellation, mode);
}

QCoro::Task<std::optional<PrusaAuthMode>> LanPrusaNetwork::prusaVerify(QString ip, QString secret, QString username) {
  co_return co_await PrusaConnectionTest::verify(ip, secret, username, _timings.connectionTest);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanPrusaNetwork::prusaDiscoverDevice(PrusaLinkCredentials credentials,
                                                                                  QString ip,
                                                                                  std::chrono::milliseconds limit,
                                                                                  bool typedAddress) {
  const PrusaLinkIdentity identity =
      co_await PrusaLinkAuth::identify(credentials, ip, limit, std::nullopt, typedAddress);
  if (identity.kind == PrusaLinkIdentity::Kind::refused) throw PrusaLinkCredentialRefused(ip);
  co_return identity.device;
}

QCoro::Task<PrusaLinkInfo> LanPrusaNetwork::prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) {
  PrusaLinkClient client(credentials, ip);
  co_return co_await client.fetchInfo();
}

// --- The family -------------------------------------------------------------------------------

QCoro::Task<DeviceList> PrusaFamily::discover(DiscoveryStage stage, FamilyContextPtr context) {
  const Network network = _network;
  stage.progress(QStringLiteral("Searching for Prusa printers\u2026"), 0.9);
  try {
    co_return co_await network->prusaMdnsDiscover(stage.prusaSecret, stage.prusaUsername, stage.token, std::nullopt);
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    context->ensureAlive();
    appLog().error(QStringLiteral("Prusa mDNS discovery failed: ") + describeException(std::current_exception()));
  }
  co_return DeviceList{};
}

QCoro::Task<AddressProbe> PrusaFamily::probeAddress(AddressProbe probe, AddressProbe::Round round,
                                                    FamilyContextPtr context) {
  (void)context;
  if (round != AddressProbe::Round::direct) co_return probe;
  const Network network = _network;
  try {
    probe.found += co_await network->probePrusaHost(probe.ip, probe.secret, probe.prusaUsername);
  } catch (const PrusaLinkCredentialRefused&) {
    // A printer that refused the credential is not "nothing found"; another family's
    // answer at the address is.
    if (probe.found.isEmpty()) throw;
  }
  co_return probe;
}

QCoro::Task<DiscoveredDevice> PrusaFamily::enrich(DiscoveredDevice d, QString secret, QString prusaUsername,
                                                  FamilyContextPtr context) {
  const QString code = secret.trimmed();
  if (code.isEmpty()) co_return d;
  const Network network = _network;
  // A named value: GCC 12 destroys a braced temporary inside a co_await expression twice.
  const PrusaLinkCredentials credentials{code, prusaUsername, std::nullopt};
  PrusaLinkInfo info;
  try {
    info = co_await network->prusaFetchInfo(credentials, d.ip);
  } catch (...) {
    context->ensureAlive();
    appLog().warn(QStringLiteral("Prusa enrich failed for %1: %2").arg(d.ip, describeException(std::current_exception())));
    co_return d;
  }
  context->ensureAlive();
  const QString hostName = info.hostName.value_or(QString());
  std::optional<QString> model = d.model;
  if (!info.printerType.value_or(QString()).trimmed().isEmpty()) {
    model = info.printerType;
  } else if (!hostName.trimmed().isEmpty()) {
    model = hostName;
  }
  const DiscoveredDevice fetched{PrinterType::prusa, info.serial, hostName.isEmpty() ? d.name : hostName, d.ip, model,
                                 std::nullopt};
  co_return mergeDiscoveredDevices(d, fetched);
}

QCoro::Task<PrinterConfig> PrusaFamily::prepareAdd(AddPrinterRequest request, FamilyContextPtr context) {
  const Network network = _network;
  const DiscoveredDevice& device = request.device;
  const QString typed = request.serial.trimmed();
  const QString serial = typed.isEmpty() ? device.serial : typed;
  if (serial.isEmpty() || serial.startsWith(QLatin1String("prusa-"))) {
    throw StateError(QStringLiteral("Could not read the Prusa serial number. Enter the PrusaLink password/API key "
                                    "and tap Check IP, or verify PrusaLink is enabled."));
  }
  // Checked with the name that will be stored: a blank name would fail Digest here
  // although the printer is then reached as "maker".
  const QString user = request.prusaUsername.trimmed().isEmpty() ? defaultUser() : request.prusaUsername.trimmed();
  const std::optional<PrusaAuthMode> mode = co_await network->prusaVerify(device.ip, request.accessCredential, user);
  context->ensureAlive();
  if (!mode) throw StateError(cannotConnect());

  std::optional<QString> model = trimmedText(request.model);
  if (!model) model = PrusaHalcyMake::toHalcyName(device.model.value_or(QString()));
  PrinterConfig printer = newPrinterSettings(request, serial, model);
  printer.prusaAuthMode = mode;
  printer.prusaUsername = user;
  co_return printer;
}

QCoro::Task<std::optional<QString>> PrusaFamily::checkAccessCode(PrinterConfigPtr printer, QString code,
                                                                 FamilyContextPtr context) {
  const Network network = _network;
  const std::optional<PrusaAuthMode> mode = co_await network->prusaVerify(printer->ipAddress, code, userOf(*printer));
  context->ensureAlive();
  if (!mode) co_return cannotConnect();
  // A password and an API key need different modes; keep the one that works.
  printer->prusaAuthMode = mode;
  co_return std::nullopt;
}

QCoro::Task<std::optional<DiscoveredDevice>> PrusaFamily::identifyAt(PrinterConfigPtr printer, QString ip,
                                                                     bool typedAddress, FamilyContextPtr context) {
  const Network network = _network;
  const PrusaLinkCredentials credentials{printer->accessCredential, userOf(*printer), printer->prusaAuthMode};
  try {
    co_return co_await network->prusaDiscoverDevice(credentials, ip, context->timings().identifyPrusa, typedAddress);
  } catch (const PrusaLinkCredentialRefused&) {
    // A refused credential is the printer's answer.
    throw;
  } catch (...) {
    // Any other failure means nothing identified itself there.
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> PrusaFamily::findBySerial(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const DeviceList devices =
      co_await network->prusaMdnsDiscover(printer->accessCredential, userOf(*printer), nullptr, printer->prusaAuthMode);
  context->ensureAlive();
  co_return addressOfSerial(devices, *printer);
}

QCoro::Task<std::optional<QString>> PrusaFamily::sweepFor(PrinterConfigPtr printer, FamilyContextPtr context) {
  const Network network = _network;
  const QStringList subnets = context->localSubnets();
  for (const QString& subnet : subnets) {
    const DeviceList devices =
        co_await network->scanPrusaSubnet(subnet, printer->prusaAuthMode, printer->accessCredential, userOf(*printer));
    context->ensureAlive();
    if (const std::optional<QString> ip = addressForLanSerial(devices, printer->type, printer->lanSerial)) {
      appLog().info(QStringLiteral("Subnet sweep found %1 at %2").arg(printer->cloudOrLanSerial(), *ip));
      co_return ip;
    }
  }
  appLog().debug(QStringLiteral("Subnet sweep: %1 not found").arg(printer->cloudOrLanSerial()));
  co_return std::nullopt;
}

// --- The wizard -------------------------------------------------------------------------------

QList<BrandGuide> PrusaFamily::guides() {
  BrandGuide g;
  g.brand = PrinterType::prusa;
  g.order = 1;
  g.name = QStringLiteral("Prusa");
  g.models = QStringLiteral("Core One, XL, MK4, Mini+, \u2026");
  g.color = 0xFFF16A36;
  g.dialogTitle = QStringLiteral("Add Prusa Printer");
  g.setupTitle = QStringLiteral("How to setup PrusaLink");
  g.setupSubtitle = QStringLiteral("Prusa (Core One, XL, MK4, Mini+, etc.)");
  g.setupLines = {QStringLiteral("1. On the printer screen: Connect \u2192 Settings"), QStringLiteral("2. Enable PrusaLink"),
                  QStringLiteral("3. Copy the Password shown on screen (MK4/XL)"),
                  QStringLiteral("   \u2014 older Mini/MK3 may show an API key instead"),
                  QStringLiteral("4. Username is usually \"maker\" on MK4/XL (change only if needed)"),
                  QStringLiteral("5. Enter the password here, then Check IP or Scan Network")};
  g.scanHint = QStringLiteral("Prusa: Connect \u2192 Settings \u2192 PrusaLink \u2192 Enable \u2192 copy Password");
  g.credentialStep = BrandGuide::CredentialStep::beforeFind;
  g.credentialForm = BrandGuide::CredentialForm::passwordAndUser;
  g.credentialStepTitle = QStringLiteral("Enter PrusaLink password");
  g.credentialLabel = QStringLiteral("PrusaLink password / API key");
  g.credentialHelper = QStringLiteral(
      "MK4, MK4S, XL, CORE One: copy the Password from Connect \u2192 Settings \u2192 PrusaLink. Older Mini/MK3: "
      "use the API key if shown instead.");
  g.savedCredentialLabel = QStringLiteral("saved PrusaLink password");
  g.searchNeedsCredential = true;
  g.credentialFirstMessage = QStringLiteral("Enter the PrusaLink password first \u2014 Prusa needs it to answer.");
  g.modelChoice = BrandGuide::ModelChoice::fromList;
  g.validSerial = [](const QString& serial) { return !serial.isEmpty() && !serial.startsWith(QStringLiteral("prusa-")); };
  g.modelOptions = [] { return PrusaHalcyMake::makeNames(); };
  g.makeOf = [](const DiscoveredDevice& device) -> std::optional<QString> {
    if (const auto suggested = PrusaHalcyMake::suggestFromHostname(device.name)) return suggested;
    const QString model = device.model.value_or(QString()).trimmed();
    if (!model.isEmpty()) return PrusaHalcyMake::toHalcyName(model);
    return std::nullopt;
  };
  g.notFoundAt = [](const QString& address) {
    return QStringLiteral("No printer found at ") + address +
           QStringLiteral("\n\nConfirm PrusaLink is enabled and the password/username are correct.");
  };
  g.foundAt = [](const DiscoveredDevice& device) {
    // The title names the brand already ("Prusa MK4", or "Prusa" alone).
    return hasKnownSerial(device) ? QStringLiteral("Found ") + discoveredListTitle(device) + QStringLiteral(" at ") +
                                        device.ip + QStringLiteral(".")
                                  : QStringLiteral("Found a Prusa at ") + device.ip +
                                        QStringLiteral(" but could not read serial \u2014 check password.");
  };
  return {g};
}
