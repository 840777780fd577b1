#include "printers/bambu/bambu_mdns.h"

#include <QSet>

#include "core/async.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/bambu/bambu_mqtt_probe.h"

namespace {

// What one browse shares with the resolutions it started: they may end after the
// browse, and then their results are dropped.
struct BrowseRun {
  std::shared_ptr<MdnsClient> client;
  DiscoveredDeviceMap found;
  QSet<QString> started;
  bool closed = false;
  std::function<void(const DiscoveredDevice&)> onDevice;
};

QString instanceKey(const DnsName& name) { return name.toString().toLower(); }

QCoro::Task<> resolveInto(std::shared_ptr<BrowseRun> run, DnsName instance, bool logFailures) {
  try {
    const auto device = co_await BambuMdnsDiscovery::_resolveService(run->client, instance);
    if (device && !run->closed) run->onDevice(*device);
  } catch (...) {
    if (logFailures) {
      appLog().debug(QStringLiteral("Bambu mDNS resolve failed: ") + describeException(std::current_exception()));
    }
  }
}

// Starts a resolution for every instance the browse announces, once per instance.
std::unique_ptr<MdnsLookup> browse(const std::shared_ptr<BrowseRun>& run, bool logFailures) {
  auto lookup = run->client->lookup(DnsName::fromDotted(BambuMdnsDiscovery::serviceType), DnsType::ptr);
  QObject::connect(lookup.get(), &MdnsLookup::record, lookup.get(), [run, logFailures](const DnsRecord& record) {
    if (run->closed || record.target.isEmpty()) return;
    const QString key = instanceKey(record.target);
    if (run->started.contains(key)) return;
    run->started.insert(key);
    runDetached(resolveInto(run, record.target, logFailures));
  });
  return lookup;
}

void close(const std::shared_ptr<BrowseRun>& run, std::unique_ptr<MdnsLookup>& lookup) {
  run->closed = true;
  lookup->cancel();
  lookup.reset();
  run->client->stop();  // resolutions still waiting end at once with nothing
}

}  // namespace

QString BambuMdnsDiscovery::_serialFromServiceName(const QString& label) {
  QString replaced = label;
  replaced.replace(u'-', u'_');
  if (replaced.contains(u'_')) {
    const QString tail = replaced.mid(replaced.lastIndexOf(u'_') + 1);
    if (BambuMqttProbe::looksLikeBambuLanSerial(tail)) return tail;
  }
  if (BambuMqttProbe::looksLikeBambuLanSerial(replaced)) return replaced;
  return {};
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuMdnsDiscovery::_resolveService(std::shared_ptr<MdnsClient> client,
                                                                                 DnsName instance) {
  const auto srv = co_await client->first(instance, DnsType::srv);
  if (!srv || srv->target.isEmpty()) co_return std::nullopt;
  const auto a = co_await client->first(srv->target, DnsType::a);
  if (!a || a->address.isEmpty()) co_return std::nullopt;

  QString name = instance.labels.isEmpty() ? QString() : QString::fromUtf8(instance.labels.first());
  QString serial;
  QString model;
  const auto txt = co_await client->first(instance, DnsType::txt);
  if (txt) {
    for (const QByteArray& entry : txt->strings) {
      const QList<QByteArray> parts = entry.split('=');
      if (parts.size() != 2) continue;
      const QString key = QString::fromUtf8(parts[0]).toLower();
      const QString value = QString::fromUtf8(parts[1]);
      if (key == QLatin1String("sn") || key == QLatin1String("serial")) {
        serial = value;
      } else if (key == QLatin1String("model") || key == QLatin1String("md")) {
        model = value;
      } else if (key == QLatin1String("name")) {
        name = value;
      }
    }
  }
  if (serial.isEmpty()) serial = _serialFromServiceName(name);
  if (serial.isEmpty() || !BambuMqttProbe::looksLikeBambuLanSerial(serial)) co_return std::nullopt;

  DiscoveredDevice device;
  device.brand = PrinterType::bambu;
  device.serial = serial;
  device.name = name;
  device.ip = a->address;
  if (!model.isEmpty()) device.model = model;
  co_return device;
}

QCoro::Task<QList<DiscoveredDevice>> BambuMdnsDiscovery::discover(std::chrono::milliseconds listenTime,
                                                                  DiscoveryCancellationPtr cancellation) {
  auto run = std::make_shared<BrowseRun>();
  run->client = std::make_shared<MdnsClient>(_timings.client);
  run->client->start();
  BrowseRun* raw = run.get();
  run->onDevice = [raw](const DiscoveredDevice& device) { raw->found.insert(device.deviceKey(), device); };
  auto lookup = browse(run, true);
  co_await sleepFor(listenTime);
  const bool cancelled = cancellation && cancellation->cancelled();
  close(run, lookup);
  if (cancelled) throw DiscoveryCancelledException();
  appLog().info(QStringLiteral("Bambu mDNS discovered %1 printer(s)").arg(run->found.size()));
  co_return run->found.values();
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuMdnsDiscovery::lookupAtIp(QString address) {
  auto run = std::make_shared<BrowseRun>();
  run->client = std::make_shared<MdnsClient>(_timings.client);
  run->client->start();
  auto done = std::make_shared<async_detail::Completion>();
  auto result = std::make_shared<std::optional<DiscoveredDevice>>();
  run->onDevice = [done, result, address](const DiscoveredDevice& device) {
    if (done->done || device.ip != address) return;
    *result = device;
    done->finish();
  };
  auto lookup = browse(run, false);
  co_await async_detail::waitFor(done, done.get(), _timings.lookupAtIpLimit);
  close(run, lookup);
  co_return *result;
}
