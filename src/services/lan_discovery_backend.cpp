#include "services/lan_discovery_backend.h"

#include "discovery/elegoo_discovery.h"
#include "discovery/moonraker_discovery.h"
#include "discovery/network_utils.h"
#include "printers/prusa/prusa_link_auth.h"

// Each finder object lives in the frame of the call that uses it: the finders keep no
// state between runs, and a run may outlive the manager's wait for it.

namespace {

std::function<void()>& networkGuard() {
  static std::function<void()> guard;
  return guard;
}

}  // namespace

void LanDiscoveryBackend::setNetworkGuard(std::function<void()> guard) { networkGuard() = std::move(guard); }

void LanDiscoveryBackend::_guard() {
  if (networkGuard()) networkGuard()();
}

QStringList LanDiscoveryBackend::localSubnets() {
  _guard();
  return NetworkUtils::localSubnets();
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::bambuSsdpDiscover(ms listen,
                                                                            DiscoveryCancellationPtr cancellation) {
  _guard();
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::bambuSsdpDiscoverAt(QString ip, ms listen) {
  _guard();
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discoverAt(ip, listen);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::bambuMdnsDiscover(ms listen,
                                                                            DiscoveryCancellationPtr cancellation) {
  _guard();
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::bambuMdnsLookupAtIp(QString ip) {
  _guard();
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.lookupAtIp(ip);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                                          DiscoveryCancellationPtr cancellation,
                                                                          DiscoverySweepProgress onProgress,
                                                                          int portBatchSize) {
  _guard();
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.scanBambuSubnet(subnet, skip, cancellation, onProgress, portBatchSize);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::scanPrusaSubnet(QString subnet,
                                                                          std::optional<PrusaAuthMode> mode,
                                                                          QString secret, QString username) {
  _guard();
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.scanPrusaSubnet(subnet, mode, secret, username);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::probeHost(QString ip, bool bambu, bool prusa,
                                                                    std::optional<QString> secret, QString username) {
  _guard();
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.probeHost(ip, bambu, prusa, secret, username);
}

QCoro::Task<bool> LanDiscoveryBackend::hasBambuControlPort(QString ip) {
  _guard();
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.hasBambuControlPort(ip);
}

QCoro::Task<QList<MoonrakerSighting>> LanDiscoveryBackend::scanMoonrakerSubnets(QSet<QString> skip,
                                                                                DiscoveryCancellationPtr cancellation,
                                                                                DiscoverySweepProgress onProgress) {
  _guard();
  MoonrakerDiscovery finder(_timings.scanner);
  const QList<MoonrakerHost> hosts = co_await finder.scanLocalSubnets(skip, cancellation, onProgress);
  QList<MoonrakerSighting> sightings;
  for (const MoonrakerHost& host : hosts) sightings << MoonrakerSighting{host.ip, host.result.identity};
  co_return sightings;
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                                      std::optional<QString> apiKey) {
  _guard();
  MoonrakerDiscovery finder(_timings.scanner);
  co_return co_await finder.discoverAt(ip, brand, apiKey);
}

DiscoveredDevice LanDiscoveryBackend::moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const {
  return MoonrakerDiscovery::toDevice(MoonrakerHost{host.ip, MoonrakerProbeResult{host.identity, false}}, brand);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::elegooDiscover(ms listen,
                                                                         DiscoveryCancellationPtr cancellation) {
  _guard();
  ElegooDiscovery finder;
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::elegooDiscoverAt(QString ip) {
  _guard();
  ElegooDiscovery finder;
  co_return co_await finder.discoverAt(ip);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::prusaMdnsDiscover(std::optional<QString> secret,
                                                                            QString username,
                                                                            DiscoveryCancellationPtr cancellation,
                                                                            std::optional<PrusaAuthMode> mode) {
  _guard();
  PrusaMdnsDiscovery finder(_timings.prusaMdns);
  co_return co_await finder.discover(secret, username, cancellation, mode);
}

// --- Checks -----------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> LanPrinterChecks::bambuConnectionTest(QString accessCode, QString ip,
                                                                          QString serial, bool checkDeveloperMode) {
  co_return co_await BambuConnectionTest::verifyFailureReason(accessCode, ip, serial, checkDeveloperMode,
                                                              _timings.bambu);
}

QCoro::Task<std::optional<QString>> LanPrinterChecks::elegooConnectionTest(QString ip) {
  co_return co_await ElegooConnectionTest::verifyFailureReason(ip, _timings.cc1);
}

QCoro::Task<std::optional<QString>> LanPrinterChecks::elegooCc2ConnectionTest(QString accessCode, QString ip,
                                                                              QString serial) {
  co_return co_await ElegooCc2ConnectionTest::verifyFailureReason(accessCode, ip, serial, _timings.cc2);
}

QCoro::Task<MoonrakerConnectionResult> LanPrinterChecks::moonrakerIdentify(QString apiKey, QString ip) {
  co_return co_await MoonrakerConnectionTest::identify(apiKey, ip, _timings.moonraker);
}

QCoro::Task<std::optional<PrusaAuthMode>> LanPrinterChecks::prusaVerify(QString ip, QString secret,
                                                                        QString username) {
  co_return co_await PrusaConnectionTest::verify(ip, secret, username, _timings.prusa);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanPrinterChecks::prusaDiscoverDevice(PrusaLinkCredentials credentials,
                                                                                   QString ip,
                                                                                   std::chrono::milliseconds limit,
                                                                                   bool typedAddress) {
  const PrusaLinkIdentity identity =
      co_await PrusaLinkAuth::identify(credentials, ip, limit, std::nullopt, typedAddress);
  if (identity.kind == PrusaLinkIdentity::Kind::refused) throw PrusaLinkCredentialRefused(ip);
  co_return identity.device;
}

QCoro::Task<std::optional<DiscoveredDevice>> LanPrinterChecks::bambuProbe(QString ip, QString accessCode) {
  co_return co_await BambuMqttProbe::probe(ip, accessCode, _timings.bambuProbe);
}

QCoro::Task<PrusaLinkInfo> LanPrinterChecks::prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) {
  PrusaLinkClient client(credentials, ip);
  co_return co_await client.fetchInfo();
}
