#include "lan/udp_socket.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/local_network.h"

namespace {

[[noreturn]] void throwErrno(const QString& what, int code) {
  throw SocketError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)), code);
}

void setFlag(int fd, int level, int option, bool on, const char* name) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    const int code = errno;
    ::close(fd);
    throwErrno(QString::fromLatin1(name), code);
  }
}

ip_mreqn membership(const QHostAddress& group, unsigned index, const QHostAddress& address) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group.toIPv4Address());
  request.imr_address.s_addr = htonl(address.toIPv4Address());
  request.imr_ifindex = static_cast<int>(index);
  return request;
}

}  // namespace

std::unique_ptr<QUdpSocket> openUdpSocket(const QHostAddress& address, quint16 port,
                                          UdpSocketOptions options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno(QStringLiteral("socket"), errno);
  setFlag(fd, SOL_SOCKET, SO_REUSEADDR, options.reuseAddress, "SO_REUSEADDR");
  if (options.reusePort) setFlag(fd, SOL_SOCKET, SO_REUSEPORT, true, "SO_REUSEPORT");
  setFlag(fd, SOL_SOCKET, SO_BROADCAST, options.broadcast, "SO_BROADCAST");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address.isNull() ? INADDR_ANY : address.toIPv4Address());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int code = errno;
    ::close(fd);
    throwErrno(QStringLiteral("bind"), code);
  }

  auto socket = std::make_unique<QUdpSocket>();
  socket->setProxy(QNetworkProxy::NoProxy);
  if (!socket->setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
    ::close(fd);
    throw SocketError(socket->errorString(), 0);
  }
  // Qt switches broadcast on when it adopts a socket; put back what was asked for.
  const int broadcast = options.broadcast ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
    throwErrno(QStringLiteral("SO_BROADCAST"), errno);
  }
  return socket;
}

void onDatagrams(QUdpSocket* socket, std::function<void(const QByteArray&, const QString&)> onDatagram) {
  QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket, onDatagram = std::move(onDatagram)] {
    while (socket->hasPendingDatagrams()) {
      const QNetworkDatagram datagram = socket->receiveDatagram();
      if (!datagram.isValid()) break;
      const QHostAddress sender = datagram.senderAddress();
      bool ok = false;
      const quint32 v4 = sender.toIPv4Address(&ok);
      onDatagram(datagram.data(), ok ? QHostAddress(v4).toString() : sender.toString());
    }
  });
}

QString socketErrorText(const QAbstractSocket& socket) { return socket.errorString(); }

void joinMulticastGroup(QUdpSocket& socket, const QHostAddress& group, unsigned interfaceIndex,
                        const QHostAddress& interfaceAddress) {
  const ip_mreqn request = membership(group, interfaceIndex, interfaceAddress);
  if (::setsockopt(static_cast<int>(socket.socketDescriptor()), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                   sizeof request) != 0) {
    throwErrno(QStringLiteral("join %1 on %2").arg(group.toString(), interfaceAddress.toString()), errno);
  }
}

void setMulticastInterface(QUdpSocket& socket, unsigned interfaceIndex, const QHostAddress& interfaceAddress) {
  const ip_mreqn request = membership(QHostAddress(), interfaceIndex, interfaceAddress);
  if (::setsockopt(static_cast<int>(socket.socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &request,
                   sizeof request) != 0) {
    throwErrno(QStringLiteral("multicast interface %1").arg(interfaceAddress.toString()), errno);
  }
}
