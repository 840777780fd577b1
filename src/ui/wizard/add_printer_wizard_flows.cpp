#include <stdexcept>

#include "core/async.h"
#include "core/errors.h"
#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"
#include "lan/discovery_cancellation.h"
#include "printers/prusa/prusa_link_auth.h"
#include "services/bridge_manager_api.h"
#include "ui/wizard/add_printer_wizard_model.h"
#include "ui/wizard/wizard_brands.h"

// The wizard's waits: scans, checks, look-ups, registration and the questions. Each
// re-checks that the wizard is still shown after every wait.

namespace {

const QString scanCancelledText = QStringLiteral("Scan cancelled. Try entering the printer IP manually.");

QString pluralS(int count) { return count == 1 ? QString() : QStringLiteral("s"); }

}  // namespace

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
  if (wizard_brands::modelChoice(_brand) == BrandGuide::ModelChoice::requiredFromList) {
    if (_selectedKey) _bambuMakes.insert(*_selectedKey, make);
  } else if (wizard_brands::modelChoice(_brand) == BrandGuide::ModelChoice::fromList) {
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
                     .arg(pluralS(available.size()));
    } else if (found >= 1) {
      _message = QStringLiteral("Found %1 printer%2, but %3 already connected.")
                     .arg(found)
                     .arg(pluralS(found))
                     .arg(found == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
    } else {
      _message = wizard_brands::noPrintersFound();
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
    _message = scanCancelledText;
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
  _message = scanCancelledText;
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
  if (secret.isEmpty() && wizard_brands::searchNeedsCredential(_brand)) {
    _message = wizard_brands::credentialFirstMessage(_brand);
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
      _message = wizard_brands::notFoundAt(_brand, address);
      _emitChanged();
    } else {
      DiscoveredDevice device = found.first();
      applyDeviceSelection(device.deviceKey(), false);
      if (wizard_brands::needsEnrichment(device, !secret.isEmpty())) {
        QCoro::Task<std::optional<DiscoveredDevice>> enrich =
            _manager->enrichDiscoveredDevice(secret, device.deviceKey(), user);
        const std::optional<DiscoveredDevice> enriched = co_await std::move(enrich);
        if (!self || !self->_shown) co_return;
        if (enriched) {
          device = *enriched;
          applyDeviceSelection(device.deviceKey(), false);
        }
      }
      _message = wizard_brands::foundAt(device);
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

  AddPrinterRequest request;
  request.device = *device;
  request.accessCredential = _credential.trimmed();
  request.serial = effectiveSerial();
  if (isMoonraker()) {
    request.model = selectedMoonrakerMake();
  } else {
    request.model = currentModelChoice();
  }
  request.prusaUsername = prusaUsername();
  auto adding = tryAwait(_manager->addPrinter(std::move(request)));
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
      wizard_brands::rememberedSerialFits(saved.lanSerial)) {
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

