#include <QUuid>

#include "core/ipv4.h"
#include "core/logger.h"
#include "discovery/device_merge.h"
#include "discovery/discovered_device_display.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/prusa/prusa_link_auth.h"
#include "services/bridge_manager.h"
#include "services/bridge_manager_helpers.h"

using namespace manager_detail;

namespace {

std::optional<QString> trimmedText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// --- addPrinter ------------------------------------------------------------------------------

QCoro::Task<> BridgeManager::addPrinter(QString accessCredential, std::optional<QString> bambuModel,
                                        DiscoveredDevice device, QString typedSerial,
                                        std::optional<QString> moonrakerModel, std::optional<QString> prusaModel,
                                        QString prusaUsername) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<PrinterFamilyChecks> checks = _seams.familyChecks;
  QString serial = typedSerial.trimmed().isEmpty() ? device.serial : typedSerial.trimmed();
  const PrinterType brand = device.brand;
  std::optional<PrusaAuthMode> prusaMode;
  std::optional<QString> storedPrusaUser;

  if (isMoonrakerFamily(brand, device.elegooProtocol)) {
    if (!trimmedText(moonrakerModel)) throw StateError(QStringLiteral("Pick the printer model first."));
    const MoonrakerConnectionResult result = co_await checks->moonrakerIdentify(accessCredential, device.ip);
    ensureAlive(self);
    if (result.failure) throw StateError(*result.failure);
    if (!result.identity) {
      throw StateError(QStringLiteral("The printer at %1 answered but did not report a board serial or network "
                                      "address, so it cannot be registered.")
                           .arg(device.ip));
    }
    serial = result.identity->serial;
    for (const PrinterConfigPtr& printer : _printers) {
      if (printer->type == brand && printer->lanSerial == serial) {
        throw StateError(QStringLiteral("This printer is already added (%1).").arg(printerLabel(*printer)));
      }
    }
  } else if (brand == PrinterType::elegoo) {
    if (serial.isEmpty() || serial.startsWith(QLatin1String("elegoo-"))) {
      throw StateError(QStringLiteral("Could not read the printer's MainboardID. Re-run discovery, or check the "
                                      "printer is reachable at %1.")
                           .arg(device.ip));
    }
    std::optional<QString> reason;
    if (device.elegooProtocol && *device.elegooProtocol == ElegooProtocol::cc2) {
      const QString code = accessCredential.trimmed();
      if (code.isEmpty()) {
        throw StateError(QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen."));
      }
      reason = co_await checks->elegooCc2ConnectionTest(code, device.ip, serial);
    } else {
      reason = co_await checks->elegooConnectionTest(device.ip);
    }
    ensureAlive(self);
    if (reason) throw StateError(*reason);
  } else if (brand == PrinterType::bambu) {
    if (serial.isEmpty() || serial.startsWith(QLatin1String("unknown-"))) {
      throw StateError(QStringLiteral("Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer."));
    }
    if (!BambuMqttProbe::looksLikeBambuLanSerial(serial)) {
      throw StateError(QStringLiteral("\u201c%1\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN \u2192 LAN on "
                                      "the printer \u2014 not the Halcy Cloud id (BMBU\u2026).")
                           .arg(serial));
    }
    const std::optional<QString> reason =
        co_await checks->bambuConnectionTest(accessCredential, device.ip, serial, true);
    ensureAlive(self);
    if (reason) throw StateError(_codeOfAnotherPrinter(accessCredential, serial).value_or(*reason));
  } else if (brand == PrinterType::prusa) {
    if (serial.isEmpty() || serial.startsWith(QLatin1String("prusa-"))) {
      throw StateError(QStringLiteral("Could not read the Prusa serial number. Enter the PrusaLink password/API key "
                                      "and tap Check IP, or verify PrusaLink is enabled."));
    }
    // Checked with the name that will be stored: a blank name would fail Digest here
    // although the printer is then reached as "maker".
    storedPrusaUser = prusaUsername.trimmed().isEmpty() ? defaultPrusaUser() : prusaUsername.trimmed();
    prusaMode = co_await checks->prusaVerify(device.ip, accessCredential, *storedPrusaUser);
    ensureAlive(self);
    if (!prusaMode) {
      throw StateError(QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and "
                                      "username (default: maker), and confirm PrusaLink is enabled under Connect "
                                      "\u2192 Settings."));
    }
  }

