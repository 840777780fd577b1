#include "printers/bambu/bambu_ssdp.h"

#include <QRegularExpression>
#include <QUdpSocket>
#include <stdexcept>

#include "core/async.h"
#include "core/ipv4.h"
#include "core/logger.h"
#include "lan/ssdp_listener.h"
#include "lan/udp_socket.h"
#include "platform/local_network.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"

using SteadyClock = std::chrono::steady_clock;

namespace {

// Header values stop at the line end: a blank header must not take the next line.
const QRegularExpression& serialPattern() {
  static const QRegularExpression re(QStringLiteral(R"(USN:[ \t]*(?:uuid:)?([^\s]+))"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}
const QRegularExpression& namePattern() {
  static const QRegularExpression re(QStringLiteral(R"(DevName\.bambu\.com:[ \t]*([^\s][^\r\n]*))"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}
const QRegularExpression& modelPattern() {
  static const QRegularExpression re(QStringLiteral(R"(DevModel\.bambu\.com:[ \t]*([^\s][^\r\n]*))"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

QString decode(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

}  // namespace

QString BambuSsdpDiscovery::_mSearchMessage(const QString& host) {
  return QStringLiteral("M-SEARCH * HTTP/1.1\r\n") + QStringLiteral("HOST: ") + host +
         QStringLiteral(":2021\r\n") + QStringLiteral("MAN: \"ssdp:discover\"\r\n") + QStringLiteral("MX: 3\r\n") +
         QStringLiteral("ST: ") + searchTarget + QStringLiteral("\r\n\r\n");
}

std::optional<DiscoveredDevice> BambuSsdpDiscovery::parseResponse(const QString& text, const QString& sender) {
  if (!text.toLower().contains(QLatin1String("bambu"))) return std::nullopt;
  const auto serialMatch = serialPattern().match(text);
  if (!serialMatch.hasMatch()) return std::nullopt;
  QString serial = serialMatch.captured(1).trimmed();
  if (const auto cut = serial.indexOf(QLatin1String("::")); cut >= 0) serial = serial.left(cut);
  if (serial.startsWith(QLatin1String("uuid:"), Qt::CaseInsensitive)) serial = serial.mid(5);
  if (!BambuMqttProbe::looksLikeBambuLanSerial(serial)) serial = QStringLiteral("unknown-") + sender;

  const auto nameMatch = namePattern().match(text);
  const auto modelMatch = modelPattern().match(text);
  std::optional<QString> model;
  if (modelMatch.hasMatch()) model = modelMatch.captured(1).trimmed();

  DiscoveredDevice device;
  device.brand = PrinterType::bambu;
  device.serial = serial;
  if (nameMatch.hasMatch()) {
    device.name = nameMatch.captured(1).trimmed();
  } else if (model) {
    device.name = BambuHalcyMake::toHalcyName(*model);
  } else {
    device.name = serial;
  }
  device.ip = sender;
  device.model = model;
  return device;
}

void BambuSsdpDiscovery::_sendBytes(SsdpListener& socket, const QHostAddress& destination, const QByteArray& bytes) {
  const QString error = destination == QHostAddress(multicastGroup) ? socket.sendToGroup(bytes, printerPort)
                                                                   : socket.sendTo(bytes, destination, printerPort);
  if (!error.isEmpty()) appLog().error(QStringLiteral("Bambu SSDP send failed: ") + error);
}

void BambuSsdpDiscovery::_sendMSearch(SsdpListener& socket, const QHostAddress& destination, const QString& request) {
  _sendBytes(socket, destination, request.toUtf8());
}

QCoro::Task<> BambuSsdpDiscovery::_discoverOnPort(quint16 localPort, std::chrono::milliseconds listenTime,
                                                  DiscoveredDeviceMap& found, DiscoveryCancellationPtr cancellation) {
  const QHostAddress group(multicastGroup);
  const auto listener = SsdpListener::acquire(localPort, group);
  // This run's subscription: gone with the object, whatever ends the run.
  QObject subscription;
  QObject::connect(listener.get(), &SsdpListener::datagram, &subscription,
                   [&found](const QByteArray& bytes, const QString& sender) {
                     if (auto device = parseResponse(decode(bytes), sender)) found.insert(device->serial, *device);
                   });
  const QString request = _mSearchMessage(multicastGroup);
  _sendMSearch(*listener, group, request);
  auto lastSend = SteadyClock::now();
  const auto deadline = lastSend + listenTime;
  while (SteadyClock::now() < deadline) {
    throwIfCancelled(cancellation);
    if (SteadyClock::now() - lastSend >= _timings.resendInterval) {
      _sendMSearch(*listener, group, request);
      lastSend = SteadyClock::now();
    }
    co_await sleepFor(_timings.tick);
  }
}

QCoro::Task<QList<DiscoveredDevice>> BambuSsdpDiscovery::discover(std::chrono::milliseconds listenTime,
                                                                  DiscoveryCancellationPtr cancellation) {
  DiscoveredDeviceMap found;
  const Timings timings = _timings;
  BambuSsdpDiscovery self(timings);  // the search must not depend on this object living on
  std::optional<QString> firstFailure;
  try {
    co_await self._discoverOnPort(printerPort, listenTime, found, cancellation);
  } catch (const DiscoveryCancelledException&) {
    throw;
  } catch (...) {
    firstFailure = describeException(std::current_exception());
  }
  if (firstFailure) {
    appLog().warn(QStringLiteral("SSDP bind on port %1 failed (%2), trying alternate port").arg(printerPort).arg(*firstFailure));
    try {
      co_await self._discoverOnPort(0, listenTime, found, cancellation);
    } catch (const DiscoveryCancelledException&) {
      throw;
    } catch (...) {
      appLog().error(QStringLiteral("Bambu SSDP discovery failed: ") + describeException(std::current_exception()));
    }
  }
  co_return found.values();
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuSsdpDiscovery::discoverAt(QString address,
                                                                            std::chrono::milliseconds listenTime,
                                                                            DiscoveryCancellationPtr cancellation) {
  const Timings timings = _timings;
  // A private socket on a free port, broadcast off: a typed x.x.x.255 stays unicast.
  std::unique_ptr<QUdpSocket> socket;
  try {
    socket = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), 0,
                           {.reuseAddress = true, .reusePort = false, .broadcast = false});
  } catch (const SocketError& error) {
    appLog().warn(QStringLiteral("SSDP unicast to %1 failed: %2").arg(address, error.message()));
    co_return std::nullopt;
  }
  const QString request = _mSearchMessage(address);
  const auto value = parseIpv4(address);
  if (!value) throw std::invalid_argument("not an IPv4 address: " + address.toStdString());
  const QHostAddress destination(*value);

  auto slot = std::make_shared<async_detail::Completion>();
  std::optional<DiscoveredDevice> result;
  onDatagrams(socket.get(), [&result, slot, address](const QByteArray& bytes, const QString& sender) {
    if (slot->done) return;
    if (auto device = parseResponse(decode(bytes), sender)) {
      appLog().info(QStringLiteral("SSDP unicast %1 → serial=%2 model=%3")
                        .arg(address, device->serial, device->model.value_or(QStringLiteral("null"))));
      result = std::move(device);
      slot->finish();
    }
  });
  const auto limit = SteadyClock::now() + listenTime;
  const QByteArray bytes = request.toUtf8();
  for (int i = 0; i < timings.unicastSends; ++i) {
    throwIfCancelled(cancellation);
    if (socket->writeDatagram(bytes, destination, printerPort) < 0) {
      appLog().error(QStringLiteral("Bambu SSDP send failed: ") + socketErrorText(*socket));
    }
    co_await sleepFor(timings.unicastGap);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - SteadyClock::now());
  if (!slot->done && left.count() > 0) co_await async_detail::waitFor(slot, slot.get(), left);
  if (!result) appLog().warn(QStringLiteral("SSDP unicast to %1 returned no Bambu response").arg(address));
  co_return result;
}
