#include "ui/add_printer_wizard_model.h"

#include <algorithm>
#include <stdexcept>

#include "core/async.h"
#include "core/errors.h"
#include "discovery/discovered_device_display.h"
#include "discovery/discovery_cancellation.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/qidi/qidi_halcy_make.h"
#include "printers/snapmaker/snapmaker_halcy_make.h"
#include "services/bridge_manager_api.h"
#include "ui/theme.h"

namespace {

const QString defaultPrusaMake = QStringLiteral("Prusa MK4");
const QString defaultUsername = QStringLiteral("maker");
const QString scanCancelled = QStringLiteral("Scan cancelled. Try entering the printer IP manually.");

bool isKlipperDevice(const DiscoveredDevice& device) {
  return device.brand == PrinterType::qidi || device.brand == PrinterType::snapmaker ||
         device.elegooProtocol == ElegooProtocol::moonraker;
}

QString plural(int count) { return count == 1 ? QString() : QStringLiteral("s"); }

// Upper case without blanks, "-" and "_": "qidi-plus4-3a1f" and "Plus 4" meet.
QString compact(const QString& text) {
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
  const QString firstKey = compact(QString(first).remove(QStringLiteral("Qidi"), Qt::CaseInsensitive));
  return compact(text).contains(firstKey) ? std::optional<QString>(make) : std::nullopt;
}

}  // namespace

AddPrinterWizardModel::AddPrinterWizardModel(BridgeManagerApi& manager, QObject* parent)
    : QObject(parent), _manager(&manager) {
  connect(&manager, &BridgeManagerApi::changed, this, &AddPrinterWizardModel::_onManagerChanged);
  _seedBambuMakesFromDiscovery();
}

AddPrinterWizardModel::~AddPrinterWizardModel() {
  // Going away without a close (the window went) stops a discovery all the same.
  if (_shown) {
    _shown = false;
    if (_manager && (_scanning || _manager->discovering())) _manager->cancelDiscovery();
  }
}

// ---------------------------------------------------------------------------------------
// Fields

void AddPrinterWizardModel::setIp(const QString& text) {
  if (text == _ip) return;
  _ip = text;
  _emitChanged();
}

void AddPrinterWizardModel::setSerial(const QString& text) {
  if (text == _serial) return;
  _serial = text;
  _emitChanged();
  runDetached(refreshSavedCredential());
}

void AddPrinterWizardModel::setCredential(const QString& text) {
  if (text == _credential) return;
  _credential = text;
  _emitChanged();
  runDetached(refreshSavedCredential());
}

void AddPrinterWizardModel::setPrusaUsernameField(const QString& text) {
  if (text == _prusaUsernameField) return;
  _prusaUsernameField = text;
  _emitChanged();
}

// ---------------------------------------------------------------------------------------
// Derived values

QList<DiscoveredDevice> AddPrinterWizardModel::availableDevices() const {
  QList<DiscoveredDevice> devices;
  if (!_manager) return devices;
  for (const DiscoveredDevice& device : _manager->discovered()) {
    if (isAlreadyConfigured(device)) continue;
    if (_brand && device.brand != *_brand) continue;
    devices << device;
  }
  return devices;
}

bool AddPrinterWizardModel::isAlreadyConfigured(const DiscoveredDevice& device) const {
  if (!_manager) return false;
  const bool known = hasKnownSerial(device);
  for (const PrinterConfig& printer : _manager->printers()) {
    if (printer.ipAddress == device.ip) return true;
    if (known && printer.lanSerial == device.serial) return true;
  }
  return false;
}

std::optional<DiscoveredDevice> AddPrinterWizardModel::deviceForKey(const std::optional<QString>& key) const {
  if (!key) return std::nullopt;
  for (const DiscoveredDevice& device : availableDevices()) {
    if (device.deviceKey() == *key) return device;
  }
  return std::nullopt;
}

std::optional<DiscoveredDevice> AddPrinterWizardModel::selected() const {
  if (_registeringDevice) return _registeringDevice;
  return deviceForKey(_selectedKey);
}

QString AddPrinterWizardModel::effectiveSerial() const {
  const QString typed = _serial.trimmed();
  if (!typed.isEmpty()) return typed;
  if (const auto device = selected()) return device->serial;
  return {};
}

bool AddPrinterWizardModel::isMoonraker() const {
  if (_brand == PrinterType::qidi || _brand == PrinterType::snapmaker) return true;
  const auto device = selected();
  return device && isKlipperDevice(*device);
}

bool AddPrinterWizardModel::isElegooCc2() const {
  if (_brand != PrinterType::elegoo) return false;
  const auto device = selected();
  return device && device->elegooProtocol == ElegooProtocol::cc2;
}

bool AddPrinterWizardModel::registrationSupported() const {
  return !(_brand == PrinterType::elegoo && !selected());
}

bool AddPrinterWizardModel::hasCredential() const { return !_credential.trimmed().isEmpty(); }

std::optional<QString> AddPrinterWizardModel::selectedBambuMake() const {
  if (!_selectedKey) return std::nullopt;
  return _bambuMakes.value(*_selectedKey);
}

std::optional<QString> AddPrinterWizardModel::selectedMoonrakerMake() const {
  if (!_selectedKey) return std::nullopt;
  const auto it = _moonrakerMakes.constFind(*_selectedKey);
  if (it == _moonrakerMakes.constEnd()) return std::nullopt;
  return *it;
}

QString AddPrinterWizardModel::prusaUsername() const {
  const QString trimmed = _prusaUsernameField.trimmed();
  return trimmed.isEmpty() ? defaultUsername : trimmed;
}

bool AddPrinterWizardModel::formBusy() const {
  return _scanning || _checkingIp || _registering || _lookingUpSerial || (_manager && _manager->discovering());
}

bool AddPrinterWizardModel::hasUnsavedProgress() const {
  return _scanning || _registering || _hasScanned || (_manager && _manager->discovering()) ||
         _selectedKey.has_value() || !_credential.trimmed().isEmpty() || !_ip.trimmed().isEmpty();
}

