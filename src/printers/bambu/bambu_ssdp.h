#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "printers/device_merge.h"
#include "lan/discovery_cancellation.h"

class SsdpListener;

// Durations of BambuSsdpDiscovery; tests shrink them.
struct BambuSsdpTimings {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds resendInterval{3000};
  std::chrono::milliseconds unicastGap{120};
  int unicastSends = 4;
};

// Finds Bambu Lab printers by their SSDP dialect on UDP port 2021: M-SEARCH requests
// and the printers' answers and announcements.
class BambuSsdpDiscovery {
 public:
  static constexpr quint16 printerPort = 2021;
  static inline const QString multicastGroup = QStringLiteral("239.255.255.250");
  static inline const QString searchTarget = QStringLiteral("urn:bambulab-com:device:3dprinter:1");

  using Timings = BambuSsdpTimings;

  explicit BambuSsdpDiscovery(Timings timings = {}) : _timings(timings) {}

  // Searches the network for `listenTime`; devices by serial. Raises
  // DiscoveryCancelledException (within a tick) when cancelled.
  QCoro::Task<QList<DiscoveredDevice>> discover(std::chrono::milliseconds listenTime,
                                                DiscoveryCancellationPtr cancellation = nullptr);
  // Asks one address (four requests 120 ms apart); the first answer, or none.
  QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address, std::chrono::milliseconds listenTime,
                                                          DiscoveryCancellationPtr cancellation = nullptr);

  static std::optional<DiscoveredDevice> parseResponse(const QString& text, const QString& sender);
  static QString _mSearchMessage(const QString& host);

  QCoro::Task<> _discoverOnPort(quint16 localPort, std::chrono::milliseconds listenTime, DiscoveredDeviceMap& found,
                                DiscoveryCancellationPtr cancellation);
  static void _sendMSearch(SsdpListener& socket, const QHostAddress& destination, const QString& request);
  static void _sendBytes(SsdpListener& socket, const QHostAddress& destination, const QByteArray& bytes);

 private:
  Timings _timings;
};
