#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/models.h"

// What the add-printer wizard shows and asks for one brand: its place and colour in
// the chooser, titles, setup help, the credential it needs and when, its serial rule,
// model lists and the messages of an address check. The family that speaks to the
// brand's printers gives it; the window holds no brand's texts itself.
struct BrandGuide {
  // When the wizard asks for the credential.
  enum class CredentialStep {
    beforeFind,       // it identifies the printers found (PrusaLink)
    afterFind,        // always, once a printer is chosen
    afterFindIfCc2,   // only for a Centauri Carbon 2
    never,
  };
  // The credential step's form.
  enum class CredentialForm { accessCodeAndSerial, passwordAndUser, accessCode };
  // How the model is chosen on the last step.
  enum class ModelChoice {
    none,
    requiredFromList,  // read from the printer, else picked (Bambu)
    fromList,          // suggested from the host name or model text (Prusa)
  };

  PrinterType brand = PrinterType::bambu;
  // Place in the chooser, lowest first.
  int order = 0;
  QString name;
  QString models;
  // 0xAARRGGBB.
  quint32 color = 0xFF4DA3FF;
  QString dialogTitle;
  QString setupTitle;
  QString setupSubtitle;
  QStringList setupLines;
  // The line of the "nothing found" message that tells what to check on this brand.
  QString scanHint;

  CredentialStep credentialStep = CredentialStep::afterFind;
  CredentialForm credentialForm = CredentialForm::accessCodeAndSerial;
  QString credentialStepTitle = QStringLiteral("Enter LAN access code");
  QString credentialLabel = QStringLiteral("LAN credential");
  QString credentialHelper;
  QString savedCredentialLabel = QStringLiteral("saved access code");
  // A scan or address check cannot identify the printers without the credential, and
  // what an address check tells when it is missing.
  bool searchNeedsCredential = false;
  QString credentialFirstMessage;

  // Every printer of the brand speaks Moonraker (and its make is picked by the user).
  bool klipperOnly = false;
  // The last step shows what discovery read of the printer.
  bool showsDiscoveryResult = false;
  ModelChoice modelChoice = ModelChoice::none;

  // A serial the brand's printers could have.
  std::function<bool(const QString&)> validSerial = [](const QString&) { return false; };
  // The make names of the model list, and the make a found device names.
  std::function<QStringList()> modelOptions = [] { return QStringList(); };
  std::function<std::optional<QString>(const DiscoveredDevice&)> makeOf = [](const DiscoveredDevice&) {
    return std::optional<QString>();
  };
  // The Klipper makes offered, and the one a found printer's host name or model names.
  std::function<QStringList()> klipperMakes = [] { return QStringList(); };
  std::function<std::optional<QString>(const DiscoveredDevice&)> klipperMakeNamedBy = [](const DiscoveredDevice&) {
    return std::optional<QString>();
  };
  // An address check where nothing answered, and what one found.
  std::function<QString(const QString& address)> notFoundAt;
  std::function<QString(const DiscoveredDevice& device)> foundAt;
};

// The guides of every family of this build, in chooser order.
QList<BrandGuide> brandGuides();
// The brand's guide, or none.
std::optional<BrandGuide> brandGuide(PrinterType brand);
// Whether a found device is a Klipper printer (its make is picked by the user).
bool isKlipperDevice(const DiscoveredDevice& device);
bool isKlipperPrinter(const PrinterConfig& printer);