bool AddPrinterWizardModel::showScanProgress() const {
  return _scanning || (_manager && _manager->discovering() && !_checkingIp && !_lookingUpSerial);
}

bool AddPrinterWizardModel::searchBlockedOnPrusaSecret() const {
  return _brand == PrinterType::prusa && !hasCredential();
}

// ---------------------------------------------------------------------------------------
// Steps and gates

QList<AddPrinterWizardModel::Step> AddPrinterWizardModel::steps() const {
  using S = Step;
  if (_brand == PrinterType::prusa) return {S::brand, S::credential, S::find, S::confirm};
  if (_brand == PrinterType::elegoo) {
    if (isElegooCc2()) return {S::brand, S::find, S::credential, S::confirm};
    return {S::brand, S::find, S::confirm};
  }
  if (_brand == PrinterType::qidi || _brand == PrinterType::snapmaker) return {S::brand, S::find, S::confirm};
  return {S::brand, S::find, S::credential, S::confirm};
}

int AddPrinterWizardModel::stepIndex() const {
  return std::clamp(_stepIndex, 0, static_cast<int>(steps().size()) - 1);
}

AddPrinterWizardModel::Step AddPrinterWizardModel::currentStep() const { return steps().at(stepIndex()); }

bool AddPrinterWizardModel::isLastStep() const { return currentStep() == Step::confirm; }

bool AddPrinterWizardModel::canAdvance() const {
  switch (currentStep()) {
    case Step::brand:
      return _brand.has_value();
    case Step::find:
      return _selectedKey.has_value();
    case Step::credential:
      if (_brand == PrinterType::prusa) return hasCredential();
      return hasCredential() && hasValidSerial();
    case Step::confirm:
      return canAdd();
  }
  return false;
}

bool AddPrinterWizardModel::hasValidSerial() const {
  if (isMoonraker()) return _selectedKey.has_value();
  const QString serial = effectiveSerial();
  if (_brand == PrinterType::prusa) return !serial.isEmpty() && !serial.startsWith(QStringLiteral("prusa-"));
  if (_brand == PrinterType::bambu) return BambuMqttProbe::looksLikeBambuLanSerial(serial);
  if (_brand == PrinterType::elegoo) return !serial.isEmpty() && !serial.startsWith(QStringLiteral("elegoo-"));
  return false;
}

bool AddPrinterWizardModel::canAdd() const {
  if (!_selectedKey) return false;
  const bool credentialOptional = isMoonraker() || (_brand == PrinterType::elegoo && !isElegooCc2());
  if (!credentialOptional && !hasCredential()) return false;
  if (!hasValidSerial()) return false;
  if (_brand == PrinterType::bambu && !selectedBambuMake()) return false;
  if (isMoonraker() && !selectedMoonrakerMake()) return false;
  return true;
}

QString AddPrinterWizardModel::currentStepTitle() const {
  switch (currentStep()) {
    case Step::brand:
      return QStringLiteral("Choose a brand");
    case Step::find:
      return QStringLiteral("Find your printer");
    case Step::credential:
      return _brand == PrinterType::prusa ? QStringLiteral("Enter PrusaLink password")
                                          : QStringLiteral("Enter LAN access code");
    case Step::confirm:
      return _brand == PrinterType::elegoo && !registrationSupported() ? QStringLiteral("Discovery result")
                                                                       : QStringLiteral("Confirm the model");
  }
  return {};
}

QString AddPrinterWizardModel::dialogTitle() const {
  if (!_brand) return QStringLiteral("Add Printer");
  switch (*_brand) {
    case PrinterType::bambu:
      return QStringLiteral("Add Bambu Lab Printer");
    case PrinterType::prusa:
      return QStringLiteral("Add Prusa Printer");
    case PrinterType::elegoo:
      return QStringLiteral("Add Elegoo Printer");
    case PrinterType::qidi:
      return QStringLiteral("Add QIDI Printer");
    case PrinterType::snapmaker:
      return QStringLiteral("Add Snapmaker Printer");
  }
  return QStringLiteral("Add Printer");
}

QString AddPrinterWizardModel::stepCounterText() const {
  return QStringLiteral("STEP %1 OF %2").arg(stepIndex() + 1).arg(steps().size());
}

QColor AddPrinterWizardModel::brandColor(std::optional<PrinterType> brand) {
  if (!brand) return QColor::fromRgba(0xFF4DA3FF);
  switch (*brand) {
    case PrinterType::bambu:
      return QColor::fromRgba(0xFF00AE42);
    case PrinterType::prusa:
      return QColor::fromRgba(0xFFF16A36);
    case PrinterType::elegoo:
      return QColor::fromRgba(0xFF3E59A8);
    case PrinterType::qidi:
      return QColor::fromRgba(0xFFE2252B);
    case PrinterType::snapmaker:
      return QColor::fromRgba(0xFFF5B800);
  }
  return QColor::fromRgba(0xFF4DA3FF);
}

QColor AddPrinterWizardModel::activeBrandColor() const { return brandColor(_brand); }

bool AddPrinterWizardModel::cancelEnabled() const { return currentStep() == Step::brand || !_registering; }
bool AddPrinterWizardModel::backShown() const { return currentStep() != Step::brand && stepIndex() > 0; }
bool AddPrinterWizardModel::backEnabled() const { return !formBusy(); }
bool AddPrinterWizardModel::nextShown() const { return currentStep() != Step::brand && !isLastStep(); }
bool AddPrinterWizardModel::nextEnabled() const { return canAdvance() && !formBusy(); }
bool AddPrinterWizardModel::registerShown() const { return isLastStep() && registrationSupported(); }
bool AddPrinterWizardModel::registerEnabled() const { return canAdd() && selected() && !formBusy(); }

QString AddPrinterWizardModel::registerPrinterText() const {
  return _registering ? QStringLiteral("Registering...") : QStringLiteral("Register Printer");
}

