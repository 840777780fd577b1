#include "ui/wizard/add_printer_wizard_model.h"

#include <algorithm>

#include "core/async.h"
#include "core/errors.h"
#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"
#include "services/bridge_manager_api.h"
#include "ui/theme.h"
#include "ui/wizard/wizard_brands.h"

namespace {

const QString defaultPrusaMake = QStringLiteral("Prusa MK4");
const QString defaultUsername = QStringLiteral("maker");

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
  if (wizard_brands::isMoonrakerBrand(_brand)) return true;
  const auto device = selected();
  return device && wizard_brands::isKlipperDevice(*device);
}

bool AddPrinterWizardModel::isElegooCc2() const {
  if (wizard_brands::credentialStep(_brand) != BrandGuide::CredentialStep::afterFindIfCc2) return false;
  const auto device = selected();
  return device && device->elegooProtocol == ElegooProtocol::cc2;
}

bool AddPrinterWizardModel::registrationSupported() const {
  return !(wizard_brands::showsDiscoveryResult(_brand) && !selected());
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
  return wizard_brands::searchNeedsCredential(_brand) && !hasCredential();
}

// ---------------------------------------------------------------------------------------
// Steps and gates

QList<AddPrinterWizardModel::Step> AddPrinterWizardModel::steps() const {
  return wizard_brands::steps(_brand, isElegooCc2());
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
      // Asked before the search: the printer's serial comes with what the search finds.
      if (wizard_brands::credentialStep(_brand) == BrandGuide::CredentialStep::beforeFind) return hasCredential();
      return hasCredential() && hasValidSerial();
    case Step::confirm:
      return canAdd();
  }
  return false;
}

bool AddPrinterWizardModel::hasValidSerial() const {
  if (isMoonraker()) return _selectedKey.has_value();
  return wizard_brands::hasValidSerial(_brand, effectiveSerial());
}

bool AddPrinterWizardModel::canAdd() const {
  if (!_selectedKey) return false;
  if (!wizard_brands::credentialOptional(_brand, isMoonraker(), isElegooCc2()) && !hasCredential()) return false;
  if (!hasValidSerial()) return false;
  if (wizard_brands::modelChoice(_brand) == BrandGuide::ModelChoice::requiredFromList && !selectedBambuMake()) return false;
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
      return wizard_brands::credentialStepTitle(_brand);
    case Step::confirm:
      return wizard_brands::showsDiscoveryResult(_brand) && !registrationSupported() ? QStringLiteral("Discovery result")
                                                                       : QStringLiteral("Confirm the model");
  }
  return {};
}

QString AddPrinterWizardModel::dialogTitle() const { return wizard_brands::dialogTitle(_brand); }

QString AddPrinterWizardModel::stepCounterText() const {
  return QStringLiteral("STEP %1 OF %2").arg(stepIndex() + 1).arg(steps().size());
}

QColor AddPrinterWizardModel::brandColor(std::optional<PrinterType> brand) { return wizard_brands::color(brand); }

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

QList<AddPrinterWizardModel::BrandInfo> AddPrinterWizardModel::brands() { return wizard_brands::brands(); }

QString AddPrinterWizardModel::brandIntro() {
  return QStringLiteral("Add one brand at a time \u2014 you can add another right afterwards.");
}

AddPrinterWizardModel::SetupHelp AddPrinterWizardModel::setupHelp() const { return wizard_brands::setupHelp(_brand); }

QString AddPrinterWizardModel::protocolLabel(std::optional<ElegooProtocol> protocol) {
  return wizard_brands::protocolLabel(protocol);
}

QString AddPrinterWizardModel::deviceTileTitle(const DiscoveredDevice& device) {
  return wizard_brands::deviceTileTitle(device);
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
  switch (wizard_brands::credentialForm(_brand)) {
    case BrandGuide::CredentialForm::passwordAndUser:
      return CredentialContent::prusa;
    case BrandGuide::CredentialForm::accessCode:
      return CredentialContent::elegooCc2;
    case BrandGuide::CredentialForm::accessCodeAndSerial:
      break;
  }
  return CredentialContent::bambu;
}

