#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "printers/prusa/http_digest.h"
#include "printers/prusa/prusa_link_auth.h"
#include "support/fake_prusalink.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using fake_prusalink::Auth;
using fake_prusalink::FakePrusaLink;
using fake_prusalink::Options;
using fake_prusalink::Reply;

namespace {

const QString printerHost = QStringLiteral("127.0.7.1");

Options digestOptions() {
  Options o;
  o.auth = Auth::digest;
  return o;
}

PrusaLinkCredentials credentials(const Options& o, std::optional<PrusaAuthMode> mode) {
  const QByteArray secret = mode == PrusaAuthMode::apiKey ? o.apiKey : o.password;
  return PrusaLinkCredentials{QString::fromUtf8(secret), QString::fromUtf8(o.user), mode};
}

PrusaLinkHttpResponse get(PrusaLinkHttp& http, const char* path = "/api/v1/info") {
  return runTask(http.get(QString::fromUtf8(path), 2s));
}

}  // namespace

// Reference values from RFC 2617 section 3.5 and RFC 7616 section 3.9.1.
TEST(HttpDigest, ResponsesMatchTheRfcExamples) {
  EXPECT_EQ(http_digest::response("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                                  "/dir/index.html"),
            QByteArray("6629fae49393a05397450978507c4ef1"));
  const QByteArray nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const QByteArray cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(http_digest::response("MD5", "Mufasa", "http-auth@example.org", "Circle of Life", nonce, "00000001",
                                  cnonce, "auth", "GET", "/dir/index.html"),
            QByteArray("8ca523f5e9506fed4657c9700eebdbec"));
  EXPECT_EQ(http_digest::response("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", nonce,
                                  "00000001", cnonce, "auth", "GET", "/dir/index.html"),
            QByteArray("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"));
}

TEST(HttpDigest, ParsesJoinedChallengesAndPicksTheStrongestItCanAnswer) {
  const auto challenges = http_digest::parseChallenges(
      "Basic realm=\"Printer\", Digest realm=\"a, \\\"b\\\"\", nonce=\"n1\", qop=\"auth,auth-int\", "
      "algorithm=MD5, Digest realm=\"x\", nonce=\"n2\", algorithm=SHA-256, stale=TRUE");
  ASSERT_EQ(challenges.size(), 3);
  EXPECT_EQ(challenges[0].scheme, QByteArray("Basic"));
  EXPECT_EQ(challenges[1].param("realm"), QByteArray("a, \"b\""));
  EXPECT_EQ(challenges[1].param("qop"), QByteArray("auth,auth-int"));

  http_digest::Session session;
  ASSERT_TRUE(session.accept(challenges));
  EXPECT_EQ(session.nonce(), QByteArray("n2"));
  EXPECT_TRUE(session.stale());

  http_digest::Session basicOnly;
  EXPECT_FALSE(basicOnly.accept(http_digest::parseChallenges("Basic realm=\"Printer\"")));
  EXPECT_FALSE(basicOnly.accept(http_digest::parseChallenges("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"")));
  EXPECT_FALSE(basicOnly.accept(http_digest::parseChallenges("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256")));

  // The nonce count goes up per use of one nonce and starts again with a new nonce.
  http_digest::Session counting;
  counting.setClientNonceForTest("c");
  ASSERT_TRUE(counting.accept(http_digest::parseChallenges("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"")));
  EXPECT_TRUE(counting.authorization("GET", "/", "u", "p").contains("nc=00000001"));
  EXPECT_TRUE(counting.authorization("GET", "/", "u", "p").contains("nc=00000002"));
  ASSERT_TRUE(counting.accept(http_digest::parseChallenges("Digest realm=\"r\", nonce=\"m\", qop=\"auth\"")));
  EXPECT_TRUE(counting.authorization("GET", "/", "u", "p").contains("nc=00000001"));
}

// Every authentication variant a printer may speak: the first request of a layer costs
// one challenge round trip, later ones authenticate at once.
TEST(PrusaLinkHttp, AuthenticatesInEveryModeAndDigestGoesPreEmptiveAfterTheFirstChallenge) {
  struct Case {
    const char* name;
    Auth auth;
    QByteArray algorithm;
    bool qop;
    QByteArray realm;
    int firstRequestSends;
  } cases[] = {
      {"api key", Auth::apiKey, "MD5", true, "Printer API", 1},
      {"digest md5 qop", Auth::digest, "MD5", true, "Printer API", 2},
      {"digest without qop", Auth::digest, "MD5", false, "Printer API", 2},
      {"digest no algorithm named", Auth::digest, "", true, "Printer API", 2},
      {"digest md5-sess", Auth::digest, "MD5-sess", true, "Printer API", 2},
      {"digest sha-256", Auth::digest, "SHA-256", true, "Printer API", 2},
      {"digest empty realm", Auth::digest, "MD5", true, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.auth = c.auth;
    o.algorithm = c.algorithm;
    o.qop = c.qop;
    o.realm = c.realm;
    FakePrusaLink printer(o);
    PrusaLinkHttp http(printerHost, credentials(o, c.auth == Auth::apiKey ? PrusaAuthMode::apiKey : PrusaAuthMode::digest));
    EXPECT_EQ(get(http).status, 200);
    EXPECT_EQ(printer.requests.size(), c.firstRequestSends);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(http, "/api/v1/status").status, 200);
    EXPECT_EQ(printer.requests.size(), c.firstRequestSends + 3);
    EXPECT_TRUE(printer.requests.last().authorized);
    // The API key travels only in API-key mode.
    EXPECT_EQ(printer.requests.last().hasHeader("X-Api-Key"), c.auth == Auth::apiKey);
  }
}

TEST(PrusaLinkHttp, AStaleNonceIsRefreshedWithOneRetry) {
  Options o = digestOptions();
  o.staleAfter = 2;
  FakePrusaLink printer(o);
  PrusaLinkHttp http(printerHost, credentials(o, PrusaAuthMode::digest));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(http).status, 200);
  // 401 + 200, 200, (stale) 401 + 200, 200, (stale) 401 + 200
  EXPECT_EQ(printer.requests.size(), 8);
  int unauthorized = 0;
  for (const auto& r : printer.requests) unauthorized += r.authorized ? 0 : 1;
  EXPECT_EQ(unauthorized, 3);
}

TEST(PrusaLinkHttp, AWrongPasswordGetsOneAuthenticatedRetryAndBasicIsNeverAnswered) {
  {
    Options o = digestOptions();
    FakePrusaLink printer(o);
    PrusaLinkHttp http(printerHost, PrusaLinkCredentials{QStringLiteral("wrong-secret"), QStringLiteral("maker"),
                                                         PrusaAuthMode::digest});
    EXPECT_EQ(get(http).status, 401);
    EXPECT_EQ(printer.requests.size(), 2);
    EXPECT_TRUE(printer.requests[1].header("Authorization").startsWith("Digest "));
    // The next request tries the last nonce at once; the fake answers with a fresh
    // nonce, which earns one retry and no more.
    EXPECT_EQ(get(http).status, 401);
    EXPECT_EQ(printer.requests.size(), 4);
  }
  {
    Options o;
    o.auth = Auth::basicOnly;
    FakePrusaLink printer(o);
    PrusaLinkHttp http(printerHost, credentials(o, PrusaAuthMode::digest));
    const PrusaLinkHttpResponse answer = get(http);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, QStringLiteral("Unauthorized"));
    EXPECT_EQ(printer.requests.size(), 1);
    EXPECT_FALSE(printer.sawBasicAuthorization);
    EXPECT_FALSE(printer.requests[0].hasHeader("Authorization"));
  }
}

// A large upload after the first challenge carries its body once, streamed from disk
// with the exact length, and the headers in the order given.
TEST(PrusaLinkHttp, ADigestFileUploadSendsItsBodyOnceWithTheHeadersInOrder) {
  Options o = digestOptions();
  FakePrusaLink printer(o);
  QTemporaryDir dir;
  QByteArray content(3 * 1024 * 1024 + 17, 'g');
  for (int i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
  const QString path = writeFile(dir, QStringLiteral("part.gcode"), content);
  PrusaLinkHttp http(printerHost, credentials(o, PrusaAuthMode::digest));
  ASSERT_EQ(get(http).status, 200);
  printer.options().keepBodyBytes = content.size();

  const PrusaLinkHttpResponse answer =
      runTask(http.putFile(QStringLiteral("/api/v1/files/usb/part.gcode"), path,
                           {{"Content-Type", "text/x.gcode"},
                            {"Content-Length", QByteArray::number(content.size())},
                            {"Print-After-Upload", "?1"},
                            {"Overwrite", "?1"}},
                           10s));
  EXPECT_EQ(answer.status, 201);
  ASSERT_EQ(printer.countPrefix("PUT", "/api/v1/files/"), 1);
  const auto& put = printer.requests.last();
  EXPECT_TRUE(put.authorized);
  EXPECT_EQ(put.bodySize, content.size());
  EXPECT_EQ(put.body, content);
  EXPECT_EQ(put.header("Content-Length"), QByteArray::number(content.size()));
  QList<QByteArray> ours;
  for (const QByteArray& name : put.headerNames()) {
    if (name == "content-type" || name == "content-length" || name == "print-after-upload" || name == "overwrite") {
      ours << name;
    }
  }
  EXPECT_EQ(ours, (QList<QByteArray>{"content-type", "content-length", "print-after-upload", "overwrite"}));
}

TEST(PrusaLinkHttp, FailuresAreTransportOrFormatErrorsThatNeverShowTheSecret) {
  Options o;
  o.apiKey = "very-secret-key";
  FakePrusaLink printer(o);
  PrusaLinkHttp http(printerHost, credentials(o, PrusaAuthMode::apiKey));
  printer.intercept = [](const fake_prusalink::Request& r) -> std::optional<Reply> {
    if (r.path == "/bad-utf8") return Reply{200, QByteArray("{\"a\":\"\xff\xfe\"}"), {}, false};
    if (r.path == "/silent") return Reply::silence();
    return std::nullopt;
  };
  QString failure;
  try {
    runTask(http.get(QStringLiteral("/bad-utf8"), 2s));
  } catch (const PrusaLinkFormatError& e) {
    failure = e.message();
  }
  EXPECT_TRUE(failure.contains(QStringLiteral("not valid UTF-8"))) << failure.toStdString();

  QElapsedTimer clock;
  clock.start();
  try {
    runTask(http.get(QStringLiteral("/silent"), 300ms));
    failure.clear();
  } catch (const PrusaLinkTransportError& e) {
    failure = e.message();
  }
  EXPECT_EQ(failure, QStringLiteral("PrusaLink request to 127.0.7.1/silent timed out"));
  EXPECT_LT(clock.elapsed(), 2000);

  PrusaLinkHttp nobody(QStringLiteral("127.0.7.2"), credentials(o, PrusaAuthMode::apiKey));
  failure = failureOf(nobody.get(QStringLiteral("/api/v1/info"), 2s));
  EXPECT_TRUE(failure.startsWith(QStringLiteral("PrusaLink request to 127.0.7.2/api/v1/info failed: ")))
      << failure.toStdString();
  EXPECT_FALSE(failure.contains(QStringLiteral("very-secret-key")));
}

// curl's own Digest code agrees with the fake printer, so the fake checks the real
// algorithm rather than a copy of ours.
TEST(FakePrusaLink, DigestAgreesWithAnIndependentClient) {
  struct Case {
    const char* name;
    QByteArray algorithm;
    bool qop;
    QByteArray realm;
  } cases[] = {
      {"md5 qop", "MD5", true, "Printer API"},
      {"md5 without qop", "MD5", false, "Printer API"},
      {"md5 empty realm", "MD5", true, ""},
      {"sha-256", "SHA-256", true, "Printer API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = digestOptions();
    o.algorithm = c.algorithm;
    o.qop = c.qop;
    o.realm = c.realm;
    FakePrusaLink printer(o);
    for (const auto& [password, expected] : {std::pair{o.password, QByteArray("200")}, std::pair{QByteArray("nope"), QByteArray("401")}}) {
      QProcess curl;
      curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--digest"), QStringLiteral("-K"),
                                          QStringLiteral("-"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                          QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                          QStringLiteral("http://127.0.7.1/api/v1/info")});
      curl.write("user = \"" + o.user + ":" + password + "\"\n");
      curl.closeWriteChannel();
      ASSERT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 10s));
      EXPECT_EQ(curl.readAllStandardOutput(), expected) << curl.readAllStandardError().toStdString();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Mode resolution

// The mode is read on the status, which needs the credential, so a printer that serves
// its info document to anyone still tells an API key from a Digest password. The status
// is asked without a credential first: a Digest challenge is answered with Digest, the
// key goes only where no scheme was asked for, and a Basic challenge gets nothing.
TEST(PrusaLinkAuth, ResolvesTheModeAskingWithoutTheCredentialFirst) {
  const QString rejected = QStringLiteral(
      "PrusaLink rejected the credential at 127.0.7.1. Check the password/API key and username (default: maker).");
  struct Case {
    const char* name;
    Auth auth;
    bool openInfo;
    const char* secret;
    std::optional<PrusaAuthMode> mode;  // none: refused
    int requests;
    int clearSecrets;  // requests that carried the key (or a Basic authorization)
  } cases[] = {
      {"api key", Auth::apiKey, false, "  key-1234 ", PrusaAuthMode::apiKey, 2, 1},
      {"api key, info open", Auth::apiKey, true, "key-1234", PrusaAuthMode::apiKey, 2, 1},
      {"digest", Auth::digest, false, "pass-1234", PrusaAuthMode::digest, 2, 0},
      {"digest, info open", Auth::digest, true, "pass-1234", PrusaAuthMode::digest, 2, 0},
      {"digest, wrong password", Auth::digest, false, "key-1234", std::nullopt, 2, 0},
      {"basic", Auth::basicOnly, false, "pass-1234", std::nullopt, 1, 0},
      {"status open to anyone", Auth::none, false, "pass-1234", PrusaAuthMode::apiKey, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.auth = c.auth;
    o.openInfo = c.openInfo;
    FakePrusaLink printer(o);
    auto resolving = PrusaLinkAuth::resolve(printerHost, QString::fromUtf8(c.secret), QStringLiteral("maker"));
    if (c.mode) {
      EXPECT_EQ(runTask(std::move(resolving)), *c.mode);
    } else {
      EXPECT_EQ(failureOf(std::move(resolving)), rejected);
    }
    ASSERT_EQ(printer.requests.size(), c.requests) << printer.paths().join(", ").toStdString();
    int clear = 0;
    for (const auto& r : printer.requests) {
      EXPECT_EQ(r.path, QByteArray("/api/v1/status"));
      clear += r.carriesClearSecret() ? 1 : 0;
    }
    EXPECT_EQ(clear, c.clearSecrets);
    EXPECT_FALSE(printer.requests[0].hasHeader("X-Api-Key") || printer.requests[0].hasHeader("Authorization"));
    EXPECT_FALSE(printer.sawBasicAuthorization);
  }
  const struct {
    const char* status;
    bool prusa;
  } looks[] = {
      {R"({"printer":{"state":"IDLE"}})", true},
      {R"({"printer":{}, "job":{"id":1}})", true},
      {R"({"printer":"IDLE"})", false},
      {R"({"serial":"SN1"})", false},
      {R"([{"printer":{}}])", false},
  };
  for (const auto& c : looks) EXPECT_EQ(PrusaLinkAuth::looksLikePrusaStatus(Json::parse(c.status)), c.prusa) << c.status;
}

TEST(PrusaLinkAuth, ResolutionFailuresNameTheHostAndSayWhetherThePrinterAnswered) {
  const QString rejected = QStringLiteral(
      "PrusaLink rejected the credential at 127.0.7.1. Check the password/API key and username (default: maker).");
  const QString silent = QStringLiteral(
      "PrusaLink did not respond at 127.0.7.1. Check that the printer is on and on the same network as this "
      "computer.");
  struct Case {
    const char* name;
    Auth auth;
    std::function<std::optional<Reply>(const fake_prusalink::Request&)> intercept;
    bool silent;
    QString expected;
  } cases[] = {
      {"wrong secret", Auth::digest, nullptr, false, rejected},
      {"not a PrusaLink status", Auth::none,
       [](const fake_prusalink::Request&) -> std::optional<Reply> { return Reply::json(Json{{"name", "x"}}); }, false,
       rejected},
      {"blank serial only", Auth::none,
       [](const fake_prusalink::Request&) -> std::optional<Reply> { return Reply::json(Json{{"serial", "  "}}); },
       false, rejected},
      {"a JSON list", Auth::none,
       [](const fake_prusalink::Request&) -> std::optional<Reply> { return Reply::json(Json::array({1})); }, false,
       rejected},
      {"bad JSON", Auth::none,
       [](const fake_prusalink::Request&) -> std::optional<Reply> { return Reply{200, "{", {}, false}; }, false,
       rejected},
      {"key probe times out, digest 401", Auth::none,
       [](const fake_prusalink::Request& r) -> std::optional<Reply> {
         if (r.hasHeader("X-Api-Key")) return Reply::silence();
         return Reply{401, {}, {}, false};
       },
       false, rejected},
      {"both time out", Auth::none, nullptr, true, silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.auth = c.auth;
    FakePrusaLink printer(o);
    printer.intercept = c.intercept;
    printer.silent = c.silent;
    EXPECT_EQ(failureOf(PrusaLinkAuth::resolve(printerHost, QStringLiteral("wrong-secret"), QStringLiteral("maker"),
                                               300ms)),
              c.expected);
  }
  // Nothing listening at all.
  EXPECT_EQ(failureOf(PrusaLinkAuth::resolve(QStringLiteral("127.0.7.2"), QStringLiteral("x"), QStringLiteral("maker"))),
            QStringLiteral("PrusaLink did not respond at 127.0.7.2. Check that the printer is on and on the same "
                           "network as this computer."));
  EXPECT_EQ(failureOf(PrusaLinkAuth::resolve(printerHost, QStringLiteral("   "), QStringLiteral("maker"))),
            QStringLiteral("PrusaLink password or API key is empty"));
}

// ---------------------------------------------------------------------------------------
// Identification

TEST(PrusaLinkAuth, RecognisesInfoAndBuildsTheDevice) {
  const struct {
    const char* info;
    bool prusa;
  } looks[] = {
      {R"({"printer_type":null})", true},
      {R"({"firmware":""})", true},
      {R"({"serial":"SN1"})", true},
      {R"({"serial":12345})", true},
      {R"({"serial":"   "})", false},
      {R"({"serial":null,"hostname":"x"})", false},
      {R"({})", false},
  };
  for (const auto& c : looks) {
    EXPECT_EQ(PrusaLinkAuth::looksLikePrusaInfo(Json::parse(c.info)), c.prusa) << c.info;
  }
  EXPECT_FALSE(PrusaLinkAuth::looksLikePrusaInfo(Json::array()));

  const struct {
    const char* info;
    const char* version;
    std::optional<QString> fallback;
    const char* serial;
    const char* name;
    std::optional<QString> model;
  } devices[] = {
      {R"({"serial":" SN1 ","hostname":"mk4","printer_type":"1.4.0"})", "null", std::nullopt, "SN1", "mk4",
       QStringLiteral("1.4.0")},
      {R"({"firmware":"6.0"})", "null", QStringLiteral("From mDNS"), "prusa-10.0.0.5", "From mDNS", std::nullopt},
      {R"({"firmware":"6.0"})", "null", std::nullopt, "prusa-10.0.0.5", "Prusa at 10.0.0.5", std::nullopt},
      {R"({"firmware":"6.0","hostname":""})", "null", QStringLiteral("fallback"), "prusa-10.0.0.5", "",
       std::nullopt},
      {R"({"firmware":"6.0"})", R"({"original":"Original Prusa MINI"})", std::nullopt, "prusa-10.0.0.5",
       "Prusa at 10.0.0.5", QStringLiteral("2.1.0")},
  };
  for (const auto& c : devices) {
    SCOPED_TRACE(c.info);
    const auto device = PrusaLinkAuth::deviceFromInfoJson(Json::parse(c.info), QStringLiteral("10.0.0.5"),
                                                          Json::parse(c.version), c.fallback);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->brand, PrinterType::prusa);
    EXPECT_EQ(device->serial, QString::fromUtf8(c.serial));
    EXPECT_EQ(device->name, QString::fromUtf8(c.name));
    EXPECT_EQ(device->ip, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(device->model, c.model);
    EXPECT_FALSE(device->elegooProtocol);
  }
  EXPECT_FALSE(PrusaLinkAuth::deviceFromInfoJson(Json::object(), QStringLiteral("10.0.0.5")));
}

TEST(PrusaLinkAuth, DiscoverDeviceReadsInfoAndVersionWithTheGivenOrResolvedMode) {
  Options o = digestOptions();
  FakePrusaLink printer(o);
  printer.info = Json{{"serial", "SN-7"}, {"hostname", "core"}};
  printer.version = Json{{"printer", "7.1.0"}};

  // A known mode sends no probe.
  auto device = runTask(PrusaLinkAuth::discoverDevice(credentials(o, PrusaAuthMode::digest), printerHost, 2s));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, QStringLiteral("SN-7"));
  EXPECT_EQ(device->model, QStringLiteral("7.1.0"));
  EXPECT_EQ(printer.count("GET", "/api/v1/info"), 2);  // the challenge and the answer
  EXPECT_FALSE(printer.requests[0].hasHeader("X-Api-Key"));

  // Without a mode it resolves first; a version that fails leaves the model to info.
  printer.requests.clear();
  printer.intercept = [](const fake_prusalink::Request& r) -> std::optional<Reply> {
    if (r.path == "/api/version") return Reply{200, "not json", {}, false};
    return std::nullopt;
  };
  device = runTask(PrusaLinkAuth::discoverDevice(credentials(o, std::nullopt), printerHost, 2s));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->model, std::nullopt);
  // The Digest password never travelled as a key.
  for (const auto& r : printer.requests) EXPECT_FALSE(r.hasHeader("X-Api-Key")) << r.target.toStdString();

  const struct {
    const char* name;
    Reply info;
    bool raises;
  } answers[] = {
      {"404", Reply{404, "Not Found", {}, false}, false},
      {"not prusa", Reply::json(Json{{"x", 1}}), false},
      {"a list", Reply::json(Json::array()), false},
      {"bad json", Reply{200, "{oops", {}, false}, true},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    const Reply info = c.info;
    printer.intercept = [info](const fake_prusalink::Request& r) -> std::optional<Reply> {
      if (r.path == "/api/v1/info") return info;
      return std::nullopt;
    };
    if (c.raises) {
      EXPECT_FALSE(failureOf(PrusaLinkAuth::discoverDevice(credentials(o, PrusaAuthMode::digest), printerHost, 2s))
                       .isEmpty());
    } else {
      EXPECT_FALSE(runTask(PrusaLinkAuth::discoverDevice(credentials(o, PrusaAuthMode::digest), printerHost, 2s)));
    }
  }
  // A resolution failure propagates.
  EXPECT_TRUE(failureOf(PrusaLinkAuth::discoverDevice(
                            PrusaLinkCredentials{QStringLiteral("bad"), QStringLiteral("maker"), std::nullopt},
                            printerHost, 2s))
                  .startsWith(QStringLiteral("PrusaLink rejected the credential at 127.0.7.1.")));
}

// Every caller identifies a host this one way. Asked without a credential first: an
// open PrusaLink info page identifies the printer, a PrusaLink-shaped 401 (a Digest
// challenge, or the answer asking for a key) makes it a candidate. The password answers
// a Digest challenge; the key goes only to an address the user typed or to a host whose
// open info is PrusaLink's; a Basic challenge is never answered.
TEST(PrusaLinkAuth, IdentifiesAHostSendingTheSecretOnlyWhereItMayGo) {
  using Kind = PrusaLinkIdentity::Kind;
  const QString serial = QStringLiteral("CZPX4720X004XK12345");
  const QString placeholder = QStringLiteral("prusa-127.0.7.1");
  const auto silentUnauthorized = [](const fake_prusalink::Request&) -> std::optional<Reply> {
    return Reply{401, {}, {}, false};
  };
  struct Case {
    const char* name;
    Auth auth;
    bool openInfo;
    const char* secret;
    bool typed;
    Kind kind;
    QString serial;
    std::optional<PrusaAuthMode> mode;
    bool keySent;
    std::function<std::optional<Reply>(const fake_prusalink::Request&)> intercept = nullptr;
  } cases[] = {
      {"digest, no secret", Auth::digest, false, "", false, Kind::candidate, placeholder, {}, false},
      {"digest, password, found", Auth::digest, false, "pass-1234", false, Kind::printer, serial,
       PrusaAuthMode::digest, false},
      {"digest, wrong password, typed", Auth::digest, false, "nope", true, Kind::refused, placeholder, {}, false},
      {"digest, info open, password", Auth::digest, true, "pass-1234", false, Kind::printer, serial,
       PrusaAuthMode::digest, false},
      {"digest, info open, wrong password", Auth::digest, true, "nope", false, Kind::refused, serial, {}, false},
      {"digest, info open, no secret", Auth::digest, true, "", false, Kind::printer, serial, {}, false},
      {"api key, no secret", Auth::apiKey, false, "", false, Kind::candidate, placeholder, {}, false},
      {"api key, found: the key stays home", Auth::apiKey, false, "key-1234", false, Kind::candidate, placeholder, {},
       false},
      {"api key, typed", Auth::apiKey, false, "key-1234", true, Kind::printer, serial, PrusaAuthMode::apiKey, true},
      {"api key, wrong key, typed", Auth::apiKey, false, "nope", true, Kind::refused, placeholder, {}, true},
      {"api key, info open, found", Auth::apiKey, true, "key-1234", false, Kind::printer, serial,
       PrusaAuthMode::apiKey, true},
      {"basic, typed", Auth::basicOnly, false, "pass-1234", true, Kind::none, {}, {}, false},
      {"a 401 without a word, found", Auth::none, false, "pass-1234", false, Kind::none, {}, {}, false,
       silentUnauthorized},
      {"another web server, typed", Auth::none, false, "pass-1234", true, Kind::none, {}, {}, false,
       [](const fake_prusalink::Request&) -> std::optional<Reply> {
         return Reply::json(Json{{"name", "router"}, {"model", "AX3000"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.auth = c.auth;
    o.openInfo = c.openInfo;
    FakePrusaLink printer(o);
    printer.intercept = c.intercept;
    const PrusaLinkCredentials given{QString::fromUtf8(c.secret), QStringLiteral("maker"), std::nullopt};
    const PrusaLinkIdentity identity =
        runTask(PrusaLinkAuth::identify(given, printerHost, 2s, std::nullopt, c.typed));
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_EQ(identity.device ? identity.device->serial : QString(), c.serial);
    EXPECT_EQ(identity.mode, c.mode);
    ASSERT_FALSE(printer.requests.isEmpty());
    EXPECT_FALSE(printer.requests[0].hasHeader("X-Api-Key") || printer.requests[0].hasHeader("Authorization"));
    bool keySent = false;
    for (const auto& r : printer.requests) {
      keySent = keySent || r.hasHeader("X-Api-Key");
      // A Digest printer never sees its password as a key.
      if (c.auth == Auth::digest) { EXPECT_FALSE(r.hasHeader("X-Api-Key")) << r.target.toStdString(); }
    }
    EXPECT_EQ(keySent, c.keySent) << printer.paths().join(", ").toStdString();
    EXPECT_FALSE(printer.sawBasicAuthorization);
    if (c.auth == Auth::basicOnly) { EXPECT_EQ(printer.requests.size(), 1); }
  }
  // A known Digest mode sends no key even to a typed address; a known key mode answers
  // no Digest challenge.
  {
    Options o;
    FakePrusaLink keyPrinter(o);
    const PrusaLinkCredentials digestMode{QStringLiteral("key-1234"), QStringLiteral("maker"), PrusaAuthMode::digest};
    EXPECT_EQ(runTask(PrusaLinkAuth::identify(digestMode, printerHost, 2s, std::nullopt, true)).kind, Kind::candidate);
    EXPECT_FALSE(keyPrinter.requests.last().hasHeader("X-Api-Key"));
  }
  {
    FakePrusaLink digestPrinter(digestOptions());
    const PrusaLinkCredentials keyMode{QStringLiteral("pass-1234"), QStringLiteral("maker"), PrusaAuthMode::apiKey};
    EXPECT_EQ(runTask(PrusaLinkAuth::identify(keyMode, printerHost, 2s)).kind, Kind::candidate);
    EXPECT_EQ(digestPrinter.requests.size(), 1);
    EXPECT_FALSE(digestPrinter.requests[0].hasHeader("Authorization"));
  }
  // Silence is no answer.
  EXPECT_FALSE(failureOf(PrusaLinkAuth::identify(PrusaLinkCredentials{}, QStringLiteral("127.0.7.2"), 1s)).isEmpty());
}

// The fake as a program of its own (what namespace tests start) speaks the same API.
TEST(FakePrusaLink, RunsAsAProgramAtTheAddressGiven) {
  PeerProcess::Options options;
  options.program = QStringLiteral(VENTRIX_FAKE_PRUSALINK);
  options.arguments = {QStringLiteral("--address"), QStringLiteral("127.0.7.3"), QStringLiteral("--auth"),
                       QStringLiteral("digest"), QStringLiteral("--password"), QStringLiteral("s3cret"),
                       QStringLiteral("--serial"), QStringLiteral("SN-PEER")};
  options.readyPattern = QStringLiteral("fake PrusaLink listening on 127.0.7.3:80");
  PeerProcess peer(options);
  peer.start();
  const auto device = runTask(PrusaLinkAuth::discoverDevice(
      PrusaLinkCredentials{QStringLiteral("s3cret"), QStringLiteral("maker"), std::nullopt}, QStringLiteral("127.0.7.3"),
      3s));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serial, QStringLiteral("SN-PEER"));
  // It tells each request it received, with the credential it carried.
  EXPECT_TRUE(waitUntil([&] { return peer.output().contains(QStringLiteral("request GET /api/v1/info key=no auth=Digest")); }))
      << peer.output().toStdString();
  EXPECT_TRUE(peer.output().contains(QStringLiteral("request GET /api/v1/status key=no auth=-\n")));
  EXPECT_FALSE(peer.output().contains(QStringLiteral("key=yes")));
}