QString AddPrinterWizardModel::registerAnotherText() const {
  return _registering ? QStringLiteral("Registering...") : QStringLiteral("Register & Add Another");
}

// ---------------------------------------------------------------------------------------
// Brand and find step

QList<AddPrinterWizardModel::BrandInfo> AddPrinterWizardModel::brands() {
  auto logo = [](PrinterType type) { return QStringLiteral(":/assets/brands/%1.svg").arg(valueName(type)); };
  return {
      {PrinterType::bambu, QStringLiteral("Bambu Lab"), QStringLiteral("H2, X2, X1, P1, A1, \u2026"),
       logo(PrinterType::bambu)},
      {PrinterType::prusa, QStringLiteral("Prusa"), QStringLiteral("Core One, XL, MK4, Mini+, \u2026"),
       logo(PrinterType::prusa)},
      {PrinterType::elegoo, QStringLiteral("Elegoo"), QStringLiteral("Centauri Carbon, Neptune 4"),
       logo(PrinterType::elegoo)},
      {PrinterType::qidi, QStringLiteral("QIDI"), QStringLiteral("Q1 Pro, Q2, Plus 4, Max 4"), logo(PrinterType::qidi)},
      {PrinterType::snapmaker, QStringLiteral("Snapmaker"), QStringLiteral("U1"), logo(PrinterType::snapmaker)},
  };
}

QString AddPrinterWizardModel::brandIntro() {
  return QStringLiteral("Add one brand at a time \u2014 you can add another right afterwards.");
}

AddPrinterWizardModel::SetupHelp AddPrinterWizardModel::setupHelp() const {
  const QString sameNetwork = QStringLiteral("1. Put the printer on the same network as this computer");
  if (_brand == PrinterType::prusa) {
    return {QStringLiteral("How to setup PrusaLink"),
            QStringLiteral("Prusa (Core One, XL, MK4, Mini+, etc.)"),
            {QStringLiteral("1. On the printer screen: Connect \u2192 Settings"), QStringLiteral("2. Enable PrusaLink"),
             QStringLiteral("3. Copy the Password shown on screen (MK4/XL)"),
             QStringLiteral("   \u2014 older Mini/MK3 may show an API key instead"),
             QStringLiteral("4. Username is usually \"maker\" on MK4/XL (change only if needed)"),
             QStringLiteral("5. Enter the password here, then Check IP or Scan Network")}};
  }
  if (_brand == PrinterType::elegoo) {
    return {QStringLiteral("How to setup an Elegoo printer for Bridge Use"),
            QStringLiteral("Elegoo (Centauri Carbon, CC2, Neptune 4)"),
            {sameNetwork,
             QStringLiteral("2. Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode, and note the "
                            "access code it shows"),
             QStringLiteral("3. Centauri Carbon and Neptune 4: no setup needed \u2014 they always answer on the LAN"),
             QStringLiteral("4. Scan Network, or enter the IP from Settings \u2192 Network and tap Check IP"),
             QStringLiteral("5. Guest or AP-isolated Wi-Fi blocks the broadcast \u2014 use Check IP there")}};
  }
  if (_brand == PrinterType::qidi) {
    return {QStringLiteral("How to setup a QIDI printer for Bridge Use"),
            QStringLiteral("QIDI (Q1 Pro, Q2, Plus 4, Max 4, X-3 series)"),
            {sameNetwork, QStringLiteral("2. No setup on the printer is needed"),
             QStringLiteral("3. Scan Network, or enter the IP from the printer screen (Settings \u2192 Network) and "
                            "tap Check IP"),
             QStringLiteral("4. Pick the model on the last step \u2014 the printer does not report it")}};
  }
  if (_brand == PrinterType::snapmaker) {
    return {QStringLiteral("How to setup a Snapmaker printer for Bridge Use"),
            QStringLiteral("Snapmaker U1"),
            {sameNetwork,
             QStringLiteral("2. No setup on the printer is needed \u2014 Bridge uses its local API, not the Snapmaker "
                            "app connection"),
             QStringLiteral("3. Scan Network, or enter the IP from the printer screen and tap Check IP"),
             QStringLiteral("4. Guest or AP-isolated Wi-Fi blocks the scan \u2014 use Check IP there")}};
  }
  return {QStringLiteral("How to setup a Bambu printer for Bridge Use"),
          QStringLiteral("Bambu Lab (H2, X2, X1, P1, A1, etc.)"),
          {QStringLiteral("1. On the printer: Settings \u2192 WLAN \u2192 enable LAN Mode"),
           QStringLiteral("2. Settings \u2192 enable Developer Mode (required for LAN API, and to send a print)"),
           QStringLiteral("3. Note the 8-digit LAN access code on the LAN screen"),
           QStringLiteral("4. Note the serial number on the same screen"),
           QStringLiteral("5. Scan Network or Check IP to find it")}};
}

QString AddPrinterWizardModel::protocolLabel(std::optional<ElegooProtocol> protocol) {
  if (!protocol) return QStringLiteral("unknown protocol");
  switch (*protocol) {
    case ElegooProtocol::cc1:
      return QStringLiteral("SDCP (UDP :3000)");
    case ElegooProtocol::cc2:
      return QStringLiteral("Elegoo CC2 (UDP :52700)");
    case ElegooProtocol::moonraker:
      return QStringLiteral("Klipper / Moonraker (TCP :7125)");
  }
  return QStringLiteral("unknown protocol");
}

QString AddPrinterWizardModel::deviceTileTitle(const DiscoveredDevice& device) {
  if (device.brand == PrinterType::bambu) {
    const QString model = device.model.value_or(QString()).trimmed();
    return model.isEmpty() ? QStringLiteral("Bambu Lab printer") : BambuHalcyMake::toHalcyName(model);
  }
  return discoveredListTitle(device);
}

QString AddPrinterWizardModel::scanButtonText() const {
  return _scanning ? QStringLiteral("Scanning...") : QStringLiteral("Scan Network");
}

