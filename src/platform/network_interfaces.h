#pragma once

#include <QList>
#include <QString>

// One IPv4 address of one network interface, as the operating system lists it.
struct Ipv4InterfaceAddress {
  QString interfaceName;
  unsigned interfaceIndex = 0;
  QString address;    // dotted text
  QString broadcast;  // the interface's broadcast address, or empty
  bool loopback = false;
  bool linkLocal = false;  // 169.254.0.0/16
  bool up = false;
  bool multicast = false;  // the interface takes multicast
};

// Every IPv4 address of every interface, in the system's order. Raises SocketError
// (with the system's error code) when the interfaces cannot be listed.
QList<Ipv4InterfaceAddress> systemIpv4InterfaceAddresses();
