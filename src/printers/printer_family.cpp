#include "printers/printer_family.h"

#include "core/printer_mac.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/moonraker/qidi/qidi_halcy_make.h"
#include "printers/moonraker/snapmaker/snapmaker_halcy_make.h"

namespace {

Json optionalText(const std::optional<QString>& value) {
  return value ? Json(json::str(*value)) : Json(nullptr);
}

}  // namespace

QString halcyMakeFor(PrinterType type, const QString& model, std::optional<ElegooProtocol> protocol) {
  switch (type) {
    case PrinterType::bambu: return BambuHalcyMake::toHalcyName(model);
    case PrinterType::prusa: return PrusaHalcyMake::toHalcyName(model);
    case PrinterType::elegoo: return ElegooHalcyMake::toHalcyName(model, protocol);
    case PrinterType::qidi: return QidiHalcyMake::toHalcyName(model);
    case PrinterType::snapmaker: return SnapmakerHalcyMake::toHalcyName(model);
  }
  return {};
}

QString registrationMacFor(PrinterType type, const QString& lanSerial) {
  switch (type) {
    case PrinterType::bambu:
    case PrinterType::prusa:
      return PrinterMac::fromSerial(lanSerial);
    case PrinterType::elegoo:
    case PrinterType::qidi:
    case PrinterType::snapmaker:
      return PrinterMac::fromStableId(lanSerial);
  }
  return PrinterMac::fromStableId(lanSerial);
}

PrinterModelChoices modelChoicesFor(const PrinterConfig& config) {
  switch (config.type) {
    case PrinterType::bambu:
      return {BambuHalcyMake::makeNames(), QStringLiteral("Bambu A1 Mini")};
    case PrinterType::prusa:
      return {PrusaHalcyMake::makeNames(), QStringLiteral("Prusa MK4")};
    case PrinterType::elegoo:
      if (config.elegooProtocol == ElegooProtocol::moonraker) {
        return {{QStringLiteral("Elegoo Neptune 4"), QStringLiteral("Elegoo Neptune 4 Pro"),
                 QStringLiteral("Elegoo Neptune 4 Plus"), QStringLiteral("Elegoo Neptune 4 Max")},
                QStringLiteral("Elegoo Neptune 4")};
      }
      return {{QStringLiteral("Elegoo Centauri Carbon"), QStringLiteral("Elegoo Centauri Carbon 2")},
              QStringLiteral("Elegoo Centauri Carbon")};
    case PrinterType::qidi:
      return {QidiHalcyMake::makeNames(), QStringLiteral("Qidi Q1 Pro")};
    case PrinterType::snapmaker:
      return {SnapmakerHalcyMake::makeNames(), QStringLiteral("Snapmaker U1")};
  }
  return {};
}

QString displayModel(const PrinterConfig& config) {
  if (config.model && !config.model->isEmpty()) return halcyMakeFor(config.type, *config.model, config.elegooProtocol);
  return familyName(config.type);
}

QString halcyPrinterMake(const PrinterConfig& config) {
  return halcyMakeFor(config.type, config.model.value_or(QString()), config.elegooProtocol);
}

QString printerLabel(const PrinterConfig& config) {
  return displayModel(config) + QStringLiteral(" (") + config.cloudOrLanSerial() + QStringLiteral(")");
}

std::optional<QString> modelSubtitle(const PrinterConfig& config) {
  const QString trimmed = config.name.value_or(QString()).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  auto same = [&](const QString& other) { return trimmed.compare(other.trimmed(), Qt::CaseInsensitive) == 0; };
  if (same(displayModel(config)) || same(config.lanSerial)) return std::nullopt;
  if (config.cloudSerial && same(*config.cloudSerial)) return std::nullopt;
  return trimmed;
}

QString registrationMac(const PrinterConfig& config) { return registrationMacFor(config.type, config.lanSerial); }

bool hasKnownSerial(const DiscoveredDevice& device) {
  const QString& serial = device.serial;
  if (serial.isEmpty() || serial.startsWith(QLatin1String("unknown-"))) return false;
  if (device.brand == PrinterType::bambu) return BambuMqttProbe::looksLikeBambuLanSerial(serial);
  // Discovery writes "<brand>-<ip>" when a device tells no serial.
  return !serial.startsWith(valueName(device.brand) + u'-');
}

Json discoveredDeviceJson(const DiscoveredDevice& device) {
  Json doc = Json::object();
  doc["manufacturer"] = json::str(device.manufacturer());
  doc["model"] = optionalText(device.model);
  doc["ip"] = json::str(device.ip);
  doc["serial"] = hasKnownSerial(device) ? Json(json::str(device.serial)) : Json(nullptr);
  if (!device.name.isEmpty() && (!device.model || device.name != *device.model)) doc["name"] = json::str(device.name);
  if (device.elegooProtocol) {
    doc["protocol"] = json::str(device.elegooProtocol->wireText());
  } else if (device.brand == PrinterType::qidi || device.brand == PrinterType::snapmaker) {
    doc["protocol"] = "moonraker";
  }
  doc["connectionState"] = "discovered";
  return doc;
}
