// The LAN server seen by a real browser: Debian's headless Chromium, driven over its
// DevTools socket, on loopback only.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <optional>

#include "core/json.h"
#include "core/logger.h"
#include "halcy/lan_mjpeg_server.h"
#include "support/mjpeg_test_support.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using namespace mjpeg_test;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// Serves one HTML page from another loopback origin than the camera server, so the
// page's requests to the server are cross-origin.
class PageServer {
 public:
  explicit PageServer(QByteArray html) : _html(std::move(html)) {
    _server.listen(QHostAddress(kHost), 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                        "Content-Length: " + QByteArray::number(_html.size()) + "\r\n\r\n" + _html);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return QStringLiteral("http://%1:%2/").arg(kHost).arg(_server.serverPort()); }

 private:
  QByteArray _html;
  QTcpServer _server;
};

// One page of the browser, reached over the DevTools protocol.
class BrowserPage {
 public:
  BrowserPage(const QString& webSocketUrl, QString id) : _id(std::move(id)) {
    QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      if (auto msg = json::tryParse(text.toUtf8()); msg && msg->contains("id")) {
        _replies[msg->at("id").get<int>()] = *msg;
      }
    });
    _socket.open(QUrl(webSocketUrl));
    waitUntil([&] { return _socket.state() == QAbstractSocket::ConnectedState; }, 10s);
  }

  bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
  const QString& id() const { return _id; }

  // The value of a JavaScript expression (promises awaited), or the exception text.
  Json evaluate(const QString& expression) {
    const int id = ++_nextId;
    Json call = {{"id", id},
                 {"method", "Runtime.evaluate"},
                 {"params", {{"expression", json::str(expression)}, {"returnByValue", true}, {"awaitPromise", true}}}};
    _socket.sendTextMessage(QString::fromUtf8(json::bytes(call)));
    if (!waitUntil([&] { return _replies.count(id) > 0; }, 10s)) return "no answer";
    const Json reply = _replies[id];
    _replies.erase(id);
    if (reply.contains("error")) return reply["error"].dump();
    const Json& result = reply["result"];
    if (result.contains("exceptionDetails")) return result["exceptionDetails"].dump();
    return result["result"].value("value", Json());
  }

 private:
  QString _id;
  QWebSocket _socket;
  int _nextId = 0;
  std::map<int, Json> _replies;
};

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile = new QTemporaryDir();
    PeerProcess::Options options;
    options.program = QStringLiteral("/usr/lib/chromium/chromium");
    options.arguments = {
        QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + profile->path(),
        // Nothing but loopback: every name lookup fails, so no background service can
        // reach out even if one slipped past the switches above.
        QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"),
        QStringLiteral("--remote-debugging-address=127.0.0.1"), QStringLiteral("--remote-debugging-port=0"),
        QStringLiteral("about:blank")};
    options.readyPattern = QStringLiteral("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+)/");
    options.readyTimeout = 30s;
    browser = new PeerProcess(options);
    browser->start();
    const auto match = QRegularExpression(options.readyPattern).match(browser->output());
    devtoolsPort = static_cast<quint16>(match.captured(1).toUInt());
  }

  static void TearDownTestSuite() {
    delete browser;
    browser = nullptr;
    delete profile;
    profile = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(devtoolsPort, 0);
    LanMjpegServer::Options options;
    options.address = QHostAddress(kHost);
    options.timings.flushLimit = 1s;
    options.timings.streamWatchdog = 30s;
    server = std::make_unique<LanMjpegServer>(0, options);
    runTask(server->start());
  }

  QString serverUrl(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(kHost).arg(server->boundPort()).arg(path);
  }

  // Opens a new tab on `url` and connects to it.
  std::unique_ptr<BrowserPage> openPage(const QString& url) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/new?%2").arg(devtoolsPort).arg(url)));
    QNetworkReply* reply = network.put(request, QByteArray());
    waitUntil([&] { return reply->isFinished(); }, 10s);
    const auto target = json::tryParse(reply->readAll());
    reply->deleteLater();
    if (!target || !target->contains("webSocketDebuggerUrl")) return nullptr;
    return std::make_unique<BrowserPage>(json::text(*target, "webSocketDebuggerUrl"), json::text(*target, "id"));
  }

  void closePage(const BrowserPage& page) {
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/close/%2").arg(devtoolsPort).arg(page.id()))));
    waitUntil([&] { return reply->isFinished(); }, 10s);
    reply->deleteLater();
  }

  static inline QTemporaryDir* profile = nullptr;
  static inline PeerProcess* browser = nullptr;
  static inline quint16 devtoolsPort = 0;
  FakeLive live;
  std::unique_ptr<LanMjpegServer> server;
};

// A large frame (noise around the edge) whose centre shows `color`.
QByteArray bigFrame(QColor color) {
  QImage image = noiseImage(1280, 720, color.rgb());
  QPainter painter(&image);
  painter.fillRect(QRect(440, 160, 400, 400), color);
  painter.end();
  return encodeJpeg(image, 95);
}

