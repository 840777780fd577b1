#include "lan/udp_probe.h"

#include <QHostAddress>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/async.h"
#include "core/ipv4.h"
#include "core/logger.h"
#include "lan/discovered_device_map.h"
#include "lan/network_utils.h"
#include "lan/udp_socket.h"
#include "platform/local_network.h"

using SteadyClock = std::chrono::steady_clock;

namespace {

QHostAddress hostAddress(const QString& host) {
  const auto value = parseIpv4(host);
  if (!value) throw std::invalid_argument("not an IPv4 address: " + host.toStdString());
  return QHostAddress(*value);
}

}  // namespace

void UdpProbe::_send(QUdpSocket& socket, const QByteArray& payload, const QString& host, quint16 port,
                     const QString& label) {
  const QHostAddress address = hostAddress(host);
  if (socket.writeDatagram(payload, address, port) < 0) {
    appLog().debug(QStringLiteral("%1 send to %2:%3 failed: %4")
                       .arg(label, host)
                       .arg(port)
                       .arg(socketErrorText(socket)));
  }
}

QCoro::Task<QList<DiscoveredDevice>> UdpProbe::broadcast(DiscoveryCancellationPtr cancellation,
                                                         std::chrono::milliseconds listenTime, QString label,
                                                         UdpReplyParser parser, QByteArray payload, quint16 port,
                                                         Timings timings) {
  DiscoveredDeviceMap found;
  // Declared after the map: the sockets (and their handlers) go first.
  std::vector<std::unique_ptr<QUdpSocket>> sockets;

  QList<QHostAddress> bindAddresses{QHostAddress(QHostAddress::AnyIPv4)};
  for (const QString& address : NetworkUtils::localIPv4Addresses()) bindAddresses << QHostAddress(address);
  for (const QHostAddress& bindAddress : bindAddresses) {
    std::unique_ptr<QUdpSocket> socket;
    try {
      socket = openUdpSocket(bindAddress, 0, {.reuseAddress = true, .reusePort = false, .broadcast = true});
    } catch (const SocketError& error) {
      appLog().debug(QStringLiteral("%1 bind on %2 failed: %3").arg(label, bindAddress.toString(), error.message()));
      continue;
    }
    QUdpSocket* raw = socket.get();
    onDatagrams(raw, [&found, &parser](const QByteArray& bytes, const QString& sender) {
      if (auto device = parser(bytes, sender)) found.insert(device->deviceKey(), *device);
    });
    QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [raw, label, bindAddress] {
      appLog().debug(QStringLiteral("%1 socket %2 error: %3").arg(label, bindAddress.toString(), socketErrorText(*raw)));
    });
    sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) {
    appLog().warn(QStringLiteral("%1 broadcast on :%2 — no usable socket").arg(label).arg(port));
    co_return {};
  }

  const QString target = NetworkUtils::broadcastAddress();
  const auto deadline = SteadyClock::now() + listenTime;
  auto lastSend = SteadyClock::time_point{};  // the epoch: the first tick sends
  while (SteadyClock::now() < deadline) {
    throwIfCancelled(cancellation);
    if (SteadyClock::now() - lastSend >= timings.resendInterval) {
      for (auto& socket : sockets) _send(*socket, payload, target, port, label);
      lastSend = SteadyClock::now();
    }
    co_await sleepFor(timings.tick);
  }
  sockets.clear();
  co_return found.values();
}

QCoro::Task<std::optional<DiscoveredDevice>> UdpProbe::unicast(QString host, QString label, UdpReplyParser parser,
                                                               QByteArray payload, quint16 port, Timings timings) {
  auto slot = std::make_shared<async_detail::Completion>();
  std::optional<DiscoveredDevice> result;
  std::unique_ptr<QUdpSocket> socket;
  try {
    socket = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 0,
                           {.reuseAddress = true, .reusePort = false, .broadcast = false});
    const auto limit = SteadyClock::now() + timings.unicastLimit;
    QUdpSocket* raw = socket.get();
    onDatagrams(raw, [&result, slot, &parser](const QByteArray& bytes, const QString& sender) {
      if (slot->done) return;  // the first answer won; later ones are not read
      if (auto device = parser(bytes, sender)) {
        result = std::move(device);
        slot->finish();
      }
    });
    QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [raw, label] {
      appLog().debug(QStringLiteral("%1 unicast socket error: %2").arg(label, socketErrorText(*raw)));
    });
    for (int pass = 0; pass < timings.unicastSends && !slot->done; ++pass) {
      _send(*raw, payload, host, port, label);
      co_await sleepFor(timings.unicastGap);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - SteadyClock::now());
    if (!slot->done && left.count() > 0) co_await async_detail::waitFor(slot, slot.get(), left);
  } catch (const SocketError& error) {
    appLog().warn(QStringLiteral("%1 unicast to %2:%3 failed: %4").arg(label, host).arg(port).arg(error.message()));
    co_return std::nullopt;
  }
  co_return result;
}

QCoro::Task<QList<DiscoveredDevice>> UdpProbeDiscovery::discover(DiscoveryCancellationPtr cancellation,
                                                                 std::chrono::milliseconds listenTime) {
  const QString label = _label;
  const quint16 port = _port;
  const auto devices =
      co_await UdpProbe::broadcast(std::move(cancellation), listenTime, label, _parser, _payload, port, _timings);
  appLog().info(QStringLiteral("%1 (:%2) discovered %3 printer(s)").arg(label).arg(port).arg(devices.size()));
  co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>> UdpProbeDiscovery::discoverAt(QString address) {
  auto device = co_await UdpProbe::unicast(std::move(address), _label, _parser, _payload, _port, _timings);
  co_return device;
}

std::optional<Json> udpReplyObject(const QByteArray& datagram, const QString& sender) {
  const QString source =
      sender.isEmpty() ? QStringLiteral("Discovery reply") : QStringLiteral("Discovery reply from ") + sender;
  std::optional<Json> doc = json::tryParse(QString::fromUtf8(datagram).toUtf8(), source);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<QString> udpReplyText(const Json& object, const char* key) {
  auto text = json::memberText(object, key);
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}
