#include "printers/subnet_scanner.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/async.h"
#include "core/ipv4.h"
#include "core/logger.h"
#include "printers/bambu/bambu_ssdp.h"
#include "printers/device_merge.h"
#include "printers/moonraker/moonraker_discovery.h"
#include "printers/prusa/prusa_link_auth.h"

namespace {

int wholeNumber(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok) throw std::invalid_argument("not a whole number: " + text.toStdString());
  return value;
}

DiscoveredDevice bambuPlaceholder(const QString& address) {
  DiscoveredDevice device;
  device.brand = PrinterType::bambu;
  device.serial = QStringLiteral("unknown-") + address;
  device.name = QStringLiteral("Bambu printer");
  device.ip = address;
  return device;
}

// One host of the Prusa sweep; its failure never ends the sweep. A protected printer
// that could not be read is still listed, under what is known of it.
QCoro::Task<> collectPrusa(QString host, QString secret, QString username, std::optional<PrusaAuthMode> mode,
                           std::chrono::milliseconds timeout, DiscoveredDeviceMap* out) {
  try {
    const PrusaLinkCredentials credentials{secret, username, mode};
    const PrusaLinkIdentity identity = co_await PrusaLinkAuth::identify(credentials, host, timeout);
    if (identity.device) out->insert(identity.device->serial, *identity.device);
  } catch (...) {
  }
}

// Waits for every task (they already run side by side: tasks start at once).
QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks) {
  for (auto& task : tasks) co_await std::move(task);
}

}  // namespace

QStringList SubnetScanner::_hostsFromCidr(const QString& cidr) {
  const QStringList halves = cidr.split(u'/');
  if (halves.size() != 2) return {};
  const QStringList parts = halves[0].split(u'.');
  std::vector<int> numbers;
  for (const QString& part : parts) numbers.push_back(wholeNumber(part));
  if (numbers.size() < 4) throw std::invalid_argument("not an IPv4 network: " + cidr.toStdString());
  int prefix = wholeNumber(halves[1]);
  if (prefix > 32) throw std::invalid_argument("prefix above 32: " + cidr.toStdString());
  prefix = std::max(prefix, minPrefix);
  return _range(numbers[0], numbers[1], numbers[2], numbers[3], prefix);
}

QStringList SubnetScanner::_range(int a, int b, int c, int d, int prefix) {
  const int hostBits = 32 - prefix;
  qint64 count = hostBits < 31 ? (qint64(1) << hostBits) - 2 : 0;
  count = std::min<qint64>(count, maxHosts);
  QStringList hosts;
  const QString base = QStringLiteral("%1.%2.%3.").arg(a).arg(b).arg(c);
  for (qint64 i = 1; i <= count; ++i) {
    const qint64 host = ((d % 256 + 256) % 256) + i;
    if (host > highestHost) break;
    hosts << base + QString::number(host);
  }
  return hosts;
}

QCoro::Task<bool> SubnetScanner::_isPortOpen(QString host, quint16 port, std::chrono::milliseconds timeout) {
  const auto address = parseIpv4(host);
  if (!address) co_return false;
  bool connected = false;
  auto done = std::make_shared<async_detail::Completion>();
  auto socket = std::make_unique<QTcpSocket>();
  socket->setProxy(QNetworkProxy::NoProxy);
  QObject::connect(socket.get(), &QTcpSocket::connected, done.get(), [&connected, done] {
    connected = true;
    if (!done->done) done->finish();
  });
  QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, done.get(), [done] {
    if (!done->done) done->finish();
  });
  socket->connectToHost(QHostAddress(*address), port);
  // One timer stands for both the connection time-out and its grace: nothing else
  // can keep the attempt alive past it.
  if (!done->done) co_await async_detail::waitFor(done, done.get(), timeout);
  socket->abort();
  co_return connected;
}

QCoro::Task<> SubnetScanner::_yieldToUi() { co_await sleepFor(_timings.batchPause); }

QCoro::Task<> SubnetScanner::_collectIfOpen(QString host, QList<quint16> ports, std::chrono::milliseconds timeout,
                                            QStringList* out) {
  // Each port only where the one before answered: ordinary hosts cost one attempt.
  for (const quint16 port : ports) {
    const bool open = co_await _isPortOpen(host, port, timeout);
    if (!open) co_return;
  }
  out->append(host);
}

QCoro::Task<bool> SubnetScanner::_bambuPortsOpen(QString host, std::chrono::milliseconds timeout) {
  // 8883 only where 990 answered: ordinary hosts cost one attempt.
  const bool ftps = co_await _isPortOpen(host, 990, timeout);
  if (!ftps) co_return false;
  const bool mqtt = co_await _isPortOpen(host, 8883, timeout);
  co_return mqtt;
}

QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::scanBambuSubnet(QString cidr, QSet<QString> knownAddresses,
                                                                    DiscoveryCancellationPtr cancellation,
                                                                    SweepProgress onProgress, int portBatchSize) {
  SubnetScanner self(_timings);  // the sweep must not depend on this object living on
  QStringList hosts = _hostsFromCidr(cidr);
  hosts.removeIf([&](const QString& host) { return knownAddresses.contains(host); });
  const int total = static_cast<int>(hosts.size());
  if (total == 0) {
    if (onProgress) onProgress(0, 0);
    co_return {};
  }
  if (portBatchSize < 1) throw std::invalid_argument("batch size below 1");

  QStringList candidates;
  for (int start = 0; start < total; start += portBatchSize) {
    throwIfCancelled(cancellation);
    std::vector<QCoro::Task<>> checks;
    for (const QString& host : hosts.mid(start, portBatchSize)) {
      checks.push_back(self._collectIfOpen(host, {990, 8883}, self._timings.bambuPortTimeout, &candidates));
    }
    co_await awaitAll(std::move(checks));
    if (onProgress) onProgress(std::min(start + portBatchSize, total), total);
    co_await self._yieldToUi();
  }

  DiscoveredDeviceMap found;
  BambuSsdpDiscovery ssdp;
  for (const QString& candidate : candidates) {
    throwIfCancelled(cancellation);
    const auto device = co_await ssdp.discoverAt(candidate, self._timings.bambuSsdpQuery, cancellation);
    found.insert(candidate, device.value_or(bambuPlaceholder(candidate)));
    co_await self._yieldToUi();
  }
  co_return found.values();
}

QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::probeHost(QString address, bool tryBambu, bool tryPrusa,
                                                              std::optional<QString> secret, QString username) {
  SubnetScanner self(_timings);
  QList<DiscoveredDevice> devices;
  if (tryBambu) {
    try {
      const bool open = co_await self._bambuPortsOpen(address, self._timings.singlePortTimeout);
      if (open) {
        const auto device = co_await BambuSsdpDiscovery().discoverAt(address, self._timings.singleSsdpQuery);
        devices << device.value_or(bambuPlaceholder(address));
      }
    } catch (...) {
      // A failed check adds nothing.
    }
  }
  bool refused = false;
  if (tryPrusa) {
    try {
      // The user typed this address for the printer: an API key may go to it.
      const PrusaLinkCredentials credentials{secret.value_or(QString()).trimmed(), username, std::nullopt};
      const PrusaLinkIdentity identity =
          co_await PrusaLinkAuth::identify(credentials, address, self._timings.singlePrusaTimeout, std::nullopt, true);
      if (identity.kind == PrusaLinkIdentity::Kind::refused) {
        refused = true;
      } else if (identity.device) {
        devices << *identity.device;
      }
    } catch (...) {
      // Not a PrusaLink printer, or not reachable: nothing to add.
    }
  }
  // A printer that refused the credential is not "nothing found".
  if (refused && devices.isEmpty()) throw PrusaLinkCredentialRefused(address);
  co_return devices;
}

QCoro::Task<bool> SubnetScanner::hasBambuControlPort(QString address) {
  SubnetScanner self(_timings);
  const bool mqtt = co_await self._isPortOpen(address, 8883, self._timings.controlPortTimeout);
  if (mqtt) co_return true;
  const bool ftps = co_await self._isPortOpen(address, 990, self._timings.controlPortTimeout);
  co_return ftps;
}

QCoro::Task<QList<MoonrakerHost>> SubnetScanner::scanMoonrakerSubnet(QString cidr,
                                                                     DiscoveryCancellationPtr cancellation,
                                                                     SweepProgress onProgress,
                                                                     QSet<QString> knownAddresses) {
  SubnetScanner self(_timings);
  QStringList hosts = _hostsFromCidr(cidr);
  hosts.removeIf([&](const QString& host) { return knownAddresses.contains(host); });
  const int total = static_cast<int>(hosts.size());
  if (total == 0) {
    if (onProgress) onProgress(0, 0);
    co_return {};
  }
  const int batch = std::max(1, self._timings.moonrakerBatch);
  QStringList answered;
  for (int start = 0; start < total; start += batch) {
    throwIfCancelled(cancellation);
    std::vector<QCoro::Task<>> checks;
    for (const QString& host : hosts.mid(start, batch)) {
      checks.push_back(self._collectIfOpen(host, {7125}, self._timings.moonrakerPortTimeout, &answered));
    }
    co_await awaitAll(std::move(checks));
    if (onProgress) onProgress(std::min(start + batch, total), total);
    co_await self._yieldToUi();
  }
  QList<MoonrakerHost> found;
  for (const QString& host : answered) {
    throwIfCancelled(cancellation);
    const auto result = co_await MoonrakerProbe::probe(host, std::nullopt, MoonrakerProbe::defaultTimeout);
    if (result) found << MoonrakerHost{host, *result};
  }
  co_return found;
}

QCoro::Task<QList<DiscoveredDevice>> SubnetScanner::scanPrusaSubnet(QString cidr, std::optional<PrusaAuthMode> authMode,
                                                                    QString secret, QString username) {
  SubnetScanner self(_timings);
  const QStringList hosts = _hostsFromCidr(cidr);
  const QString trimmed = secret.trimmed();
  DiscoveredDeviceMap found;
  const int batch = std::max(1, self._timings.prusaBatch);
  for (int start = 0; start < hosts.size(); start += batch) {
    std::vector<QCoro::Task<>> queries;
    for (const QString& host : hosts.mid(start, batch)) {
      queries.push_back(collectPrusa(host, trimmed, username, authMode, self._timings.prusaTimeout, &found));
    }
    co_await awaitAll(std::move(queries));
    co_await self._yieldToUi();
  }
  co_return found.values();
}