bool AddPrinterWizardModel::scanEnabled() const { return !formBusy() && !searchBlockedOnPrusaSecret(); }

bool AddPrinterWizardModel::scanDeterminate() const { return scanProgress() > 0; }

double AddPrinterWizardModel::scanProgress() const { return _manager ? _manager->discoveryProgress() : 0; }

QString AddPrinterWizardModel::scanStatusText() const {
  const QString phase = _manager ? _manager->discoveryStatus() : QString();
  return phase.isEmpty() ? QStringLiteral("Scanning your network\u2026") : phase;
}

QString AddPrinterWizardModel::checkIpButtonText() const {
  return _checkingIp ? QStringLiteral("Checking...") : QStringLiteral("Check IP");
}

QString AddPrinterWizardModel::checkingText() const {
  return QStringLiteral("Checking ") + _ip.trimmed() + QStringLiteral(" \u2014 this can take a few seconds\u2026");
}

bool AddPrinterWizardModel::messageIsError() const {
  if (!_selectedKey) return true;
  const QString text = _message.value_or(QString());
  for (const char* prefix : {"No ", "Could not", "Scan cancelled", "Scan failed", "Enter the"}) {
    if (text.startsWith(QLatin1String(prefix))) return true;
  }
  return false;
}

QColor AddPrinterWizardModel::messageColor() const {
  return messageIsError() ? ThemeColors::error : ThemeColors::primary;
}

QString AddPrinterWizardModel::emptyListText() const {
  if (!availableDevices().isEmpty() || showScanProgress()) return {};
  return _hasScanned ? QStringLiteral("No printers in the list yet.")
                     : QStringLiteral("Scan your network or check an IP to list printers here.");
}

bool AddPrinterWizardModel::deviceListScrolls() const { return availableDevices().size() > inlineDeviceLimit; }

// ---------------------------------------------------------------------------------------
// Credential and confirm steps

AddPrinterWizardModel::CredentialContent AddPrinterWizardModel::credentialContent() const {
  if (_brand == PrinterType::prusa) return CredentialContent::prusa;
  if (_brand == PrinterType::elegoo) return CredentialContent::elegooCc2;
  return CredentialContent::bambu;
}

QString AddPrinterWizardModel::credentialLabel() const {
  if (isMoonraker()) return QStringLiteral("Moonraker API key (only if required)");
  if (_brand == PrinterType::prusa) return QStringLiteral("PrusaLink password / API key");
  if (_brand == PrinterType::bambu) return QStringLiteral("Bambu LAN Access Code");
  if (_brand == PrinterType::elegoo) return QStringLiteral("Centauri Carbon 2 access code");
  return QStringLiteral("LAN credential");
}

QString AddPrinterWizardModel::credentialHelper() const {
  if (isMoonraker()) {
    return QStringLiteral(
        "Leave empty \u2014 most printers don't need one. Only if registering says a key is required: copy it from "
        "the printer's web page settings.");
  }
  if (_brand == PrinterType::prusa) {
    return QStringLiteral(
        "MK4, MK4S, XL, CORE One: copy the Password from Connect \u2192 Settings \u2192 PrusaLink. Older Mini/MK3: "
        "use the API key if shown instead.");
  }
  if (_brand == PrinterType::bambu) {
    return QStringLiteral("On the printer: Settings \u2192 WLAN \u2192 LAN \u2192 8-digit access code.");
  }
  if (_brand == PrinterType::elegoo) {
    return QStringLiteral("Shown on the printer's LAN Only Mode screen. If the printer shows no code, try 907318.");
  }
  return QStringLiteral("Select a printer above to see the required credential.");
}

QString AddPrinterWizardModel::credentialToggleTooltip() const {
  return _obscureCredential ? QStringLiteral("Show") : QStringLiteral("Hide");
}

QString AddPrinterWizardModel::savedCredentialLabel() const {
  return _brand == PrinterType::prusa ? QStringLiteral("saved PrusaLink password") : QStringLiteral("saved access code");
}

std::optional<QString> AddPrinterWizardModel::savedCredentialBanner() const {
  if (!_savedCredential || hasCredential()) return std::nullopt;
  // The label already starts with "saved": "Saved saved access code" would say it twice.
  QString label = savedCredentialLabel();
  label[0] = label[0].toUpper();
  return label + QStringLiteral(" available for ") +
         _savedCredential->lanSerial + QStringLiteral(".");
}

bool AddPrinterWizardModel::selectedSerialKnown() const {
  const auto device = selected();
  return device && hasKnownSerial(*device);
}

QString AddPrinterWizardModel::readSerialText() const {
  const auto device = selected();
  if (!device) return {};
  return QStringLiteral("Read from the printer: ") + displaySerial(device->brand, device->serial);
}

QString AddPrinterWizardModel::lookupButtonText() const {
  return _lookingUpSerial ? QStringLiteral("Looking up...") : QStringLiteral("Look up serial with access code");
}

bool AddPrinterWizardModel::showInvalidSerialHint() const { return hasCredential() && !hasValidSerial(); }

AddPrinterWizardModel::ConfirmContent AddPrinterWizardModel::confirmContent() const {
  const auto device = selected();
  if (!device) return ConfirmContent::noSelection;
  if (isKlipperDevice(*device)) return ConfirmContent::klipper;
  if (_brand == PrinterType::elegoo) return ConfirmContent::elegooResult;
  return ConfirmContent::model;
}

std::optional<QString> AddPrinterWizardModel::detectedMake() const {
  const auto device = selected();
  if (!device) return std::nullopt;
  const QString model = device->model.value_or(QString()).trimmed();
  if (model.isEmpty()) return std::nullopt;
  if (device->brand == PrinterType::bambu) return BambuHalcyMake::toHalcyName(model);
  return PrusaHalcyMake::toHalcyName(model);
}

QStringList AddPrinterWizardModel::modelOptions() const {
  if (_brand == PrinterType::bambu) return BambuHalcyMake::makeNames();
  if (_brand == PrinterType::prusa) return PrusaHalcyMake::makeNames();
  return {};
}