// The centre pixel of the page's <img>, drawn on a canvas (a cross-origin image can be
// read back only when the server allowed the page's origin).
const QString kCentreColour = QStringLiteral(R"JS(
(() => {
  const img = document.getElementById('cam');
  if (!img || !img.complete || !img.naturalWidth) return 'none';
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return d[0] > 200 && d[1] < 60 && d[2] < 60 ? 'red' : d[1] > 200 && d[0] < 60 && d[2] < 60 ? 'green'
       : `${d[0]},${d[1]},${d[2]}`;
})()
)JS");

TEST_F(BrowserTest, ShowsTheStreamWhileAStalledViewerIsDropped) {
  server->registerFeed(QStringLiteral("S1"), {}, {QStringLiteral("LAN1")}, live.opener());
  auto* feed = server->feedFor(QStringLiteral("S1"));
  const QByteArray red = bigFrame(Qt::red), green = bigFrame(Qt::green);
  PageServer page("<!doctype html><img id=cam crossorigin=anonymous src=\"" +
                  serverUrl(QStringLiteral("/mjpeg/LAN1")).toUtf8() + "\">");

  LogCapture log;
  auto tab = openPage(page.url());
  ASSERT_TRUE(tab && tab->connected());
  ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 1; }, 10s));

  PeerProcess::Options curlOptions;
  curlOptions.program = QStringLiteral("curl");
  curlOptions.arguments = {QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                           QStringLiteral("-o"), QStringLiteral("/dev/null"), serverUrl(QStringLiteral("/mjpeg/S1"))};
  PeerProcess curl(curlOptions);
  curl.start();
  ASSERT_TRUE(waitUntil([&] { return feed->viewerCount() == 2; }));

  const QByteArray* current = &red;
  QTimer producer;
  QObject::connect(&producer, &QTimer::timeout, [&] { live.push(*current); });
  producer.start(40);
  ASSERT_TRUE(waitUntil([&] { return tab->evaluate(kCentreColour) == "red"; }, 15s))
      << tab->evaluate(kCentreColour).dump();
  const std::int64_t baseline = heapInUseBytes();
  std::int64_t peak = baseline;

  curl.freeze();
  QElapsedTimer sinceFreeze;
  sinceFreeze.start();
  ASSERT_TRUE(waitUntil([&] {
    peak = std::max(peak, heapInUseBytes());
    return log.contains(QStringLiteral("LAN MJPEG viewer dropped S1 (1 remain)"));
  }, 20s));
  EXPECT_GE(sinceFreeze.elapsed(), 900);

  current = &green;  // the browser keeps receiving after the drop
  EXPECT_TRUE(waitUntil([&] {
    peak = std::max(peak, heapInUseBytes());
    return tab->evaluate(kCentreColour) == "green";
  }, 15s));
  producer.stop();
  EXPECT_EQ(feed->viewerCount(), 1);
  EXPECT_LT(peak - baseline, 16 * 1024 * 1024) << "peak growth " << (peak - baseline);
  curl.thaw();
  curl.stop();
  // Closing the page ends the browser's connection, and the feed goes idle.
  closePage(*tab);
  EXPECT_TRUE(waitUntil([&] { return feed->viewerCount() == 0; }, 10s));
}

TEST_F(BrowserTest, HealthPreflightAndDiagnosticsAsABrowserSeesThem) {
  server->setDiagnosticsProvider([] {
    Json doc = Json::object();
    doc["app"] = "Ventrix Bridge";
    doc["uptimeSeconds"] = 12;
    return doc;
  });
  PageServer page("<!doctype html><title>probe</title>");
  auto tab = openPage(page.url());
  ASSERT_TRUE(tab && tab->connected());
  ASSERT_TRUE(waitUntil([&] { return tab->evaluate(QStringLiteral("document.title")) == "probe"; }, 10s));

  // A custom header makes the browser ask with OPTIONS first; the GET follows only
  // when the preflight allowed it, and its body is readable only with the open origin.
  const QString health = QStringLiteral(
                             "fetch('%1', {headers: {'X-Probe': '1'}}).then(r => r.status + ' ' + "
                             "r.headers.get('content-type') + ' ' + JSON.stringify(r.statusText)).then(s => s, e => "
                             "'failed: ' + e)")
                             .arg(serverUrl(QStringLiteral("/health")));
  EXPECT_EQ(tab->evaluate(health), "200 text/plain; charset=utf-8 \"OK\"");
  const QString body =
      QStringLiteral("fetch('%1').then(r => r.text())").arg(serverUrl(QStringLiteral("/health")));
  EXPECT_EQ(tab->evaluate(body), "ok\n");

  auto diagnostics = openPage(serverUrl(QStringLiteral("/diagnostics")));
  ASSERT_TRUE(diagnostics && diagnostics->connected());
  ASSERT_TRUE(waitUntil([&] {
    return diagnostics->evaluate(QStringLiteral("document.contentType")) == "application/json";
  }, 10s));
  EXPECT_EQ(diagnostics->evaluate(QStringLiteral("document.body.innerText")),
            "{\n  \"app\": \"Ventrix Bridge\",\n  \"uptimeSeconds\": 12\n}");
}

}  // namespace
