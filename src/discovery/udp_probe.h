#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUdpSocket>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "discovery/discovery_cancellation.h"

// Reads one datagram (bytes, sender address text) as a printer's answer; none for
// anything else. Never raises.
using UdpReplyParser = std::function<std::optional<DiscoveredDevice>(const QByteArray&, const QString&)>;

// Durations of UdpProbe; tests shrink them.
struct UdpProbeTimings {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds resendInterval{1000};
  std::chrono::milliseconds unicastLimit{3000};
  std::chrono::milliseconds unicastGap{750};
  int unicastSends = 3;
};

// Sends a fixed datagram and collects the printers that answer it: by broadcast from
// every local interface, or to one address.
class UdpProbe {
 public:
  using Timings = UdpProbeTimings;

  // Listens for `listenTime` while broadcasting `payload` to `port` once a second;
  // the answering printers by device key, in first-answer order. Raises
  // DiscoveryCancelledException (after releasing its sockets) when cancelled.
  static QCoro::Task<QList<DiscoveredDevice>> broadcast(DiscoveryCancellationPtr cancellation,
                                                        std::chrono::milliseconds listenTime, QString label,
                                                        UdpReplyParser parser, QByteArray payload, quint16 port,
                                                        Timings timings = {});

  // Sends `payload` to `host`:`port` up to three times; the first printer that
  // answers within 3 s, or none. Socket failures give none; a host that is no IPv4
  // address raises.
  static QCoro::Task<std::optional<DiscoveredDevice>> unicast(QString host, QString label, UdpReplyParser parser,
                                                              QByteArray payload, quint16 port,
                                                              Timings timings = {});

  // One datagram; a socket error is logged (DEBUG) and swallowed; a host that is no
  // IPv4 address raises std::invalid_argument.
  static void _send(QUdpSocket& socket, const QByteArray& payload, const QString& host, quint16 port,
                    const QString& label);
};