std::optional<QString> AddPrinterWizardModel::currentModelChoice() const {
  if (_brand == PrinterType::bambu) return selectedBambuMake();
  if (_brand == PrinterType::prusa) return _prusaMake;
  return std::nullopt;
}

QStringList AddPrinterWizardModel::moonrakerMakeOptions() const {
  if (_brand == PrinterType::qidi) return QidiHalcyMake::makeNames();
  if (_brand == PrinterType::snapmaker) return SnapmakerHalcyMake::makeNames();
  if (_brand == PrinterType::elegoo) {
    QStringList neptune;
    for (const QString& name : ElegooHalcyMake::makeNames()) {
      if (name.startsWith(QStringLiteral("Elegoo Neptune 4"))) neptune << name;
    }
    return neptune;
  }
  return {};
}

AddPrinterWizardModel::ModelNote AddPrinterWizardModel::modelNote() const {
  const std::optional<QString> current = currentModelChoice();
  const std::optional<QString> detected = detectedMake();
  if (current && detected && *current != *detected) {
    return {ModelNote::Kind::overriding,
            QStringLiteral("Overriding the detected model (") + *detected +
                QStringLiteral("). The wrong model sends incompatible G-code and can fail prints or damage the "
                               "printer.")};
  }
  if (!current && !detected) {
    return {ModelNote::Kind::pickHint,
            QStringLiteral("Pick the model that matches your hardware \u2014 it sets the G-code Bridge sends this "
                           "printer.")};
  }
  return {};
}

QList<AddPrinterWizardModel::ResultRow> AddPrinterWizardModel::elegooResultRows() const {
  const auto device = selected();
  if (!device) return {};
  return {
      {QStringLiteral("Manufacturer"), device->manufacturer()},
      {QStringLiteral("Model"), discoveredListTitle(*device)},
      {QStringLiteral("IP address"), device->ip},
      {QStringLiteral("Serial"), hasKnownSerial(*device) ? displaySerial(device->brand, device->serial)
                                                         : QStringLiteral("not reported")},
      {QStringLiteral("Protocol"), protocolLabel(device->elegooProtocol)},
  };
}

QString AddPrinterWizardModel::elegooResultNote() const {
  if (isElegooCc2()) {
    return QStringLiteral("Registering will check the access code with the printer, then connect and start reporting "
                          "status.");
  }
  return QStringLiteral(
      "No access code is needed \u2014 the Centauri Carbon's control channel is unauthenticated on the LAN. "
      "Registering will connect over SDCP and start reporting status.");
}

// ---------------------------------------------------------------------------------------
// Actions

void AddPrinterWizardModel::selectBrand(PrinterType brand) {
  if (_brand != brand) {
    _selectedKey.reset();
    _savedCredential.reset();
    _prusaMake = defaultPrusaMake;
    _bambuMakes.clear();
    _moonrakerMakes.clear();
    _ip.clear();
    _serial.clear();
    _credential.clear();
  }
  _brand = brand;
  _message.reset();
  _hasScanned = false;
  _stepIndex = 1;
  _emitChanged();
}

void AddPrinterWizardModel::next() {
  if (!canAdvance() || formBusy()) return;
  const int index = stepIndex();
  if (index >= steps().size() - 1) return;
  _stepIndex = index + 1;
  _emitChanged();
}

void AddPrinterWizardModel::back() {
  const int index = stepIndex();
  if (index <= 0) return;
  _stepIndex = index - 1;
  _emitChanged();
}

void AddPrinterWizardModel::toggleObscureCredential() {
  _obscureCredential = !_obscureCredential;
  _emitChanged();
}

void AddPrinterWizardModel::applyDeviceSelection(const QString& key, bool offerReuse) {
  const std::optional<DiscoveredDevice> device = deviceForKey(key);
  _selectedKey = key;
  _savedCredential.reset();
  if (device) {
    _ip = device->ip;
    _serial = hasKnownSerial(*device) ? device->serial : QString();
    _syncPrusaMake(*device);
    _syncBambuMake(*device);
    _syncMoonrakerMake(*device);
  }
  _emitChanged();
  if (offerReuse) runDetached(_afterDeviceContextChanged());
}

void AddPrinterWizardModel::useSavedCredential() {
  if (!_savedCredential || formBusy()) return;
  const SavedLanCredential saved = *_savedCredential;
  const QString label = savedCredentialLabel();
  const auto device = selected();
  const QString address = device ? device->ip.trimmed() : _ip.trimmed();
  _credential = saved.accessCode;
  if (_serial.trimmed().isEmpty() && !address.isEmpty() && address == saved.ipAddress.trimmed() &&
      BambuMqttProbe::looksLikeBambuLanSerial(saved.lanSerial)) {
    _serial = saved.lanSerial;
  }
  _message = QStringLiteral("Using ") + label + QStringLiteral(" for ") + saved.lanSerial + QStringLiteral(".");
  _emitChanged();
}

void AddPrinterWizardModel::pickMoonrakerMake(const QString& make) {
  if (!_selectedKey || make.isEmpty()) return;
  _moonrakerMakes.insert(*_selectedKey, make);
  _emitChanged();
}

