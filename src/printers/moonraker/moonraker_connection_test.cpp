#include "printers/moonraker/moonraker_connection_test.h"

#include "core/logger.h"

QCoro::Task<MoonrakerConnectionResult> MoonrakerConnectionTest::identify(QString apiKey, QString host,
                                                                         Timings timings) {
  std::optional<MoonrakerProbeResult> probed;
  try {
    probed = co_await MoonrakerProbe::probe(host, apiKey, timings.probe);
  } catch (const std::exception& error) {
    // Only unexpected failures get here; the user sees them as no answer.
    appLog().warn(QStringLiteral("Moonraker probe of %1 failed: %2").arg(host, QString::fromUtf8(error.what())));
  }
  if (!probed) {
    co_return MoonrakerConnectionResult{
        QStringLiteral("No Klipper printer answered at %1 on port %2. Check the printer is on and on the same "
                       "network as this computer.")
            .arg(host, QString::number(MoonrakerHttp::port)),
        std::nullopt};
  }
  if (probed->unauthorized) {
    if (!apiKey.trimmed().isEmpty()) {
      co_return MoonrakerConnectionResult{
          QStringLiteral("The printer rejected that API key. Copy it again from the printer's web page (http://%1) "
                         "settings.")
              .arg(host),
          std::nullopt};
    }
    co_return MoonrakerConnectionResult{
        QStringLiteral("This printer only answers apps that have its API key. Open the printer's web page (http://%1), "
                       "copy the Moonraker API key from its settings, and enter it here.")
            .arg(host),
        std::nullopt};
  }
  if (!probed->identity) {
    co_return MoonrakerConnectionResult{
        QStringLiteral("The printer at %1 answered but did not report a board serial or network address, so it "
                       "cannot be registered.")
            .arg(host),
        std::nullopt};
  }
  co_return MoonrakerConnectionResult{std::nullopt, probed->identity};
}
