#include "printers/elegoo/elegoo_cc2_connection_test.h"

#include <memory>

#include "core/async.h"
#include "core/logger.h"
#include "printers/mqtt_client.h"
#include "printers/printer_errors.h"

namespace {

// The overall limit ran out; told apart from any time-out inside the attempt.
class ConnectionTestTimedOut : public TimeoutError {
 public:
  ConnectionTestTimedOut() : TimeoutError(QStringLiteral("no answer within the connection test's limit")) {}
};

}  // namespace

QCoro::Task<std::optional<QString>> ElegooCc2ConnectionTest::verifyFailureReason(QString accessCode, QString ipAddress,
                                                                                  QString serial, Timings timings) {
  // Freed from the event loop: a connect cut off by the time limit still resumes on it
  // once, and then finds it gone.
  std::unique_ptr<ElegooCc2Client, void (*)(ElegooCc2Client*)> client(
      new ElegooCc2Client(accessCode, ipAddress, [] { return QStringLiteral("connection test"); }, serial, {},
                          timings.client),
      [](ElegooCc2Client* c) { c->deleteLater(); });
  std::exception_ptr failure;
  try {
    try {
      co_await withTimeout(client->connect(), timings.overall);
    } catch (const TimeoutError&) {
      throw ConnectionTestTimedOut();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<QString> reason;
  std::exception_ptr describing;
  if (failure) {
    appLog().warn(QStringLiteral("Elegoo CC2 connection test failed %1: %2")
                      .arg(ipAddress, describeException(failure)));
    try {
      reason = describeFailure(failure, ipAddress);
    } catch (...) {
      describing = std::current_exception();
    }
  }
  co_await client->disconnect();
  if (describing) std::rethrow_exception(describing);
  co_return reason;
}

QString ElegooCc2ConnectionTest::describeFailure(const std::exception_ptr& failure, const QString& ipAddress) {
  try {
    std::rethrow_exception(failure);
  } catch (const ElegooCc2AccessCodeRejected&) {
    return QStringLiteral(
        "The printer rejected the access code. Check the code on the printer's LAN Only Mode screen and try again.");
  } catch (const ConnectionTestTimedOut&) {
    return QStringLiteral("No response from %1. Check the printer is on, on the same network, and has LAN Only Mode "
                          "turned on.")
        .arg(ipAddress);
  } catch (const MqttSocketError&) {
    return QStringLiteral("Could not reach the printer at %1 on port %2. Check that LAN Only Mode is turned on.")
        .arg(ipAddress)
        .arg(ElegooCc2Client::port);
  } catch (const MqttNoAcknowledgement&) {
  } catch (const MqttConnectRefused&) {
    // Any other refusal than the access code's is the login not being answered.
  } catch (const StateError& error) {
    return error.message();
  } catch (...) {
    return QStringLiteral("Could not connect to the printer: ") + describeException(std::current_exception());
  }
  return QStringLiteral("The printer at %1 did not answer the login. It may be starting up, or in cloud mode — turn "
                        "on LAN Only Mode and retry.")
      .arg(ipAddress);
}
