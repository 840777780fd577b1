#include "discovery/elegoo_sdcp.h"

#include "core/json.h"
#include "core/logger.h"

namespace {

const QString label = QStringLiteral("Elegoo SDCP");

// Missing or null: none; anything else as trimmed text (numbers in decimal); empty: none.
std::optional<QString> _str(const Json& object, const char* key) {
  auto text = json::memberText(object, key);
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace

const QByteArray& ElegooSdcpDiscovery::_payload() {
  static const QByteArray payload = QByteArrayLiteral("M99999");
  return payload;
}

std::optional<DiscoveredDevice> ElegooSdcpDiscovery::parseResponse(const QByteArray& datagram,
                                                                   const QString& sender) {
  // Malformed UTF-8 is replaced rather than refused, as a lenient reader of printers.
  const auto doc = json::tryParse(QString::fromUtf8(datagram).toUtf8());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto data = doc->find("Data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  const auto attributes = data->find("Attributes");
  const Json& fields = (attributes != data->end() && attributes->is_object()) ? *attributes : *data;

  const auto serial = _str(fields, "MainboardID");
  const auto machine = _str(fields, "MachineName");
  const auto name = _str(fields, "Name");
  if (!serial && !machine && !name) return std::nullopt;

  QString address = sender;
  if (address.isEmpty()) address = _str(fields, "MainboardIP").value_or(QString());
  if (address.isEmpty()) return std::nullopt;

  DiscoveredDevice device;
  device.brand = PrinterType::elegoo;
  device.serial = serial.value_or(QStringLiteral("elegoo-") + address);
  device.name = name.value_or(machine.value_or(QStringLiteral("Centauri Carbon")));
  device.ip = address;
  device.model = machine.value_or(QStringLiteral("Centauri Carbon"));
  device.elegooProtocol = ElegooProtocol::cc1;
  return device;
}

QCoro::Task<QList<DiscoveredDevice>> ElegooSdcpDiscovery::discover(DiscoveryCancellationPtr cancellation,
                                                                   std::chrono::milliseconds listenTime) {
  const UdpReplyParser parser = &parseResponse;
  const auto devices =
      co_await UdpProbe::broadcast(std::move(cancellation), listenTime, label, parser, _payload(), port, _timings);
  appLog().info(QStringLiteral("Elegoo SDCP (:%1) discovered %2 printer(s)").arg(port).arg(devices.size()));
  co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooSdcpDiscovery::discoverAt(QString address) {
  const UdpReplyParser parser = &parseResponse;
  auto device = co_await UdpProbe::unicast(std::move(address), label, parser, _payload(), port, _timings);
  co_return device;
}
