#include "printers/family_table.h"

#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/printer_family.h"

std::shared_ptr<PrinterFamily> PrinterFamilies::of(PrinterType type, std::optional<ElegooProtocol> protocol) const {
  for (const auto& family : _families) {
    if (family->owns(type, protocol)) return family;
  }
  return nullptr;
}

std::shared_ptr<PrinterFamily> PrinterFamilies::byKey(const QString& key) const {
  for (const auto& family : _families) {
    if (family->key() == key) return family;
  }
  return nullptr;
}

std::vector<std::shared_ptr<PrinterFamily>> PrinterFamilies::searchedFor(std::optional<PrinterType> brand) const {
  std::vector<std::shared_ptr<PrinterFamily>> families;
  for (const auto& family : _families) {
    if (family->searchedFor(brand)) families.push_back(family);
  }
  return families;
}

namespace family_detail {

QCoro::Task<QList<DiscoveredDevice>> orNothing(QCoro::Task<QList<DiscoveredDevice>> finder) {
  try {
    co_return co_await std::move(finder);
  } catch (...) {
    co_return QList<DiscoveredDevice>{};
  }
}

QCoro::Task<std::optional<DiscoveredDevice>> orNone(QCoro::Task<std::optional<DiscoveredDevice>> finder) {
  try {
    co_return co_await std::move(finder);
  } catch (...) {
    co_return std::nullopt;
  }
}

std::optional<QString> trimmedText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

PrinterConfig newPrinterSettings(const AddPrinterRequest& request, const QString& serial,
                                 std::optional<QString> model) {
  const DiscoveredDevice& device = request.device;
  PrinterConfig printer;
  printer.type = device.brand;
  printer.lanSerial = serial;
  printer.ipAddress = device.ip;
  printer.accessCredential = request.accessCredential;
  printer.model = std::move(model);
  printer.name = device.name.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(device.name.trimmed());
  printer.mac = registrationMacFor(device.brand, serial);
  printer.registered = false;
  printer.elegooProtocol = device.elegooProtocol;
  return printer;
}

std::optional<QString> addressOfSerial(const QList<DiscoveredDevice>& devices, const PrinterConfig& printer) {
  const std::optional<QString> ip = addressForLanSerial(devices, printer.type, printer.lanSerial);
  if (!ip) {
    QStringList seen;
    for (const DiscoveredDevice& device : devices) seen << device.serial + u'@' + device.ip;
    appLog().debug(QStringLiteral("Re-resolve: %1 (%2) not found on the network; saw %3 %4 device(s): %5")
                       .arg(printer.cloudOrLanSerial(), printer.lanSerial)
                       .arg(devices.size())
                       .arg(valueName(printer.type), seen.join(QStringLiteral(", "))));
  }
  return ip;
}

}  // namespace family_detail