  std::optional<QString> model;
  if (brand == PrinterType::prusa) {
    model = trimmedText(prusaModel);
    if (!model) model = PrusaHalcyMake::toHalcyName(device.model.value_or(QString()));
  } else if (brand == PrinterType::bambu) {
    model = trimmedText(bambuModel);
    if (!model && trimmedText(device.model)) model = BambuHalcyMake::toHalcyName(*device.model);
  } else if (isMoonrakerFamily(brand, device.elegooProtocol)) {
    model = trimmedText(moonrakerModel);
  } else {
    model = halcyMakeFor(PrinterType::elegoo, device.model.value_or(QString()), device.elegooProtocol);
  }

  auto printer = std::make_shared<PrinterConfig>();
  printer->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  printer->type = brand;
  printer->lanSerial = serial;
  printer->ipAddress = device.ip;
  printer->accessCredential = accessCredential;
  printer->model = model;
  printer->name = device.name.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(device.name.trimmed());
  printer->mac = registrationMacFor(brand, serial);
  printer->registered = false;
  printer->prusaAuthMode = prusaMode;
  printer->prusaUsername = storedPrusaUser;
  printer->elegooProtocol = device.elegooProtocol;

  _printers << printer;
  _setRuntime(printer->id, PrinterRuntimeState{});
  co_await _savePrinters();
  ensureAlive(self);
  co_await rememberLanCredential(accessCredential, device.ip, serial);
  ensureAlive(self);
  co_await _startSession(printer);
  ensureAlive(self);
  notifyListeners();
}