QString AddPrinterWizardModel::credentialLabel() const { return wizard_brands::credentialLabel(_brand, isMoonraker()); }

QString AddPrinterWizardModel::credentialHelper() const {
  return wizard_brands::credentialHelper(_brand, isMoonraker());
}

QString AddPrinterWizardModel::credentialToggleTooltip() const {
  return _obscureCredential ? QStringLiteral("Show") : QStringLiteral("Hide");
}

QString AddPrinterWizardModel::savedCredentialLabel() const { return wizard_brands::savedCredentialLabel(_brand); }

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
  if (wizard_brands::isKlipperDevice(*device)) return ConfirmContent::klipper;
  if (wizard_brands::showsDiscoveryResult(_brand)) return ConfirmContent::elegooResult;
  return ConfirmContent::model;
}

std::optional<QString> AddPrinterWizardModel::detectedMake() const {
  const auto device = selected();
  if (!device) return std::nullopt;
  return wizard_brands::detectedMake(*device);
}

QStringList AddPrinterWizardModel::modelOptions() const { return wizard_brands::modelOptions(_brand); }

std::optional<QString> AddPrinterWizardModel::currentModelChoice() const {
  switch (wizard_brands::modelChoice(_brand)) {
    case BrandGuide::ModelChoice::requiredFromList:
      return selectedBambuMake();
    case BrandGuide::ModelChoice::fromList:
      return _prusaMake;
    case BrandGuide::ModelChoice::none:
      break;
  }
  return std::nullopt;
}

QStringList AddPrinterWizardModel::moonrakerMakeOptions() const {
  return wizard_brands::moonrakerMakeOptions(_brand);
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
      wizard_brands::rememberedSerialFits(saved.lanSerial)) {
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

// ---------------------------------------------------------------------------------------
// Private

void AddPrinterWizardModel::_onManagerChanged() {
  if (!_shown) return;
  _seedBambuMakesFromDiscovery();
  _emitChanged();
}

void AddPrinterWizardModel::_seedBambuMakesFromDiscovery() {
  if (!_manager) return;
  for (const DiscoveredDevice& device : _manager->discovered()) _syncBambuMake(device);
}

void AddPrinterWizardModel::_clearSelectionIfUnavailable() {
  if (_selectedKey && !deviceForKey(_selectedKey)) _selectedKey.reset();
}

void AddPrinterWizardModel::_syncBambuMake(const DiscoveredDevice& device) {
  if (wizard_brands::modelChoice(device.brand) != BrandGuide::ModelChoice::requiredFromList) return;
  const QString key = device.deviceKey();
  if (_bambuMakes.value(key).has_value()) return;
  _bambuMakes.insert(key, wizard_brands::makeOf(device.brand, device));
}

void AddPrinterWizardModel::_syncMoonrakerMake(const DiscoveredDevice& device) {
  if (!wizard_brands::isKlipperDevice(device)) return;
  const QString key = device.deviceKey();
  if (_moonrakerMakes.contains(key)) return;
  // Klipper printers report no model; the one candidate of the brand, or the make the
  // printer's host name names, saves the user opening the list for it.
  const QStringList options = moonrakerMakeOptions();
  std::optional<QString> make;
  if (options.size() == 1) {
    make = options.first();
  } else {
    make = wizard_brands::klipperMakeNamedBy(_brand, device);
  }
  if (make && options.contains(*make)) _moonrakerMakes.insert(key, *make);
}

void AddPrinterWizardModel::_syncPrusaMake(const DiscoveredDevice& device) {
  if (wizard_brands::modelChoice(device.brand) != BrandGuide::ModelChoice::fromList) return;
  if (const auto make = wizard_brands::makeOf(device.brand, device)) _prusaMake = *make;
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
