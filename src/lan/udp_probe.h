#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUdpSocket>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "lan/discovery_cancellation.h"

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

// A family found by one fixed UDP question on one port: asked by broadcast on the LAN
// or of one address, its answers read by the family's parser.
class UdpProbeDiscovery {
 public:
  virtual ~UdpProbeDiscovery() = default;

  virtual QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryCancellationPtr cancellation,
                                                        std::chrono::milliseconds listenTime);
  virtual QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address);

 protected:
  UdpProbeDiscovery(QString label, QByteArray payload, quint16 port, UdpReplyParser parser, UdpProbe::Timings timings)
      : _label(std::move(label)), _payload(std::move(payload)), _port(port), _parser(std::move(parser)), _timings(timings) {}

 private:
  QString _label;
  QByteArray _payload;
  quint16 _port;
  UdpReplyParser _parser;
  UdpProbe::Timings _timings;
};

// The JSON object an answer carries, or none. Bytes that are no valid UTF-8 are
// replaced rather than refused: printers are read leniently.
std::optional<Json> udpReplyObject(const QByteArray& datagram, const QString& sender = {});
// A member of an answer as trimmed text (numbers in decimal); none when it is missing,
// null or empty.
std::optional<QString> udpReplyText(const Json& object, const char* key);
