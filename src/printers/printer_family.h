#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"
#include "core/models.h"

// What a printer's family decides about its configuration and discovery records:
// make names, the label it is shown under, the MAC it registers with, the shape of a
// real serial. Core keeps the plain data; these read it with the family's rules.

// The family's cloud make name of a model text (none gives the family's default).
QString halcyMakeFor(PrinterType type, const QString& model, std::optional<ElegooProtocol> protocol = std::nullopt);

// The pseudo MAC a printer registers with the cloud under.
QString registrationMacFor(PrinterType type, const QString& lanSerial);

// The make names a configured printer's model may be changed to, and the one picked
// when it has none.
struct PrinterModelChoices {
  QStringList names;
  QString fallback;
};
PrinterModelChoices modelChoicesFor(const PrinterConfig& config);

// The model shown for a printer: its make name, or the family word without a model.
QString displayModel(const PrinterConfig& config);
// The make name the cloud knows the printer under.
QString halcyPrinterMake(const PrinterConfig& config);
// "<display model> (<cloud or LAN serial>)".
QString printerLabel(const PrinterConfig& config);
// The user's name for the printer when it says more than the model or serial.
std::optional<QString> modelSubtitle(const PrinterConfig& config);
QString registrationMac(const PrinterConfig& config);

// Whether a found device told a real serial (not a placeholder, and for Bambu printers
// one of their serial shape).
bool hasKnownSerial(const DiscoveredDevice& device);
// The record of a found device as the add-printer flow and the cloud see it.
Json discoveredDeviceJson(const DiscoveredDevice& device);
