#include <QUuid>

#include "core/ipv4.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"
#include "services/bridge_manager_helpers.h"

using namespace manager_detail;

// --- addPrinter ------------------------------------------------------------------------------

QCoro::Task<> BridgeManager::addPrinter(AddPrinterRequest request) {
  QPointer<BridgeManager> self(this);
  const std::shared_ptr<PrinterFamily> family = _seams.families->of(request.device);
  if (!family) throw StateError(PrinterFamilies::unavailable());
  const QString accessCredential = request.accessCredential;
  const QString ip = request.device.ip;
  PrinterConfig settings = co_await family->prepareAdd(std::move(request), _familyContext());
  ensureAlive(self);

  auto printer = std::make_shared<PrinterConfig>(std::move(settings));
  printer->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  printer->registered = false;
  const QString serial = printer->lanSerial;

  _printers << printer;
  _setRuntime(printer->id, PrinterRuntimeState{});
  co_await _savePrinters();
  ensureAlive(self);
  co_await rememberLanCredential(accessCredential, ip, serial);
  ensureAlive(self);
  co_await _startSession(printer);
  ensureAlive(self);
  notifyListeners();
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

  const std::shared_ptr<PrinterFamily> family = _familyOf(*printer);
  Result<std::optional<QString>> check{std::optional<QString>(PrinterFamilies::unavailable()), nullptr};
  if (family) check = co_await capture(family->checkAccessCode(printer, code, _familyContext()));
  ensureAlive(self);
  if (check.failure || *check.value) {
    // The printer goes on with its old code whatever went wrong.
    co_await _startSession(printer);
    ensureAlive(self);
    notifyListeners();
    if (check.failure) std::rethrow_exception(check.failure);
    throw StateError(**check.value);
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

std::shared_ptr<PrinterFamily> BridgeManager::_familyOf(const PrinterConfig& printer) const {
  return _seams.families->of(printer);
}

QCoro::Task<std::optional<DiscoveredDevice>> BridgeManager::_identifyAt(PrinterConfigPtr printer, QString ip,
                                                                       bool typedAddress) {
  const std::shared_ptr<PrinterFamily> family = _familyOf(*printer);
  if (!family) co_return std::nullopt;
  co_return co_await family->identifyAt(printer, ip, typedAddress, _familyContext());
}
