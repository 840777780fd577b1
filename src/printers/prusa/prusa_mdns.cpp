#include "printers/prusa/prusa_mdns.h"

#include <QSet>

#include "core/async.h"
#include "core/logger.h"
#include "printers/device_merge.h"
#include "printers/prusa/prusa_link_auth.h"

namespace {

struct PrusaBrowse {
  std::shared_ptr<MdnsClient> client;
  DiscoveredDeviceMap found;
  QSet<QString> started;
  bool closed = false;
};

QCoro::Task<> identify(std::shared_ptr<PrusaBrowse> run, DnsName instance, QString secret, QString username,
                       std::optional<PrusaAuthMode> mode, std::chrono::milliseconds timeout) {
  try {
    // The address lives under the host the SRV record names (real responders put
    // nothing under the instance name itself).
    const auto srv = co_await run->client->first(instance, DnsType::srv);
    if (!srv || srv->target.isEmpty() || run->closed) co_return;
    const auto a = co_await run->client->first(srv->target, DnsType::a);
    if (!a || a->address.isEmpty() || run->closed) co_return;
    const std::optional<QString> instanceName = instance.toString();
    const QString address = a->address;
    // Any host may announce a web server: asked without a credential first.
    const PrusaLinkCredentials credentials{secret, username, mode};
    const PrusaLinkIdentity identity =
        co_await PrusaLinkAuth::identify(credentials, address, timeout, instanceName);
    if (identity.device && !run->closed) run->found.insert(identity.device->serial, *identity.device);
  } catch (...) {
    // An unreachable host or another web server: nothing here.
  }
}

}  // namespace

QCoro::Task<QList<DiscoveredDevice>> PrusaMdnsDiscovery::discover(std::optional<QString> secret, QString username,
                                                                  DiscoveryCancellationPtr cancellation,
                                                                  std::optional<PrusaAuthMode> prusaAuthMode) {
  const Timings timings = _timings;
  auto run = std::make_shared<PrusaBrowse>();
  run->client = std::make_shared<MdnsClient>(timings.client);
  run->client->start();
  const QString trimmed = secret.value_or(QString()).trimmed();
  auto lookup = run->client->lookup(DnsName::fromDotted(serviceType), DnsType::ptr);
  // Without a secret too: a protected printer is still found, and listed as such.
  QObject::connect(lookup.get(), &MdnsLookup::record, lookup.get(),
                   [run, trimmed, username, prusaAuthMode, timings](const DnsRecord& record) {
                     if (run->closed || record.target.isEmpty()) return;
                     const QString key = record.target.toString().toLower();
                     if (run->started.contains(key)) return;  // one printer announced twice
                     run->started.insert(key);
                     runDetached(
                         identify(run, record.target, trimmed, username, prusaAuthMode, timings.identifyTimeout));
                   });
  co_await sleepFor(timings.listenTime);
  const bool cancelled = cancellation && cancellation->cancelled();
  run->closed = true;
  lookup->cancel();
  lookup.reset();
  run->client->stop();
  if (cancelled) throw DiscoveryCancelledException();
  co_return run->found.values();
}
