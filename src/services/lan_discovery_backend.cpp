#include "services/lan_discovery_backend.h"

#include "discovery/elegoo_discovery.h"
#include "discovery/network_utils.h"
#include "printers/prusa/prusa_link_auth.h"

// Each finder object lives in the frame of the call that uses it: the finders keep no
// state between runs, and a run may outlive the manager's wait for it.

QStringList LanDiscoveryBackend::localSubnets() { return NetworkUtils::localSubnets(); }

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::bambuSsdpDiscover(ms listen,
                                                                            DiscoveryCancellationPtr cancellation) {
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::bambuSsdpDiscoverAt(QString ip, ms listen) {
  BambuSsdpDiscovery finder(_timings.ssdp);
  co_return co_await finder.discoverAt(ip, listen);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::bambuMdnsDiscover(ms listen,
                                                                            DiscoveryCancellationPtr cancellation) {
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::bambuMdnsLookupAtIp(QString ip) {
  BambuMdnsDiscovery finder(_timings.mdns);
  co_return co_await finder.lookupAtIp(ip);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::scanBambuSubnet(QString subnet, QSet<QString> skip,
                                                                          DiscoveryCancellationPtr cancellation,
                                                                          DiscoverySweepProgress onProgress,
                                                                          int portBatchSize) {
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.scanBambuSubnet(subnet, skip, cancellation, onProgress, portBatchSize);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::scanPrusaSubnet(QString, std::optional<PrusaAuthMode>,
                                                                          QString, QString) {
  // The PrusaLink sweep is not part of the discovery build yet.
  co_return QList<DiscoveredDevice>{};
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::probeHost(QString ip, bool bambu, bool prusa,
                                                                    std::optional<QString> secret, QString username) {
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.probeHost(ip, bambu, prusa, secret, username);
}

QCoro::Task<bool> LanDiscoveryBackend::hasBambuControlPort(QString ip) {
  SubnetScanner scanner(_timings.scanner);
  co_return co_await scanner.hasBambuControlPort(ip);
}

QCoro::Task<QList<MoonrakerSighting>> LanDiscoveryBackend::scanMoonrakerSubnets(QSet<QString>,
                                                                                DiscoveryCancellationPtr cancellation,
                                                                                DiscoverySweepProgress) {
  // The Moonraker sweep is not part of the discovery build yet.
  throwIfCancelled(cancellation);
  co_return QList<MoonrakerSighting>{};
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::moonrakerDiscoverAt(QString ip, PrinterType brand,
                                                                                      std::optional<QString> apiKey) {
  // Until the Moonraker finder is built: the probe itself, read as its device.
  const std::optional<MoonrakerProbeResult> answer = co_await MoonrakerProbe::probe(ip, apiKey);
  if (!answer || !answer->identity) co_return std::nullopt;
  co_return moonrakerDevice(MoonrakerSighting{ip, answer->identity}, brand);
}

DiscoveredDevice LanDiscoveryBackend::moonrakerDevice(const MoonrakerSighting& host, PrinterType brand) const {
  DiscoveredDevice device;
  device.brand = brand;
  device.serial = host.identity ? host.identity->serial : valueName(brand) + u'-' + host.ip;
  device.name = host.identity ? host.identity->hostname.value_or(QString()) : QString();
  device.ip = host.ip;
  if (brand == PrinterType::elegoo) device.elegooProtocol = ElegooProtocol::moonraker;
  return device;
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::elegooDiscover(ms listen,
                                                                         DiscoveryCancellationPtr cancellation) {
  ElegooDiscovery finder;
  co_return co_await finder.discover(listen, cancellation);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanDiscoveryBackend::elegooDiscoverAt(QString ip) {
  ElegooDiscovery finder;
  co_return co_await finder.discoverAt(ip);
}

QCoro::Task<QList<DiscoveredDevice>> LanDiscoveryBackend::prusaMdnsDiscover(std::optional<QString>, QString,
                                                                            DiscoveryCancellationPtr cancellation,
                                                                            std::optional<PrusaAuthMode>) {
  // The PrusaLink mDNS finder is not part of the discovery build yet.
  throwIfCancelled(cancellation);
  co_return QList<DiscoveredDevice>{};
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
                                                                                   std::chrono::milliseconds limit) {
  co_return co_await PrusaLinkAuth::discoverDevice(credentials, ip, limit);
}

QCoro::Task<std::optional<DiscoveredDevice>> LanPrinterChecks::bambuProbe(QString ip, QString accessCode) {
  co_return co_await BambuMqttProbe::probe(ip, accessCode, _timings.bambuProbe);
}

QCoro::Task<PrusaLinkInfo> LanPrinterChecks::prusaFetchInfo(PrusaLinkCredentials credentials, QString ip) {
  PrusaLinkClient client(credentials, ip);
  co_return co_await client.fetchInfo();
}
