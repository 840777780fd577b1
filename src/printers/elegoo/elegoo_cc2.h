#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "lan/discovery_cancellation.h"
#include "lan/udp_probe.h"

// Finds Centauri Carbon 2 printers: {"id":0,"method":7000} to UDP port 52700,
// answered with the printer's serial, model and host name.
class ElegooCc2Discovery : public UdpProbeDiscovery {
 public:
  static constexpr quint16 port = 52700;

  explicit ElegooCc2Discovery(UdpProbe::Timings timings = {});

  static std::optional<DiscoveredDevice> parseResponse(const QByteArray& datagram, const QString& sender);
  static const QByteArray& _payload();
};
