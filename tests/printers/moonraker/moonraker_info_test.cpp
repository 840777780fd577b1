#include <gtest/gtest.h>

#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/moonraker/moonraker_info.h"
#include "support/fake_moonraker.h"
#include "support/test_support.h"

namespace {

const QString infoHost = QStringLiteral("127.0.6.1");

QString failureText(int status, const QByteArray& body) {
  try {
    MoonrakerHttp::unwrapBody(status, body);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<no failure>");
}

}  // namespace

TEST(MoonrakerHttp, UnwrapsAnswersByStatus) {
  EXPECT_EQ(MoonrakerHttp::unwrapBody(200, R"({"result":{"a":1}})"), Json({{"a", 1}}));
  EXPECT_EQ(MoonrakerHttp::unwrapBody(200, R"({"result":null})"), std::nullopt);
  EXPECT_EQ(MoonrakerHttp::unwrapBody(201, R"({"item":{"path":"a"}})"), Json({{"item", {{"path", "a"}}}}));
  EXPECT_EQ(MoonrakerHttp::unwrapBody(200, "<html>hi</html>"), std::nullopt);
  EXPECT_EQ(MoonrakerHttp::unwrapBody(204, ""), std::nullopt);

  const QByteArray exactly200(200, 'x');
  const QByteArray longer = exactly200 + "yz";
  const struct {
    int status;
    QByteArray body;
    QString text;
  } failures[] = {
      {401, R"({"result":"fine"})", QStringLiteral("Moonraker refused the request (HTTP 401)")},
      {403, "", QStringLiteral("Moonraker refused the request (HTTP 403)")},
      {404, R"({"error":{"code":404,"message":"Not Found"}})", QStringLiteral("Moonraker HTTP 404: Not Found")},
      {500, R"({"error":{"message":null}})", QStringLiteral("Moonraker HTTP 500: {\"error\":{\"message\":null}}")},
      {500, exactly200, QStringLiteral("Moonraker HTTP 500: ") + QString::fromLatin1(exactly200)},
      {502, longer, QStringLiteral("Moonraker HTTP 502: ") + QString::fromLatin1(exactly200)},
  };
  for (const auto& f : failures) EXPECT_EQ(failureText(f.status, f.body), f.text) << f.status;
  EXPECT_THROW(MoonrakerHttp::unwrapBody(401, ""), MoonrakerUnauthorized);
  EXPECT_THROW(MoonrakerHttp::unwrapBody(500, ""), MoonrakerHttpError);
}

TEST(MoonrakerHttp, EncodesQueriesBothWays) {
  const struct {
    QString value;
    QByteArray form;
    QByteArray component;
  } cases[] = {
      {QStringLiteral("G28 X Y"), "G28+X+Y", "G28%20X%20Y"},
      {QStringLiteral("G1 X+1"), "G1+X%2B1", "G1%20X%2B1"},
      {QStringLiteral("a&b=c;d"), "a%26b%3Dc%3Bd", "a%26b%3Dc%3Bd"},
      {QStringLiteral("heater_generic chamber"), "heater_generic+chamber", "heater_generic%20chamber"},
      {QStringLiteral("fïle (1).gcode"), "f%C3%AFle+%281%29.gcode", "f%C3%AFle%20(1).gcode"},
      {QStringLiteral("a/b~c"), "a%2Fb~c", "a%2Fb~c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoonrakerHttp::formEncode({{QStringLiteral("script"), c.value}}), "script=" + c.form) << c.value.toStdString();
    EXPECT_EQ(MoonrakerHttp::uriComponent(c.value), c.component) << c.value.toStdString();
  }
  EXPECT_EQ(MoonrakerHttp::formEncode({{QStringLiteral("limit"), QStringLiteral("1")},
                                       {QStringLiteral("order"), QStringLiteral("desc")}}),
            "limit=1&order=desc");
  const MoonrakerHttp http(infoHost, std::nullopt);
  EXPECT_EQ(http.uri(QStringLiteral("/server/info")).toString(), QStringLiteral("http://127.0.6.1:7125/server/info"));
  EXPECT_EQ(http.uri(QStringLiteral("/server/info"), {}).hasQuery(), false);
}

TEST(MoonrakerHttp, SendsQueriesAndKeyAsTheServerExpects) {
  FakeMoonraker printer(infoHost);
  ASSERT_TRUE(printer.listening()) << printer.errorString().toStdString();
  printer.apiKey = "secret-key";
  MoonrakerHttp http(infoHost, QStringLiteral("  secret-key \n"));
  const MoonrakerQuery script = {{QStringLiteral("script"), QStringLiteral("M117 50% done + \"ok\"")}};
  const MoonrakerQuery history = {{QStringLiteral("limit"), QStringLiteral("1")},
                                  {QStringLiteral("order"), QStringLiteral("desc")}};
  runTask(http.postResult(QStringLiteral("/printer/gcode/script"), 5s, script));
  runTask(http.getRawQuery(QStringLiteral("webhooks&heater_generic%20chamber=temperature,target")));
  runTask(http.getResult(QStringLiteral("/server/history/list"), history));
  ASSERT_EQ(printer.requests.size(), 3);
  EXPECT_EQ(printer.requests[0].query, "script=M117+50%25+done+%2B+%22ok%22");
  EXPECT_EQ(printer.scripts, QStringList{QStringLiteral("M117 50% done + \"ok\"")});
  EXPECT_EQ(printer.requests[1].query, "webhooks&heater_generic%20chamber=temperature,target");
  EXPECT_EQ(printer.requests[2].query, "limit=1&order=desc");
  for (const auto& r : printer.requests) EXPECT_EQ(r.header("x-api-key"), "secret-key");

  // A blank key is no key: nothing is sent, and the server refuses.
  MoonrakerHttp keyless(infoHost, QStringLiteral("   "));
  EXPECT_EQ(keyless.headers().size(), 0);
  EXPECT_EQ(failureOf(keyless.getResult(QStringLiteral("/server/info"))),
            QStringLiteral("Moonraker refused the request (HTTP 401)"));
  EXPECT_FALSE(printer.requests.last().hasHeader("x-api-key"));
}

TEST(MoonrakerHttp, TimesOutAndFailsOnceClosed) {
  FakeMoonraker printer(infoHost);
  printer.silent = true;
  {
    MoonrakerHttp http(infoHost, std::nullopt);
    EXPECT_EQ(failureOf(http.getResult(QStringLiteral("/server/info"), {}, 200ms)),
              QStringLiteral("Moonraker GET /server/info timed out after 200ms"));

    // Closing aborts what is in flight; later requests fail at once.
    auto pending = http.getResult(QStringLiteral("/server/info"), {}, 10s);
    QTimer::singleShot(50ms, [&http] { http.close(); });
    try {
      runTask(std::move(pending), 5s);
      ADD_FAILURE() << "no failure";
    } catch (const MoonrakerTransportError&) {
    }
    EXPECT_THROW(runTask(http.getResult(QStringLiteral("/server/info"))), MoonrakerTransportError);
  }
  {
    // A transport freed with a request in flight: the waiter ends without touching it.
    auto http = std::make_unique<MoonrakerHttp>(infoHost, std::nullopt);
    auto pending = http->getResult(QStringLiteral("/server/info"), {}, 10s);
    QTimer::singleShot(50ms, [&http] { http.reset(); });
    EXPECT_THROW(runTask(std::move(pending), 5s), MoonrakerTransportError);
  }
}

TEST(MoonrakerIdentity, SerialRules) {
  const Json twoInterfaces = {
      {"network",
       {{"wlan0", {{"mac_address", "AA:AA:AA:AA:AA:AA"}, {"ip_addresses", {{{"address", "192.168.1.20"}}}}}},
        {"eth0", {{"mac_address", " bb:bb:bb:bb:bb:bb "}, {"ip_addresses", {{{"address", "192.168.1.21"}}}}}}}}};
  const struct {
    const char* what;
    Json info;
    QString host;
    std::optional<QString> serial;
  } cases[] = {
      {"board serial, trimmed, upper case",
       {{"product_info", {{"serial_number", " abc123 "}}}, {"cpu_info", {{"serial_number", "99"}}}},
       QStringLiteral("1.2.3.4"), QStringLiteral("ABC123")},
      {"blank board serial falls to the CPU",
       {{"product_info", {{"serial_number", "  "}}}, {"cpu_info", {{"serial_number", "00000000A1B2C3D4"}}}},
       QStringLiteral("1.2.3.4"), QStringLiteral("00000000a1b2c3d4")},
      {"numeric CPU serial read as text", {{"cpu_info", {{"serial_number", 12345}}}}, QStringLiteral("1.2.3.4"),
       QStringLiteral("12345")},
      {"all-zero CPU serial skipped, no network", {{"cpu_info", {{"serial_number", "0000000000000000"}}}},
       QStringLiteral("1.2.3.4"), std::nullopt},
      {"MAC of the interface carrying the host", twoInterfaces, QStringLiteral("192.168.1.20"),
       QStringLiteral("aa:aa:aa:aa:aa:aa")},
      {"else the first by name", twoInterfaces, QStringLiteral("192.168.1.99"),
       QStringLiteral("bb:bb:bb:bb:bb:bb")},
      {"zero and missing MACs skipped",
       {{"cpu_info", {{"serial_number", "0 0 0"}}},
        {"network",
         {{"a0", {{"mac_address", "00:00:00:00:00:00"}, {"ip_addresses", {{{"address", "1.2.3.4"}}}}}},
          {"a1", {{"ip_addresses", {{{"address", "1.2.3.4"}}}}}},
          {"a2", "not an object"},
          {"a3", {{"mac_address", "cc:cc:cc:cc:cc:cc"}, {"ip_addresses", "1.2.3.4"}}}}}},
       QStringLiteral("1.2.3.4"), QStringLiteral("cc:cc:cc:cc:cc:cc")},
      {"network not an object", {{"network", Json::array()}}, QStringLiteral("1.2.3.4"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoonrakerIdentity::serialFromSystemInfo(c.info, c.host), c.serial) << c.what;
  }
}

TEST(MoonrakerProbe, ReadsTheIdentityOrSaysWhyNot) {
  FakeMoonraker printer(infoHost);
  ASSERT_TRUE(printer.listening()) << printer.errorString().toStdString();
  const auto probe = [](std::optional<QString> key = std::nullopt) {
    return runTask(MoonrakerProbe::probe(infoHost, std::move(key), 500ms));
  };

  EXPECT_EQ(probe(), (MoonrakerProbeResult{MoonrakerIdentity{QStringLiteral("00000000a1b2c3d4"),
                                                             QStringLiteral("klipper-printer")},
                                           false}));

  // The host name is optional: a failing /printer/info still identifies.
  printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/printer/info") return FakeMoonraker::Reply::error(500, QStringLiteral("boom"));
    return std::nullopt;
  };
  EXPECT_EQ(probe(), (MoonrakerProbeResult{MoonrakerIdentity{QStringLiteral("00000000a1b2c3d4"), std::nullopt}, false}));
  printer.intercept = nullptr;

  // Answers without an identity.
  printer.systemInfoStatus = 404;
  EXPECT_EQ(probe(), MoonrakerProbeResult{});
  printer.systemInfoStatus = 200;
  printer.systemInfo = {{"cpu_info", {{"serial_number", "0000"}}}};
  EXPECT_EQ(probe(), MoonrakerProbeResult{});

  // The key.
  printer.apiKey = "k";
  EXPECT_EQ(probe(), (MoonrakerProbeResult{std::nullopt, true}));
  printer.refusalStatus = 403;
  printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/server/info") return FakeMoonraker::Reply::result({{"klippy_state", "ready"}});
    return std::nullopt;
  };
  EXPECT_EQ(probe(QStringLiteral("wrong")), (MoonrakerProbeResult{std::nullopt, true}));  // refused at system_info
  printer.intercept = nullptr;
  printer.apiKey.reset();

  // No Moonraker: another web server, non-JSON, a system_info that never comes, silence.
  printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/server/info") return FakeMoonraker::Reply::result({{"name", "some router"}});
    return std::nullopt;
  };
  EXPECT_EQ(probe(), std::nullopt);
  printer.intercept = [](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
    if (r.path == "/machine/system_info") return FakeMoonraker::Reply{0, {}, {}, true};
    return std::nullopt;
  };
  EXPECT_EQ(probe(), std::nullopt);
  printer.intercept = nullptr;
  printer.nonJsonAnswers = true;
  EXPECT_EQ(probe(), std::nullopt);
  printer.nonJsonAnswers = false;
  printer.silent = true;
  EXPECT_EQ(probe(), std::nullopt);
  printer.powerOff();
  EXPECT_EQ(probe(), std::nullopt);
}