QCoro::Task<> AddPrinterWizardModel::pickModel(QString make) {
  if (make.isEmpty()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  const std::optional<QString> detected = detectedMake();
  if (detected && *detected != make) {
    Question question{Question::Kind::overrideModel, QStringLiteral("Override the detected model?"),
                      QStringLiteral("Discovery detected this printer as ") + *detected +
                          QStringLiteral(", but you are choosing ") + make +
                          QStringLiteral(".\n\nThe model determines the G-code and motion commands Bridge sends. "
                                         "Selecting the wrong model can cause failed prints or physically damage "
                                         "the printer. Only override if you are certain the detected model is "
                                         "wrong."),
                      QStringLiteral("Keep ") + *detected, QStringLiteral("Use ") + make};
    QCoro::Task<bool> asking = _ask(std::move(question));
    const bool yes = co_await std::move(asking);
    if (!self || !self->_shown || !yes) {
      // The view shows the make that stays.
      if (self && self->_shown) self->_emitChanged();
      co_return;
    }
  }
  if (_brand == PrinterType::bambu) {
    if (_selectedKey) _bambuMakes.insert(*_selectedKey, make);
  } else if (_brand == PrinterType::prusa) {
    _prusaMake = make;
  }
  _emitChanged();
}

QCoro::Task<> AddPrinterWizardModel::scan() {
  if (!_manager || formBusy() || searchBlockedOnPrusaSecret()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  _scanning = true;
  _hasScanned = false;
  _message.reset();
  _emitChanged();

  DiscoveryRequest request;
  request.brand = _brand;
  const QString secret = _credential.trimmed();
  if (!secret.isEmpty()) request.prusaSecret = secret;
  request.prusaUsername = prusaUsername();
  auto discovery = tryAwait(_manager->discoverPrinters(request));
  const Attempt<int> attempt = co_await std::move(discovery);
  if (!self || !self->_shown) co_return;

  if (!attempt.failed()) {
    _clearSelectionIfUnavailable();
    _seedBambuMakesFromDiscovery();
    const QList<DiscoveredDevice> available = availableDevices();
    const int found = *attempt.value;
    _hasScanned = true;
    if (!available.isEmpty()) {
      _message = QStringLiteral("Found %1 printer%2. Select the one you want, then continue.")
                     .arg(available.size())
                     .arg(plural(available.size()));
    } else if (found >= 1) {
      _message = QStringLiteral("Found %1 printer%2, but %3 already connected.")
                     .arg(found)
                     .arg(plural(found))
                     .arg(found == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
    } else {
      _message = QStringLiteral(
          "No printers found on your network.\n\n"
          "\u2022 Enter the printer IP above and tap Check IP\n"
          "\u2022 Bambu: Settings \u2192 WLAN \u2192 enable LAN Mode + Developer Mode\n"
          "\u2022 Prusa: Connect \u2192 Settings \u2192 PrusaLink \u2192 Enable \u2192 copy Password\n"
          "\u2022 Elegoo Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode\n"
          "\u2022 Elegoo Neptune 4 / QIDI / Snapmaker U1: just connect it to this network");
    }
    _scanning = false;
    _emitChanged();
    if (!_selectedKey && !available.isEmpty()) applyDeviceSelection(available.first().deviceKey());
    co_return;
  }
  _hasScanned = true;
  try {
    std::rethrow_exception(attempt.failure);
  } catch (const DiscoveryCancelledException&) {
    _message = scanCancelled;
  } catch (...) {
    _message = QStringLiteral("Scan failed: ") + describeException(attempt.failure);
  }
  _scanning = false;
  _emitChanged();
}

void AddPrinterWizardModel::cancelScan() {
  if (_manager) _manager->cancelDiscovery();
  _scanning = false;
  _hasScanned = true;
  _message = scanCancelled;
  _emitChanged();
}

QCoro::Task<> AddPrinterWizardModel::checkIp() {
  if (!_manager || formBusy()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  const QString address = _ip.trimmed();
  if (address.isEmpty()) {
    _message = QStringLiteral("Enter an IP address.");
    _emitChanged();
    co_return;
  }
  _checkingIp = true;
  _message.reset();
  _emitChanged();

  const QString secret = _credential.trimmed();
  if (secret.isEmpty() && _brand == PrinterType::prusa) {
    _message = QStringLiteral("Enter the PrusaLink password first \u2014 Prusa needs it to answer.");
    _checkingIp = false;
    _emitChanged();
    co_return;
  }

  std::exception_ptr failure;
  try {
    // Arguments as named locals: no temporaries inside the awaited expression.
    std::optional<QString> secretArg;
    if (!secret.isEmpty()) secretArg = secret;
    const QString user = prusaUsername();
    QCoro::Task<QList<DiscoveredDevice>> check = _manager->discoverAtIp(address, _brand, secretArg, user);
    const QList<DiscoveredDevice> found = co_await std::move(check);
    if (!self || !self->_shown) co_return;
    if (found.isEmpty()) {
      _selectedKey.reset();
      if (_brand == PrinterType::prusa) {
        _message = QStringLiteral("No printer found at ") + address +
                   QStringLiteral("\n\nConfirm PrusaLink is enabled and the password/username are correct.");
      } else if (_brand == PrinterType::elegoo) {
        _message = QStringLiteral("No Elegoo printer answered at ") + address +
                   QStringLiteral("\n\nConfirm the printer is on this network and, on a Centauri Carbon 2, that LAN "
                                  "Only Mode is enabled (Settings \u2192 Network).");
      } else if (_brand == PrinterType::qidi || _brand == PrinterType::snapmaker) {
        _message = QStringLiteral("No ") +
                   (_brand == PrinterType::qidi ? QStringLiteral("QIDI") : QStringLiteral("Snapmaker")) +
                   QStringLiteral(" printer answered at ") + address +
                   QStringLiteral("\n\nConfirm the printer is on and on this network \u2014 the address is on its "
                                  "screen under Settings \u2192 Network.");
      } else {
        _message = QStringLiteral("No printer found at ") + address +
                   QStringLiteral("\n\nConfirm the printer is on this network and has LAN Mode + Developer Mode "
                                  "enabled (Settings \u2192 WLAN).");
      }
      _emitChanged();
    } else {
      DiscoveredDevice device = found.first();
      applyDeviceSelection(device.deviceKey(), false);
      if (device.brand == PrinterType::prusa || (!hasKnownSerial(device) && !secret.isEmpty())) {
        QCoro::Task<std::optional<DiscoveredDevice>> enrich =
            _manager->enrichDiscoveredDevice(secret, device.deviceKey(), user);
        const std::optional<DiscoveredDevice> enriched = co_await std::move(enrich);
        if (!self || !self->_shown) co_return;
        if (enriched) {
          device = *enriched;
          applyDeviceSelection(device.deviceKey(), false);
        }
      }
      if (device.brand == PrinterType::prusa) {
        // The title names the brand already ("Prusa MK4", or "Prusa" alone).
        _message = hasKnownSerial(device) ? QStringLiteral("Found ") + discoveredListTitle(device) +
                                                QStringLiteral(" at ") + device.ip + QStringLiteral(".")
                                          : QStringLiteral("Found a Prusa at ") + device.ip +
                                                QStringLiteral(" but could not read serial \u2014 check password.");
      } else if (isKlipperDevice(device)) {
        _message = QStringLiteral("Found a Klipper printer at ") + device.ip + QStringLiteral(".");
      } else if (device.brand == PrinterType::elegoo) {
        _message = QStringLiteral("Found ") + discoveredListTitle(device) + QStringLiteral(" at ") + device.ip +
                   QStringLiteral(" via ") + protocolLabel(device.elegooProtocol) + QStringLiteral(".");
      } else {
        _message = QStringLiteral("Found a Bambu at ") + device.ip + QStringLiteral(".");
      }
      _emitChanged();
      co_await _afterDeviceContextChanged();
      if (!self || !self->_shown) co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !self->_shown) co_return;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::invalid_argument& e) {
      _message = QString::fromUtf8(e.what());
    } catch (const PrusaLinkCredentialRefused& e) {
      // A printer answered there: it refused the password or key, which is no "not found".
      _selectedKey.reset();
      _message = e.message();
    } catch (...) {
      _message = QStringLiteral("Check failed: ") + describeException(failure);
    }
  }
  _checkingIp = false;
  _emitChanged();
}

QCoro::Task<> AddPrinterWizardModel::lookupSerial() {
  if (!_manager || formBusy()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  const std::optional<DiscoveredDevice> device = selected();
  if (!device || !hasCredential()) {
    _message = QStringLiteral("Enter the Bambu LAN access code first.");
    _emitChanged();
    co_return;
  }
  _lookingUpSerial = true;
  _message = QStringLiteral("Looking up Bambu printer details...");
  _emitChanged();
  auto lookup = tryAwait(_manager->enrichDiscoveredDevice(_credential.trimmed(), device->deviceKey()));
  const Attempt<std::optional<DiscoveredDevice>> attempt = co_await std::move(lookup);
  if (!self || !self->_shown) co_return;
  // A failed lookup leaves its message as it was; the button works again.
  if (!attempt.failed()) {
    const std::optional<DiscoveredDevice>& enriched = *attempt.value;
    if (!enriched || !hasKnownSerial(*enriched)) {
      _message = QStringLiteral(
          "Could not read the serial automatically. Make sure Developer Mode is enabled (not just LAN Mode) \u2014 it "
          "is required for LAN discovery. Otherwise, check the access code or enter the serial manually from "
          "Settings \u2192 WLAN \u2192 LAN.");
    } else {
      applyDeviceSelection(enriched->deviceKey());
      _message = QStringLiteral("Found serial ") + displaySerial(enriched->brand, enriched->serial) + QStringLiteral(".");
    }
  }
  _lookingUpSerial = false;
  _emitChanged();
}

QCoro::Task<> AddPrinterWizardModel::addPrinter(bool addAnother) {
  const std::optional<DiscoveredDevice> device = selected();
  if (!_manager || !device || !canAdd() || formBusy()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  _registering = true;
  _registeringDevice = device;
  _emitChanged();

  std::optional<QString> bambuMake;
  if (_brand == PrinterType::bambu) bambuMake = selectedBambuMake();
  std::optional<QString> moonrakerMake;
  if (isMoonraker()) moonrakerMake = selectedMoonrakerMake();
  std::optional<QString> prusaMake;
  if (_brand == PrinterType::prusa) prusaMake = _prusaMake;
  auto adding = tryAwait(_manager->addPrinter(_credential.trimmed(), bambuMake, *device, effectiveSerial(),
                                              moonrakerMake, prusaMake, prusaUsername()));
  const Attempt<void> attempt = co_await std::move(adding);
  // Discarded meanwhile: the printer is added all the same, and nothing is shown.
  if (!self || !self->_shown) co_return;
  if (attempt.failed()) {
    _registeringDevice.reset();
    _registering = false;
    _emitChanged();
    emit notice(describeException(attempt.failure));
    co_return;
  }
  if (!addAnother) {
    _finish();
    co_return;
  }
  const QString title = deviceTileTitle(*device);
  _resetForAnother(*device);
  _clearSelectionIfUnavailable();
  _registering = false;
  _emitChanged();
  emit notice(title + QStringLiteral(" registered. Set up the next printer."));
}

QCoro::Task<> AddPrinterWizardModel::requestClose() {
  if (!_shown) co_return;
  if (!hasUnsavedProgress()) {
    _finish();
    co_return;
  }
  if (_askingDiscard) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  _askingDiscard = true;
  Question question{Question::Kind::discard, QStringLiteral("Discard printer setup?"),
                    QStringLiteral("This closes Add Printer and clears your scan results and entries. The printer "
                                   "will not be registered."),
                    QStringLiteral("Keep editing"), QStringLiteral("Discard")};
  QCoro::Task<bool> asking = _ask(std::move(question));
  const bool yes = co_await std::move(asking);
  if (!self) co_return;
  _askingDiscard = false;
  if (_shown && yes) _finish();
}

QCoro::Task<> AddPrinterWizardModel::refreshSavedCredential() {
  if (!_manager) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  const std::optional<DiscoveredDevice> device = selected();
  const QString address = device ? device->ip : _ip.trimmed();
  std::optional<QString> serial;
  if (device && hasKnownSerial(*device)) {
    serial = device->serial;
  } else if (!_serial.trimmed().isEmpty()) {
    serial = _serial.trimmed();
  }
  // The last answer to arrive wins; a failed lookup keeps what was known.
  auto lookup = tryAwait(_manager->savedLanCredentialFor(address, serial));
  const Attempt<std::optional<SavedLanCredential>> attempt = co_await std::move(lookup);
  if (!self || !self->_shown || attempt.failed()) co_return;
  if (_savedCredential == *attempt.value) co_return;
  _savedCredential = *attempt.value;
  _emitChanged();
}

// ---------------------------------------------------------------------------------------
// Private

QCoro::Task<> AddPrinterWizardModel::_afterDeviceContextChanged() {
  const QPointer<AddPrinterWizardModel> self(this);
  co_await refreshSavedCredential();
  if (!self || !self->_shown) co_return;
  if (_savedCredential && !hasCredential()) co_await _offerReuseSavedCredential();
}

QCoro::Task<> AddPrinterWizardModel::_offerReuseSavedCredential() {
  if (!_savedCredential || hasCredential()) co_return;
  const QPointer<AddPrinterWizardModel> self(this);
  const SavedLanCredential saved = *_savedCredential;
  const QString label = savedCredentialLabel();
  Question question{Question::Kind::reuse, QStringLiteral("Reuse ") + label + QStringLiteral("?"),
                    QStringLiteral("This printer was connected before (serial ") + saved.lanSerial +
                        QStringLiteral("). Reuse your previous ") + label + QStringLiteral("?"),
                    QStringLiteral("Enter new"), QStringLiteral("Reuse ") + label};
  QCoro::Task<bool> asking = _ask(std::move(question));
  const bool yes = co_await std::move(asking);
  if (!self || !self->_shown || !yes) co_return;
  const auto device = selected();
  const QString address = device ? device->ip.trimmed() : _ip.trimmed();
  _credential = saved.accessCode;
  if (_serial.trimmed().isEmpty() && !address.isEmpty() && address == saved.ipAddress.trimmed() &&
      BambuMqttProbe::looksLikeBambuLanSerial(saved.lanSerial)) {
    _serial = saved.lanSerial;
  }
  _message = QStringLiteral("Restored ") + label + QStringLiteral(" for ") + saved.lanSerial + QStringLiteral(".");
  _emitChanged();
}

QCoro::Task<bool> AddPrinterWizardModel::_ask(Question question) {
  if (!_asker) co_return false;
  // A copy: the question may outlive the model.
  const Asker asker = _asker;
  try {
    QCoro::Task<bool> answer = asker(std::move(question));
    co_return co_await std::move(answer);
  } catch (...) {
    co_return false;
  }
}

void AddPrinterWizardModel::_onManagerChanged() {
  if (!_shown) return;
  _seedBambuMakesFromDiscovery();
  _emitChanged();
}

void AddPrinterWizardModel::_seedBambuMakesFromDiscovery() {
  if (!_manager) return;
  for (const DiscoveredDevice& device : _manager->discovered()) {
    if (device.brand != PrinterType::bambu) continue;
    const QString key = device.deviceKey();
    if (_bambuMakes.value(key).has_value()) continue;
    const QString model = device.model.value_or(QString()).trimmed();
    _bambuMakes.insert(key, model.isEmpty() ? std::nullopt : std::optional<QString>(BambuHalcyMake::toHalcyName(model)));
  }
}

void AddPrinterWizardModel::_clearSelectionIfUnavailable() {
  if (_selectedKey && !deviceForKey(_selectedKey)) _selectedKey.reset();
}

void AddPrinterWizardModel::_syncBambuMake(const DiscoveredDevice& device) {
  if (device.brand != PrinterType::bambu) return;
  const QString key = device.deviceKey();
  if (_bambuMakes.value(key).has_value()) return;
  const QString model = device.model.value_or(QString()).trimmed();
  _bambuMakes.insert(key, model.isEmpty() ? std::nullopt : std::optional<QString>(BambuHalcyMake::toHalcyName(model)));
}

void AddPrinterWizardModel::_syncMoonrakerMake(const DiscoveredDevice& device) {
  if (!isKlipperDevice(device)) return;
  const QString key = device.deviceKey();
  if (_moonrakerMakes.contains(key)) return;
  // Klipper printers report no model; the one candidate of the brand, or the make the
  // printer's host name names, saves the user opening the list for it.
  const QStringList options = moonrakerMakeOptions();
  std::optional<QString> make;
  if (options.size() == 1) {
    make = options.first();
  } else if (_brand == PrinterType::qidi) {
    make = qidiMakeNamedBy(device.name);
    if (!make) make = qidiMakeNamedBy(device.model.value_or(QString()));
  }
  if (make && options.contains(*make)) _moonrakerMakes.insert(key, *make);
}

void AddPrinterWizardModel::_syncPrusaMake(const DiscoveredDevice& device) {
  if (device.brand != PrinterType::prusa) return;
  if (const auto suggested = PrusaHalcyMake::suggestFromHostname(device.name)) {
    _prusaMake = *suggested;
    return;
  }
  const QString model = device.model.value_or(QString()).trimmed();
  if (!model.isEmpty()) _prusaMake = PrusaHalcyMake::toHalcyName(model);
}

void AddPrinterWizardModel::_resetForAnother(const DiscoveredDevice& registered) {
  const QString key = registered.deviceKey();
  _registeringDevice.reset();
  _selectedKey.reset();
  _prusaMake = defaultPrusaMake;
  _bambuMakes.remove(key);
  _moonrakerMakes.remove(key);
  _serial.clear();
  _credential.clear();
  _savedCredential.reset();
  _message.reset();
  _stepIndex = 1;
}

void AddPrinterWizardModel::_finish() {
  if (!_shown) return;
  _shown = false;
  if (_manager && (_scanning || _manager->discovering())) _manager->cancelDiscovery();
  if (_manager) disconnect(_manager, nullptr, this, nullptr);
  emit closeRequested();
}

void AddPrinterWizardModel::_emitChanged() {
  // Keep the stored position inside the order, so Back and Next count from what shows.
  _stepIndex = stepIndex();
  emit changed();
}
