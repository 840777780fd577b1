#include <gtest/gtest.h>

#include "printers/prusa/prusa_connection_test.h"
#include "support/fake_prusalink.h"
#include "support/test_support.h"

using fake_prusalink::Auth;
using fake_prusalink::FakePrusaLink;
using fake_prusalink::Options;
using fake_prusalink::Reply;
using fake_prusalink::Request;

namespace {

PrusaConnectionTest::Timings fastTimings() {
  PrusaConnectionTest::Timings t;
  t.pollDeadline = 300ms;
  t.pollPause = 20ms;
  t.resolveTimeout = 1s;
  t.client.requestTimeout = 1s;
  return t;
}

}  // namespace

TEST(PrusaConnectionTest, ResultsAndLogLines) {
  const QString host = QStringLiteral("127.0.7.20");
  const struct Case {
    const char* name;
    Auth auth;
    const char* secret;
    std::function<std::optional<Reply>(const Request&)> intercept;
    std::optional<PrusaAuthMode> result;
    const char* category;
    const char* line;
  } cases[] = {
      {"api key", Auth::apiKey, "key-1234", nullptr, PrusaAuthMode::apiKey, "INFO",
       "PrusaLink test OK for CZPX4720X004XK12345 at 127.0.7.20 (apiKey, state=IDLE nozzle=24.5°)"},
      {"digest", Auth::digest, " pass-1234 ", nullptr, PrusaAuthMode::digest, "INFO",
       "PrusaLink test OK for CZPX4720X004XK12345 at 127.0.7.20 (digest, state=IDLE nozzle=24.5°)"},
      {"wrong secret", Auth::digest, "key-1234", nullptr, std::nullopt, "ERROR",
       "PrusaLink auth failed for 127.0.7.20: PrusaLink rejected the credential at 127.0.7.20. Check the "
       "password/API key and username (default: maker)."},
      {"empty serial", Auth::apiKey, "key-1234",
       [](const Request& r) -> std::optional<Reply> {
         if (r.path == "/api/v1/info" && r.authorized) return Reply::json(Json{{"serial", ""}, {"printer_type", "1.4.0"}});
         return std::nullopt;
       },
       std::nullopt, "ERROR", "PrusaLink test failed: PrusaLink info did not include a serial number"},
      // The mode probe reads the status once; every poll after it fails.
      {"status keeps failing", Auth::apiKey, "key-1234",
       [probed = std::make_shared<bool>(false)](const Request& r) -> std::optional<Reply> {
         if (r.path != "/api/v1/status") return std::nullopt;
         if (!std::exchange(*probed, true)) return std::nullopt;
         return Reply{500, {}, {}, false};
       },
       std::nullopt, "WARN",
       "PrusaLink reached 127.0.7.20 but status polling failed. Check the password/API key on the printer PrusaLink "
       "screen."},
      {"a poll running at the deadline is not cut short", Auth::apiKey, "key-1234",
       [](const Request& r) -> std::optional<Reply> {
         if (r.path != "/api/v1/status") return std::nullopt;
         Reply slow = Reply::json(Json{{"printer", {{"state", "PRINTING"}, {"temp_nozzle", 215.0}}}});
         slow.delayMs = 500;
         return slow;
       },
       PrusaAuthMode::apiKey, "INFO",
       "PrusaLink test OK for CZPX4720X004XK12345 at 127.0.7.20 (apiKey, state=PRINTING nozzle=215.0°)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.address = QHostAddress(host);
    o.auth = c.auth;
    FakePrusaLink printer(o);
    printer.intercept = c.intercept;
    LogCapture log;
    EXPECT_EQ(runTask(PrusaConnectionTest::verify(host, QString::fromUtf8(c.secret), QStringLiteral("maker"),
                                                  fastTimings())),
              c.result);
    EXPECT_TRUE(log.messages(QString::fromLatin1(c.category)).contains(QString::fromUtf8(c.line)))
        << log.lines().join(u'\n').toStdString();
    for (const QString& line : log.lines()) {
      EXPECT_FALSE(line.contains(QStringLiteral("key-1234")) || line.contains(QStringLiteral("pass-1234")))
          << line.toStdString();
    }
    if (QString::fromLatin1(c.name) == QLatin1String("empty serial")) {
      EXPECT_EQ(log.count(QStringLiteral("[DEBUG] PrusaLink test stack: ")), 1);
    }
  }
}

TEST(PrusaConnectionTest, ABlankSecretAsksNothingAndLogsNothing) {
  Options o;
  o.address = QHostAddress(QStringLiteral("127.0.7.20"));
  FakePrusaLink printer(o);
  LogCapture log;
  EXPECT_EQ(runTask(PrusaConnectionTest::verify(QStringLiteral("127.0.7.20"), QStringLiteral("   "),
                                                QStringLiteral("maker"), fastTimings())),
            std::nullopt);
  EXPECT_TRUE(printer.requests.isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST(PrusaConnectionTest, TimingDefaults) {
  const PrusaConnectionTest::Timings t;
  EXPECT_EQ(t.pollDeadline, 12s);
  EXPECT_EQ(t.pollPause, 250ms);
  EXPECT_EQ(t.resolveTimeout, 5s);
  const PrusaLinkClientTimings c;
  EXPECT_EQ(c.pollInterval, 10s);
  EXPECT_EQ(c.requestTimeout, 5s);
  EXPECT_EQ(c.uploadTimeout, 300s);
  EXPECT_EQ(c.jobActionSettle, 1s);
  EXPECT_EQ(c.scriptSettle, 2s);
}
