#include "printers/elegoo/elegoo_sdcp.h"

#include "core/json.h"
#include "core/logger.h"

namespace {

const QString sdcpLabel = QStringLiteral("Elegoo SDCP");

}  // namespace

const QByteArray& ElegooSdcpDiscovery::_payload() {
  static const QByteArray payload = QByteArrayLiteral("M99999");
  return payload;
}

std::optional<DiscoveredDevice> ElegooSdcpDiscovery::parseResponse(const QByteArray& datagram,
                                                                   const QString& sender) {
  const auto doc = udpReplyObject(datagram, sender);
  if (!doc) return std::nullopt;
  const auto data = doc->find("Data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  const auto attributes = data->find("Attributes");
  const Json& fields = (attributes != data->end() && attributes->is_object()) ? *attributes : *data;

  const auto serial = udpReplyText(fields, "MainboardID");
  const auto machine = udpReplyText(fields, "MachineName");
  const auto name = udpReplyText(fields, "Name");
  if (!serial && !machine && !name) return std::nullopt;

  QString address = sender;
  if (address.isEmpty()) address = udpReplyText(fields, "MainboardIP").value_or(QString());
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

ElegooSdcpDiscovery::ElegooSdcpDiscovery(UdpProbe::Timings timings)
    : UdpProbeDiscovery(sdcpLabel, _payload(), port, &parseResponse, timings) {}
