#include "lan/subnet_scanner.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/async.h"
#include "core/ipv4.h"

namespace {

int wholeNumber(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok) throw std::invalid_argument("not a whole number: " + text.toStdString());
  return value;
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

QCoro::Task<> SubnetScanner::_awaitAll(std::vector<QCoro::Task<>> tasks) {
  for (auto& task : tasks) co_await std::move(task);
}

QCoro::Task<QStringList> SubnetScanner::sweepPorts(QString cidr, QSet<QString> knownAddresses, QList<quint16> ports,
                                                   std::chrono::milliseconds timeout, int batch,
                                                   DiscoveryCancellationPtr cancellation, SweepProgress onProgress) {
  SubnetScanner self(_timings);  // the sweep must not depend on this object living on
  QStringList hosts = _hostsFromCidr(cidr);
  hosts.removeIf([&](const QString& host) { return knownAddresses.contains(host); });
  const int total = static_cast<int>(hosts.size());
  if (total == 0) {
    if (onProgress) onProgress(0, 0);
    co_return {};
  }
  if (batch < 1) throw std::invalid_argument("batch size below 1");

  QStringList answered;
  for (int start = 0; start < total; start += batch) {
    throwIfCancelled(cancellation);
    std::vector<QCoro::Task<>> checks;
    for (const QString& host : hosts.mid(start, batch)) {
      checks.push_back(self._collectIfOpen(host, ports, timeout, &answered));
    }
    co_await _awaitAll(std::move(checks));
    if (onProgress) onProgress(std::min(start + batch, total), total);
    co_await self._yieldToUi();
  }
  co_return answered;
}
