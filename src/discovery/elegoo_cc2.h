#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/udp_probe.h"

// Finds Centauri Carbon 2 printers: {"id":0,"method":7000} to UDP port 52700,
// answered with the printer's serial, model and host name.
class ElegooCc2Discovery {
 public:
  static constexpr quint16 port = 52700;

  explicit ElegooCc2Discovery(UdpProbe::Timings timings = {}) : _timings(timings) {}
  virtual ~ElegooCc2Discovery() = default;

  virtual QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryCancellationPtr cancellation,
                                                        std::chrono::milliseconds listenTime);
  virtual QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address);

  static std::optional<DiscoveredDevice> parseResponse(const QByteArray& datagram, const QString& sender);
  static const QByteArray& _payload();
  static std::optional<QString> _str(const Json& object, const char* key);

 private:
  UdpProbe::Timings _timings;
};
