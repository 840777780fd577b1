#include "printers/elegoo/elegoo_cc2.h"

#include "core/logger.h"

namespace {
const QString cc2Label = QStringLiteral("Elegoo CC2");
}

const QByteArray& ElegooCc2Discovery::_payload() {
  static const QByteArray payload = json::bytes(Json{{"id", 0}, {"method", 7000}});
  return payload;
}

std::optional<DiscoveredDevice> ElegooCc2Discovery::parseResponse(const QByteArray& datagram,
                                                                  const QString& sender) {
  const auto doc = udpReplyObject(datagram, sender);
  if (!doc) return std::nullopt;
  const auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) return std::nullopt;

  const auto serial = udpReplyText(*result, "sn");
  const auto model = udpReplyText(*result, "machine_model");
  const auto hostName = udpReplyText(*result, "host_name");
  if ((!serial && !model && !hostName) || sender.isEmpty()) return std::nullopt;

  const auto raw = [&](const char* key) { return json::memberText(*result, key).value_or(QStringLiteral("null")); };
  appLog().debug(QStringLiteral("Elegoo CC2 at %1 → sn=%2 model=%3 token_status=%4 lan_status=%5")
                     .arg(sender, serial.value_or(QStringLiteral("?")), model.value_or(QStringLiteral("?")),
                          raw("token_status"), raw("lan_status")));

  DiscoveredDevice device;
  device.brand = PrinterType::elegoo;
  device.serial = serial.value_or(QStringLiteral("elegoo-") + sender);
  device.name = hostName.value_or(model.value_or(QStringLiteral("Centauri Carbon 2")));
  device.ip = sender;
  device.model = model.value_or(QStringLiteral("Centauri Carbon 2"));
  device.elegooProtocol = ElegooProtocol::cc2;
  return device;
}

ElegooCc2Discovery::ElegooCc2Discovery(UdpProbe::Timings timings)
    : UdpProbeDiscovery(cc2Label, _payload(), port, &parseResponse, timings) {}
