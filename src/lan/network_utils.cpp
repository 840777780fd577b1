#include "lan/network_utils.h"

#include <QSet>

#include "core/errors.h"
#include "core/logger.h"

namespace {

NetworkUtils::InterfaceSource& sourceSlot() {
  static NetworkUtils::InterfaceSource source;
  return source;
}

QString& broadcastSlot() {
  static QString address;
  return address;
}

// Walks the usable addresses; a listing failure is logged and ends the walk with what
// was collected.
QList<Ipv4InterfaceAddress> usableInterfaces() {
  QList<Ipv4InterfaceAddress> result;
  try {
    const auto all = sourceSlot() ? sourceSlot()() : systemIpv4InterfaceAddresses();
    QSet<QString> seen;
    for (const Ipv4InterfaceAddress& entry : all) {
      if (entry.loopback || entry.linkLocal || entry.address.isEmpty()) continue;
      if (seen.contains(entry.address)) continue;
      seen.insert(entry.address);
      result.append(entry);
    }
  } catch (...) {
    appLog().warn(QStringLiteral("Could not list network interfaces: ") +
                  describeException(std::current_exception()));
  }
  return result;
}

}  // namespace

QList<Ipv4InterfaceAddress> NetworkUtils::localIPv4Interfaces() { return usableInterfaces(); }

QStringList NetworkUtils::localIPv4Addresses() {
  QStringList addresses;
  for (const auto& entry : usableInterfaces()) addresses << entry.address;
  return addresses;
}

QStringList NetworkUtils::localSubnets() {
  QStringList subnets;
  for (const auto& entry : usableInterfaces()) {
    const QStringList parts = entry.address.split(u'.');
    if (parts.size() != 4) continue;
    const QString subnet = parts.mid(0, 3).join(u'.') + QStringLiteral(".0/24");
    if (!subnets.contains(subnet)) subnets << subnet;
  }
  return subnets;
}

QString NetworkUtils::broadcastAddress() {
  return broadcastSlot().isEmpty() ? QStringLiteral("255.255.255.255") : broadcastSlot();
}

void NetworkUtils::setInterfaceSource(InterfaceSource source) { sourceSlot() = std::move(source); }

void NetworkUtils::setBroadcastAddress(const QString& address) { broadcastSlot() = address; }
