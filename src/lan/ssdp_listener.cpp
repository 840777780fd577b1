#include "lan/ssdp_listener.h"

#include <QHash>

#include "core/logger.h"
#include "lan/network_utils.h"
#include "lan/udp_socket.h"
#include "platform/local_network.h"

namespace {

QHash<quint16, std::weak_ptr<SsdpListener>>& listeners() {
  static QHash<quint16, std::weak_ptr<SsdpListener>> open;
  return open;
}

}  // namespace

std::shared_ptr<SsdpListener> SsdpListener::acquire(quint16 port, const QHostAddress& group) {
  if (port != 0) {
    if (auto held = listeners().value(port).lock()) return held;
  }
  auto socket = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), port,
                              {.reuseAddress = true, .reusePort = true, .broadcast = true});
  std::shared_ptr<SsdpListener> listener(new SsdpListener(std::move(socket), port, group));
  if (port != 0) listeners().insert(port, listener);
  return listener;
}

SsdpListener::SsdpListener(std::unique_ptr<QUdpSocket> socket, quint16 port, const QHostAddress& group)
    : _socket(std::move(socket)), _port(port), _group(group) {
  const auto interfaces = NetworkUtils::localIPv4Interfaces();
  // Joined interface by interface: a join without one uses only the interface of the
  // default route and fails where there is none.
  for (const auto& entry : interfaces) {
    try {
      joinMulticastGroup(*_socket, _group, entry.interfaceIndex, QHostAddress(entry.address));
    } catch (const SocketError& error) {
      appLog().warn(QStringLiteral("SSDP multicast join failed: ") + error.message());
    }
  }
  if (interfaces.isEmpty()) {
    try {
      joinMulticastGroup(*_socket, _group, 0, QHostAddress(QHostAddress::AnyIPv4));
    } catch (const SocketError& error) {
      appLog().warn(QStringLiteral("SSDP multicast join failed: ") + error.message());
    }
  }
  onDatagrams(_socket.get(), [this](const QByteArray& bytes, const QString& sender) { emit datagram(bytes, sender); });
}

SsdpListener::~SsdpListener() {
  if (_port != 0) {
    auto& open = listeners();
    if (auto it = open.find(_port); it != open.end() && it->expired()) open.erase(it);
  }
}

quint16 SsdpListener::localPort() const { return _socket->localPort(); }

QString SsdpListener::sendToGroup(const QByteArray& bytes, quint16 port) {
  const auto interfaces = NetworkUtils::localIPv4Interfaces();
  if (interfaces.isEmpty()) return sendTo(bytes, _group, port);
  QString failure;
  for (const auto& entry : interfaces) {
    try {
      setMulticastInterface(*_socket, entry.interfaceIndex, QHostAddress(entry.address));
    } catch (const SocketError& error) {
      failure = error.message();
      continue;
    }
    if (const QString error = sendTo(bytes, _group, port); !error.isEmpty()) failure = error;
  }
  return failure;
}

QString SsdpListener::sendTo(const QByteArray& bytes, const QHostAddress& address, quint16 port) {
  if (_socket->writeDatagram(bytes, address, port) < 0) return socketErrorText(*_socket);
  return {};
}
