#include "discovery/elegoo_cc2.h"

#include "core/logger.h"

namespace {
const QString label = QStringLiteral("Elegoo CC2");
}

const QByteArray& ElegooCc2Discovery::_payload() {
  static const QByteArray payload = json::bytes(Json{{"id", 0}, {"method", 7000}});
  return payload;
}

std::optional<QString> ElegooCc2Discovery::_str(const Json& object, const char* key) {
  auto text = json::memberText(object, key);
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<DiscoveredDevice> ElegooCc2Discovery::parseResponse(const QByteArray& datagram,
                                                                  const QString& sender) {
  const auto doc = json::tryParse(QString::fromUtf8(datagram).toUtf8());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) return std::nullopt;

  const auto serial = _str(*result, "sn");
  const auto model = _str(*result, "machine_model");
  const auto hostName = _str(*result, "host_name");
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

QCoro::Task<QList<DiscoveredDevice>> ElegooCc2Discovery::discover(DiscoveryCancellationPtr cancellation,
                                                                  std::chrono::milliseconds listenTime) {
  const UdpReplyParser parser = &parseResponse;
  const auto devices =
      co_await UdpProbe::broadcast(std::move(cancellation), listenTime, label, parser, _payload(), port, _timings);
  appLog().info(QStringLiteral("Elegoo CC2 (:%1) discovered %2 printer(s)").arg(port).arg(devices.size()));
  co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooCc2Discovery::discoverAt(QString address) {
  const UdpReplyParser parser = &parseResponse;
  auto device = co_await UdpProbe::unicast(std::move(address), label, parser, _payload(), port, _timings);
  co_return device;
}
