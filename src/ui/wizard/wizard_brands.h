#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/models.h"
#include "printers/brand_guide.h"
#include "ui/wizard/add_printer_wizard_model.h"

// What the add-printer wizard knows per brand: step order, serial rules, titles,
// colours, setup help, credential texts, model lists and the messages of a check. The
// model asks here and holds no brand's texts itself.
namespace wizard_brands {

using Brand = std::optional<PrinterType>;
using Step = AddPrinterWizardModel::Step;
using BrandInfo = AddPrinterWizardModel::BrandInfo;
using SetupHelp = AddPrinterWizardModel::SetupHelp;

// The brands of the chooser, in its order.
QList<BrandInfo> brands();
QColor color(Brand brand);
QString dialogTitle(Brand brand);
SetupHelp setupHelp(Brand brand);

// Klipper printers speak Moonraker: QIDI and Snapmaker always, Elegoo's Neptune 4.
bool isKlipperDevice(const DiscoveredDevice& device);
bool isMoonrakerBrand(Brand brand);
QList<Step> steps(Brand brand, bool elegooCc2);
// Whether registering can go without a credential.
bool credentialOptional(Brand brand, bool moonraker, bool elegooCc2);
// A serial the brand's printers could have (Klipper printers are not asked).
bool hasValidSerial(Brand brand, const QString& serial);
// Whether a remembered credential's serial may fill the serial field.
bool rememberedSerialFits(const QString& serial);

QString credentialStepTitle(Brand brand);
QString credentialLabel(Brand brand, bool moonraker);
QString credentialHelper(Brand brand, bool moonraker);
QString savedCredentialLabel(Brand brand);

QString protocolLabel(std::optional<ElegooProtocol> protocol);
QString deviceTileTitle(const DiscoveredDevice& device);
// The make the printer's own model text names, for the override question.
std::optional<QString> detectedMake(const DiscoveredDevice& device);
// The make names of the brand's model list (brands whose model is chosen from one).
QStringList modelOptions(Brand brand);
// How the brand's model is chosen, and when its credential is asked for.
BrandGuide::ModelChoice modelChoice(Brand brand);
BrandGuide::CredentialForm credentialForm(Brand brand);
// A scan or address check needs the credential first; what to tell when it is missing.
bool searchNeedsCredential(Brand brand);
QString credentialFirstMessage(Brand brand);
BrandGuide::CredentialStep credentialStep(Brand brand);
// The last step shows what discovery read of the printer.
bool showsDiscoveryResult(Brand brand);
QStringList moonrakerMakeOptions(Brand brand);
// The Klipper make a printer's host name or model text names, where the brand's names
// can be read there.
std::optional<QString> klipperMakeNamedBy(Brand brand, const DiscoveredDevice& device);
// The make a found device names, for brands whose model is chosen from a list.
std::optional<QString> makeOf(Brand brand, const DiscoveredDevice& device);

// Check IP: nothing answered, whether a found printer is asked again with the
// credential, and what was found.
QString notFoundAt(Brand brand, const QString& address);
bool needsEnrichment(const DiscoveredDevice& device, bool haveSecret);
QString foundAt(const DiscoveredDevice& device);
// A scan that found nothing, with what to check per brand.
QString noPrintersFound();

}  // namespace wizard_brands
