#pragma once

#include <gtest/gtest.h>

#include "lan/network_utils.h"
#include "support/netns_lab.h"

// The discovery sources pointed at loopback addresses of 127.0.8.x inside this test
// program's private namespace: interfaces as given, broadcasts to 127.255.255.255
// (which reaches wildcard listeners on loopback). Restores the system's on exit.
class LoopbackNetwork {
 public:
  explicit LoopbackNetwork(QStringList addresses = {QStringLiteral("127.0.8.1")}) {
    QList<Ipv4InterfaceAddress> entries;
    for (const QString& address : addresses) {
      Ipv4InterfaceAddress entry;
      entry.interfaceName = QStringLiteral("lo");
      entry.interfaceIndex = 1;
      entry.address = address;
      entry.up = true;
      entries << entry;
    }
    NetworkUtils::setInterfaceSource([entries] { return entries; });
    NetworkUtils::setBroadcastAddress(QStringLiteral("127.255.255.255"));
  }
  ~LoopbackNetwork() {
    NetworkUtils::setInterfaceSource({});
    NetworkUtils::setBroadcastAddress({});
  }
};

// Fails the current test (and returns from it) when the program is not in a network
// namespace of its own: nothing may then be broadcast.
#define REQUIRE_TEST_NAMESPACE()                                          \
  do {                                                                    \
    const QString reason = netns::unavailableReason();                    \
    if (!reason.isEmpty()) FAIL() << reason.toStdString();                \
  } while (false)
