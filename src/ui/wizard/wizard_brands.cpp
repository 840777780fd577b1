#include "ui/wizard/wizard_brands.h"

#include "printers/brand_guide.h"
#include "printers/discovered_device_display.h"
#include "printers/printer_family.h"

namespace wizard_brands {

namespace {

// The chosen brand's guide; a guide with the neutral texts while none is chosen.
BrandGuide guideOf(Brand brand) {
  if (brand) {
    if (std::optional<BrandGuide> guide = brandGuide(*brand)) return *guide;
  }
  BrandGuide none;
  none.dialogTitle = QStringLiteral("Add Printer");
  none.credentialHelper = QStringLiteral("Select a printer above to see the required credential.");
  return none;
}

}  // namespace

bool isKlipperDevice(const DiscoveredDevice& device) { return ::isKlipperDevice(device); }

bool isMoonrakerBrand(Brand brand) { return brand && guideOf(brand).klipperOnly; }

QList<Step> steps(Brand brand, bool elegooCc2) {
  using S = Step;
  using C = BrandGuide::CredentialStep;
  switch (guideOf(brand).credentialStep) {
    case C::beforeFind:
      return {S::brand, S::credential, S::find, S::confirm};
    case C::afterFindIfCc2:
      if (elegooCc2) return {S::brand, S::find, S::credential, S::confirm};
      return {S::brand, S::find, S::confirm};
    case C::never:
      return {S::brand, S::find, S::confirm};
    case C::afterFind:
      break;
  }
  return {S::brand, S::find, S::credential, S::confirm};
}

bool credentialOptional(Brand brand, bool moonraker, bool elegooCc2) {
  return moonraker || (guideOf(brand).credentialStep == BrandGuide::CredentialStep::afterFindIfCc2 && !elegooCc2);
}

bool hasValidSerial(Brand brand, const QString& serial) { return guideOf(brand).validSerial(serial); }

bool rememberedSerialFits(const QString& serial) {
  // Remembered credentials carry the serial of a printer whose serial the user types.
  for (const BrandGuide& guide : brandGuides()) {
    if (guide.modelChoice == BrandGuide::ModelChoice::requiredFromList && guide.validSerial(serial)) return true;
  }
  return false;
}

QString credentialStepTitle(Brand brand) { return guideOf(brand).credentialStepTitle; }

QString dialogTitle(Brand brand) { return guideOf(brand).dialogTitle; }

QColor color(Brand brand) { return QColor::fromRgba(guideOf(brand).color); }

QList<BrandInfo> brands() {
  QList<BrandInfo> infos;
  for (const BrandGuide& guide : brandGuides()) {
    infos << BrandInfo{guide.brand, guide.name, guide.models,
                       QStringLiteral(":/assets/brands/%1.svg").arg(valueName(guide.brand))};
  }
  return infos;
}

SetupHelp setupHelp(Brand brand) {
  // Before a brand is chosen the first brand's help shows.
  const BrandGuide guide = brand ? guideOf(brand) : brandGuides().value(0, guideOf(brand));
  return {guide.setupTitle, guide.setupSubtitle, guide.setupLines};
}

QString protocolLabel(std::optional<ElegooProtocol> protocol) { return elegooProtocolLabel(protocol); }

QString deviceTileTitle(const DiscoveredDevice& device) {
  const BrandGuide guide = guideOf(device.brand);
  if (guide.modelChoice == BrandGuide::ModelChoice::requiredFromList) {
    return guide.makeOf(device).value_or(guide.name + QStringLiteral(" printer"));
  }
  return discoveredListTitle(device);
}

QString credentialLabel(Brand brand, bool moonraker) {
  if (moonraker) return QStringLiteral("Moonraker API key (only if required)");
  return guideOf(brand).credentialLabel;
}

QString credentialHelper(Brand brand, bool moonraker) {
  if (moonraker) {
    return QStringLiteral(
        "Leave empty \u2014 most printers don't need one. Only if registering says a key is required: copy it from "
        "the printer's web page settings.");
  }
  return guideOf(brand).credentialHelper;
}

QString savedCredentialLabel(Brand brand) { return guideOf(brand).savedCredentialLabel; }

std::optional<QString> detectedMake(const DiscoveredDevice& device) {
  const QString model = device.model.value_or(QString()).trimmed();
  if (model.isEmpty()) return std::nullopt;
  return halcyMakeFor(device.brand, model, device.elegooProtocol);
}

QStringList modelOptions(Brand brand) { return guideOf(brand).modelOptions(); }

QStringList moonrakerMakeOptions(Brand brand) { return guideOf(brand).klipperMakes(); }

std::optional<QString> klipperMakeNamedBy(Brand brand, const DiscoveredDevice& device) {
  return guideOf(brand).klipperMakeNamedBy(device);
}

std::optional<QString> makeOf(Brand brand, const DiscoveredDevice& device) { return guideOf(brand).makeOf(device); }

BrandGuide::ModelChoice modelChoice(Brand brand) { return guideOf(brand).modelChoice; }

BrandGuide::CredentialForm credentialForm(Brand brand) { return guideOf(brand).credentialForm; }

bool searchNeedsCredential(Brand brand) { return guideOf(brand).searchNeedsCredential; }

QString credentialFirstMessage(Brand brand) { return guideOf(brand).credentialFirstMessage; }

BrandGuide::CredentialStep credentialStep(Brand brand) { return guideOf(brand).credentialStep; }

bool showsDiscoveryResult(Brand brand) { return guideOf(brand).showsDiscoveryResult; }

QString notFoundAt(Brand brand, const QString& address) {
  const BrandGuide guide = guideOf(brand);
  if (guide.notFoundAt) return guide.notFoundAt(address);
  return brandGuides().value(0, guide).notFoundAt(address);
}

bool needsEnrichment(const DiscoveredDevice& device, bool haveSecret) {
  return guideOf(device.brand).searchNeedsCredential || (!hasKnownSerial(device) && haveSecret);
}

QString foundAt(const DiscoveredDevice& device) {
  const BrandGuide guide = guideOf(device.brand);
  if (!::isKlipperDevice(device) && guide.foundAt) return guide.foundAt(device);
  return QStringLiteral("Found a Klipper printer at ") + device.ip + QStringLiteral(".");
}

QString noPrintersFound() {
  QString text = QStringLiteral(
      "No printers found on your network.\n\n"
      "\u2022 Enter the printer IP above and tap Check IP");
  for (const BrandGuide& guide : brandGuides()) {
    if (!guide.scanHint.isEmpty()) text += QStringLiteral("\n\u2022 ") + guide.scanHint;
  }
  return text;
}

}  // namespace wizard_brands