TEST(MoonrakerConnectionTest, FourFailureTextsOrTheIdentity) {
  FakeMoonraker printer(infoHost);
  const MoonrakerConnectionTest::Timings quick{500ms};
  const auto identify = [&](const QString& key) {
    return runTask(MoonrakerConnectionTest::identify(key, infoHost, quick));
  };

  const MoonrakerConnectionResult ok = identify(QString());
  EXPECT_EQ(ok.failure, std::nullopt);
  ASSERT_TRUE(ok.identity);
  EXPECT_EQ(ok.identity->serial, QStringLiteral("00000000a1b2c3d4"));

  printer.systemInfoStatus = 404;
  EXPECT_EQ(identify(QString()).failure,
            QStringLiteral("The printer at 127.0.6.1 answered but did not report a board serial or network address, "
                           "so it cannot be registered."));
  EXPECT_EQ(identify(QString()).identity, std::nullopt);

  printer.apiKey = "right";
  EXPECT_EQ(identify(QStringLiteral("wrong")).failure,
            QStringLiteral("The printer rejected that API key. Copy it again from the printer's web page "
                           "(http://127.0.6.1) settings."));
  EXPECT_EQ(identify(QStringLiteral("   ")).failure,
            QStringLiteral("This printer only answers apps that have its API key. Open the printer's web page "
                           "(http://127.0.6.1), copy the Moonraker API key from its settings, and enter it here."));

  printer.powerOff();
  EXPECT_EQ(identify(QStringLiteral("right")).failure,
            QStringLiteral("No Klipper printer answered at 127.0.6.1 on port 7125. Check the printer is on and on "
                           "the same network as this computer."));
}

TEST(MoonrakerConnectionTest, DefaultLimits) {
  EXPECT_EQ(MoonrakerConnectionTest::Timings{}.probe, 6000ms);
  EXPECT_EQ(MoonrakerProbe::defaultTimeout, 3000ms);
  EXPECT_EQ(MoonrakerHttp::defaultGetTimeout, 5000ms);
  EXPECT_EQ(MoonrakerHttp::defaultSendTimeout, 600000ms);
}
