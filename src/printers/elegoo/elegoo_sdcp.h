#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/udp_probe.h"

// Finds Centauri Carbon printers: SDCP's "M99999" to UDP port 3000, answered with the
// printer's attributes.
class ElegooSdcpDiscovery : public UdpProbeDiscovery {
 public:
  static constexpr quint16 port = 3000;

  explicit ElegooSdcpDiscovery(UdpProbe::Timings timings = {});

  static std::optional<DiscoveredDevice> parseResponse(const QByteArray& datagram, const QString& sender);
  static const QByteArray& _payload();
};
