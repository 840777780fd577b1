#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include "platform/network_interfaces.h"

// This machine's IPv4 addresses and the /24 networks around them. Discovery reaches
// the network only through what these give, so tests swap the source for one that
// names addresses in a test network (loopback or a namespace of their own).
class NetworkUtils {
 public:
  using InterfaceSource = std::function<QList<Ipv4InterfaceAddress>()>;

  // Non-loopback, non-link-local IPv4 addresses, without duplicates, in interface order.
  static QStringList localIPv4Addresses();
  // The same addresses with their interfaces (for multicast joins and sends).
  static QList<Ipv4InterfaceAddress> localIPv4Interfaces();
  // "a.b.c.0/24" of every local address, without duplicates, in first-seen order.
  static QStringList localSubnets();
  // Where UDP broadcasts go: the limited broadcast address.
  static QString broadcastAddress();

  // Test seams: the interface listing and the broadcast target. An empty source or
  // address restores the system's.
  static void setInterfaceSource(InterfaceSource source);
  static void setBroadcastAddress(const QString& address);
};
