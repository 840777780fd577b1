#include "printers/discovered_device_display.h"

#include <QRegularExpression>

#include "printers/bambu/bambu_halcy_make.h"
#include "printers/elegoo/elegoo_halcy_make.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_halcy_make.h"

QString displaySerial(PrinterType brand, const QString& serial) {
  if (brand != PrinterType::elegoo) return serial;
  // Elegoo mainboard ids are zero-padded to a fixed width; the padding is noise.
  static const QRegularExpression trailingZeros(QStringLiteral("0{4,}$"));
  QString shown = serial;
  shown.replace(trailingZeros, QString());
  return shown.isEmpty() ? serial : shown;
}

QString discoveredListTitle(const DiscoveredDevice& device) {
  const QString model = device.model.value_or(QString()).trimmed();
  const bool klipper = device.brand == PrinterType::qidi || device.brand == PrinterType::snapmaker ||
                       (device.brand == PrinterType::elegoo &&
                        device.elegooProtocol == ElegooProtocol::moonraker);
  if (device.brand == PrinterType::bambu) return BambuHalcyMake::toHalcyName(device.model.value_or(QString()));
  if (klipper) {
    QString label;
    switch (device.brand) {
      case PrinterType::qidi: label = QStringLiteral("QIDI printer"); break;
      case PrinterType::snapmaker: label = QStringLiteral("Snapmaker U1"); break;
      default: label = QStringLiteral("Elegoo Neptune 4 series"); break;
    }
    const QString name = device.name.trimmed();
    return name.isEmpty() ? label : label + QStringLiteral(" (") + name + u')';
  }
  if (device.brand == PrinterType::elegoo) return ElegooHalcyMake::toHalcyName(model, device.elegooProtocol);
  // Prusa
  return model.isEmpty() ? QStringLiteral("Prusa") : PrusaHalcyMake::toHalcyName(model);
}

QString discoveredListSubtitle(const DiscoveredDevice& device) {
  if (hasKnownSerial(device)) {
    return device.ip + QStringLiteral(" • ") + displaySerial(device.brand, device.serial);
  }
  return device.ip + QStringLiteral(" • serial not found yet");
}

QString elegooProtocolLabel(std::optional<ElegooProtocol> protocol) {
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
