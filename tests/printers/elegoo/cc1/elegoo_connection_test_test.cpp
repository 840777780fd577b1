#include <gtest/gtest.h>

#include <QRegularExpression>

#include "printers/elegoo/elegoo_connection_test.h"
#include "support/fake_centauri_carbon.h"
#include "support/test_support.h"

namespace {

const QString printerAddress = QStringLiteral("127.0.3.22");
const QString nobodyAddress = QStringLiteral("127.0.3.28");

ElegooConnectionTestTimings quickTimings() {
  ElegooConnectionTestTimings t;
  t.connect = 400ms;
  t.answer = 400ms;
  return t;
}

}  // namespace

TEST(ElegooConnectionTest, GivesNoneOrOneOfFiveReasons) {
  enum class Fault { none, silentHandshake, nobody, closesOnRequest, dropsOnRequest, statusOnly };
  struct Case {
    const char* name;
    Fault fault;
    std::optional<QString> reason;  // a prefix for the socket error texts
    bool warned;
  };
  const QString url = QStringLiteral("ws://127.0.3.28:3030/websocket");
  const Case cases[] = {
      {"answers", Fault::none, std::nullopt, false},
      {"takes the connection, never the handshake", Fault::silentHandshake,
       QStringLiteral("No response from 127.0.3.22 on port 3030. Check the printer is on the same network and not "
                      "in a sleep state."),
       false},
      {"nobody listening", Fault::nobody,
       QStringLiteral("Could not open the printer control connection (%1): Connection refused").arg(url), true},
      {"closes before answering", Fault::closesOnRequest,
       QStringLiteral("The printer closed the control connection before answering."), false},
      {"drops the connection", Fault::dropsOnRequest, QStringLiteral("Control connection error: "), false},
      {"only status frames", Fault::statusOnly,
       QStringLiteral("The printer accepted the connection but did not report its attributes. It may be busy or "
                      "running unexpected firmware."),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCentauriCarbon printer(printerAddress);
    printer.answerHandshake = c.fault != Fault::silentHandshake;
    printer.answerAttributes = c.fault == Fault::none;
    printer.onCommand = [&](int cmd, const Json&) {
      if (cmd != 1) return;
      if (c.fault == Fault::closesOnRequest) printer.closeClients();
      if (c.fault == Fault::dropsOnRequest) printer.abortClients();
      if (c.fault == Fault::statusOnly) printer.pushStatus();
    };
    printer.start();
    LogCapture log;
    const QString address = c.fault == Fault::nobody ? nobodyAddress : printerAddress;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<QString> reason =
        runTask(ElegooConnectionTest::verifyFailureReason(address, quickTimings()));
    if (c.fault == Fault::dropsOnRequest) {
      ASSERT_TRUE(reason.has_value());
      EXPECT_TRUE(reason->startsWith(*c.reason)) << reason->toStdString();
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    if (c.fault == Fault::silentHandshake || c.fault == Fault::statusOnly) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    }
    const QStringList warnings = log.messages(QStringLiteral("WARN"));
    if (c.warned) {
      EXPECT_EQ(warnings, QStringList{QStringLiteral("Elegoo connection test failed 127.0.3.28: Connection refused")});
    } else {
      EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    }
    if (c.fault != Fault::nobody && c.fault != Fault::silentHandshake) {
      // One attributes request with the fixed request id, then the connection closed.
      ASSERT_EQ(printer.commandsOf(1).size(), 1);
      EXPECT_TRUE(QRegularExpression(QStringLiteral(
                      R"(^\{"Id":"","Data":\{"Cmd":1,"Data":\{\},"RequestID":"connectiontest","MainboardID":"",)"
                      R"("TimeStamp":\d{13},"From":0\}\}$)"))
                      .match(printer.commandsOf(1).first().text)
                      .hasMatch())
          << printer.commandsOf(1).first().text.toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return printer.openClients() == 0; }, 3s));
  }
}

TEST(ElegooConnectionTest, DefaultTimings) {
  const ElegooConnectionTestTimings t;
  EXPECT_EQ(t.connect, 8s);
  EXPECT_EQ(t.answer, 8s);
}