std::optional<QString> BridgeManager::_codeOfAnotherPrinter(const QString& code, const QString& serial) const {
  const QString wanted = code.trimmed();
  // An empty code names no printer's code.
  if (wanted.isEmpty()) return std::nullopt;
  for (const PrinterConfigPtr& printer : _printers) {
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

// --- updateAccessCode --------------------------------------------------------------------------

QCoro::Task<> BridgeManager::updateAccessCode(QString id, QString accessCode) {
  QPointer<BridgeManager> self(this);
  const QString code = accessCode.trimmed();
  const PrinterConfigPtr printer = _printerById(id);
  if (!printer) throw StateError(QStringLiteral("Printer not found."));
  if (code.isEmpty()) throw StateError(QStringLiteral("Enter the access code."));

  // The printer's connection must be free for the check.
  co_await _stopAndRemoveSession(id);
  ensureAlive(self);

  const Result<std::optional<QString>> check = co_await capture(_accessCodeCheck(printer, code));
  ensureAlive(self);
  if (check.failure || *check.value) {
    // The printer goes on with its old code whatever went wrong.
    co_await _startSession(printer);
    ensureAlive(self);
    notifyListeners();
    if (check.failure) std::rethrow_exception(check.failure);
    const QString reason = **check.value;
    std::optional<QString> other;
    if (printer->type == PrinterType::bambu) other = _codeOfAnotherPrinter(code, printer->lanSerial);
    throw StateError(other.value_or(reason));
  }

  printer->accessCredential = code;
  co_await _savePrinters();
  ensureAlive(self);
  co_await rememberLanCredential(code, printer->ipAddress, printer->lanSerial);
  ensureAlive(self);
  appLog().event(QStringLiteral("Access code updated for %1 \u2014 reconnecting").arg(serialOf(*printer)));
  co_await _startSession(printer);
  ensureAlive(self);
  notifyListeners();
}

QCoro::Task<std::optional<QString>> BridgeManager::_accessCodeCheck(PrinterConfigPtr printer, QString code) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<PrinterFamilyChecks> checks = _seams.familyChecks;
  if (isMoonrakerFamily(*printer)) co_return co_await _verifyMoonrakerKey(printer, code);
  switch (printer->type) {
    case PrinterType::bambu:
      co_return co_await checks->bambuConnectionTest(code, printer->ipAddress, printer->lanSerial, false);
    case PrinterType::elegoo:
      if (printer->elegooProtocol && *printer->elegooProtocol == ElegooProtocol::cc2) {
        co_return co_await checks->elegooCc2ConnectionTest(code, printer->ipAddress, printer->lanSerial);
      }
      // The Centauri Carbon takes no credential: the check is that it answers.
      co_return co_await checks->elegooConnectionTest(printer->ipAddress);
    case PrinterType::prusa: {
      const std::optional<PrusaAuthMode> mode =
          co_await checks->prusaVerify(printer->ipAddress, code, prusaUserOf(*printer));
      ensureAlive(self);
      if (!mode) {
        co_return QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and username "
                                 "(default: maker), and confirm PrusaLink is enabled under Connect \u2192 Settings.");
      }
      // A password and an API key need different modes; keep the one that works.
      printer->prusaAuthMode = mode;
      co_return std::nullopt;
    }
    case PrinterType::qidi:
    case PrinterType::snapmaker:
      break;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> BridgeManager::_verifyMoonrakerKey(PrinterConfigPtr printer, QString apiKey) {
  const MoonrakerConnectionResult result = co_await _seams.familyChecks->moonrakerIdentify(apiKey, printer->ipAddress);
  if (result.failure) co_return result.failure;
  if (result.identity && result.identity->serial == printer->lanSerial) co_return std::nullopt;
  co_return QStringLiteral("The printer at %1 is a different printer.").arg(printer->ipAddress);
}

// --- setPrinterAddress -------------------------------------------------------------------------

QCoro::Task<> BridgeManager::setPrinterAddress(QString id, QString address) {
  QPointer<BridgeManager> self(this);
  const PrinterConfigPtr printer = _printerById(id);
  if (!printer) throw StateError(QStringLiteral("Printer not found."));
  const std::optional<QString> ip = canonicalIpv4(address.trimmed());
  if (!ip) throw StateError(QStringLiteral("Enter an address like 192.168.1.50."));

  const std::optional<DiscoveredDevice> device = co_await _identifyAt(printer, *ip, true);
  ensureAlive(self);
  if (!device) {
    throw StateError(QStringLiteral("Nothing answered at %1. Check the address on the printer's screen, and that the "
                                    "printer is turned on.")
                         .arg(*ip));
  }
  // A placeholder (a Bambu printer that answered only on its ports) cannot be checked.
  if (hasKnownSerial(*device) &&
      !addressForLanSerial(QList<DiscoveredDevice>{*device}, printer->type, printer->lanSerial)) {
    throw StateError(QStringLiteral("The printer at %1 is a different printer (serial %2).")
                         .arg(*ip, displaySerial(device->brand, device->serial)));
  }
  co_await _moveTo(printer, *ip, QStringLiteral("address set by hand"));
}

// --- One address -------------------------------------------------------------------------------

QCoro::Task<std::optional<DiscoveredDevice>> BridgeManager::_identifyAt(PrinterConfigPtr printer, QString ip,
                                                                       bool typedAddress) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<DiscoveryBackend> discovery = _seams.discovery;
  const BridgeManagerTimings timings = _seams.timings;
  if (isMoonrakerFamily(*printer)) {
    co_return co_await discovery->moonrakerDiscoverAt(ip, printer->type, printer->accessCredential);
  }
  switch (printer->type) {
    case PrinterType::elegoo:
      co_return co_await discovery->elegooDiscoverAt(ip);
    case PrinterType::prusa: {
      const PrusaLinkCredentials credentials{printer->accessCredential, prusaUserOf(*printer), printer->prusaAuthMode};
      const Result<std::optional<DiscoveredDevice>> found = co_await capture(
          _seams.familyChecks->prusaDiscoverDevice(credentials, ip, timings.identifyPrusa, typedAddress));
      // A refused credential is the printer's answer; any other failure means nothing
      // identified itself there.
      if (failedWith<PrusaLinkCredentialRefused>(found.failure)) std::rethrow_exception(found.failure);
      if (found.failure) co_return std::nullopt;
      co_return *found.value;
    }
    case PrinterType::bambu: {
      std::optional<DiscoveredDevice> device = co_await discovery->bambuSsdpDiscoverAt(ip, timings.identifyBambuSsdp);
      if (device) co_return device;
      if (co_await discovery->hasBambuControlPort(ip)) {
        co_return DiscoveredDevice{PrinterType::bambu, QStringLiteral("unknown-") + ip,
                                   QStringLiteral("Bambu printer"), ip, std::nullopt, std::nullopt};
      }
      co_return std::nullopt;
    }
    case PrinterType::qidi:
    case PrinterType::snapmaker:
      break;
  }
  co_return std::nullopt;
}
