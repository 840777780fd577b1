#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUdpSocket>
#include <functional>
#include <memory>

// How a discovery UDP socket is opened. Qt cannot set SO_REUSEPORT and switches
// broadcast on for every UDP socket, so discovery binds its sockets itself and hands
// them to Qt afterwards.
struct UdpSocketOptions {
  bool reuseAddress = true;
  bool reusePort = false;
  bool broadcast = false;  // off: a typed x.x.x.255 must never become a broadcast
};

// An IPv4 UDP socket bound to `address` and `port` (0: any free port), without proxy.
// Raises SocketError with the system's error code when it cannot be opened or bound.
std::unique_ptr<QUdpSocket> openUdpSocket(const QHostAddress& address, quint16 port,
                                          UdpSocketOptions options);

// Calls `onDatagram(bytes, sender address text)` for every datagram that arrives on
// `socket` until the socket goes away.
void onDatagrams(QUdpSocket* socket, std::function<void(const QByteArray&, const QString&)> onDatagram);

// "The system's text" of the socket's last error.
QString socketErrorText(const QAbstractSocket& socket);

// Joins `group` on the interface with the given index and address; raises SocketError
// with the system's reason (Qt only says "Unknown error").
void joinMulticastGroup(QUdpSocket& socket, const QHostAddress& group, unsigned interfaceIndex,
                        const QHostAddress& interfaceAddress);
// Sends later multicast datagrams of `socket` out of the given interface.
void setMulticastInterface(QUdpSocket& socket, unsigned interfaceIndex, const QHostAddress& interfaceAddress);
