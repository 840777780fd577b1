#include "printers/prusa/prusa_connection_test.h"

#include "core/log_format.h"
#include "core/logger.h"

QCoro::Task<std::optional<PrusaAuthMode>> PrusaConnectionTest::verify(QString host, QString secret, QString username,
                                                                      Timings timings) {
  const QString trimmed = secret.trimmed();
  if (trimmed.isEmpty()) co_return std::nullopt;

  PrusaAuthMode mode = PrusaAuthMode::apiKey;
  std::optional<QString> authFailure;
  try {
    mode = co_await PrusaLinkAuth::resolve(host, trimmed, username, timings.resolveTimeout);
  } catch (const std::exception& e) {
    authFailure = QString::fromUtf8(e.what());
  }
  if (authFailure) {
    appLog().error(QStringLiteral("PrusaLink auth failed for ") + host + QStringLiteral(": ") + *authFailure);
    co_return std::nullopt;
  }

  PrusaLinkClient client(PrusaLinkCredentials{trimmed, username, mode}, host, {}, timings.client);
  std::exception_ptr failure;
  bool polled = false;
  try {
    appLog().debug(QStringLiteral("Testing PrusaLink ") + host + QStringLiteral(" via ") + valueName(mode));
    const PrusaLinkInfo info = co_await client.fetchInfo();
    // The deadline is looked at only between polls: a poll under way is not cut short.
    const auto deadline = std::chrono::steady_clock::now() + timings.pollDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      co_await client.pollOnce();
      if (client.hasPolled()) {
        polled = true;
        break;
      }
      co_await sleepFor(timings.pollPause);
    }
    if (polled) {
      const PrusaPrinterSnapshot snapshot = client.lastSnapshot().value_or(PrusaPrinterSnapshot{});
      appLog().info(QStringLiteral("PrusaLink test OK for ") + info.serial + QStringLiteral(" at ") + host +
                    QStringLiteral(" (") + valueName(mode) + QStringLiteral(", state=") + snapshot.printerState +
                    QStringLiteral(" nozzle=") + logfmt::optional(snapshot.nozzleTemp) + QStringLiteral("°)"));
    } else {
      appLog().warn(QStringLiteral("PrusaLink reached ") + host +
                    QStringLiteral(" but status polling failed. Check the password/API key on the printer PrusaLink "
                                   "screen."));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    appLog().error(QStringLiteral("PrusaLink test failed: ") + describeException(failure));
    appLog().debug(QStringLiteral("PrusaLink test stack: ") + stackOf(failure));
  }
  client.disconnect();
  if (!polled) co_return std::nullopt;
  co_return mode;
}
