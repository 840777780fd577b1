#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/local_network.h"

namespace {

QString dotted(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
  return QString::fromLatin1(text);
}

}  // namespace

QList<Ipv4InterfaceAddress> systemIpv4InterfaceAddresses() {
  // getifaddrs rather than QNetworkInterface: it reports a failure instead of an
  // empty list, and gives the flags in one walk.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int code = errno;
    throw SocketError(QStringLiteral("getifaddrs: ") + QString::fromLocal8Bit(std::strerror(code)), code);
  }
  QList<Ipv4InterfaceAddress> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    Ipv4InterfaceAddress item;
    item.interfaceName = QString::fromLocal8Bit(entry->ifa_name);
    item.interfaceIndex = if_nametoindex(entry->ifa_name);
    item.address = dotted(entry->ifa_addr);
    if (entry->ifa_flags & IFF_BROADCAST) item.broadcast = dotted(entry->ifa_broadaddr);
    const quint32 host = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) || (host >> 24) == 127;
    item.linkLocal = (host >> 16) == 0xA9FE;
    item.up = entry->ifa_flags & IFF_UP;
    item.multicast = entry->ifa_flags & IFF_MULTICAST;
    result.append(item);
  }
  freeifaddrs(list);
  return result;
}
