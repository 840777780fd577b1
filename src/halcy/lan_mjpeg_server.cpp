#include "halcy/lan_mjpeg_server.h"

#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "platform/network_interfaces.h"

namespace {

const QByteArray kAllowOrigin = QByteArrayLiteral("Access-Control-Allow-Origin");
const QByteArray kContentType = QByteArrayLiteral("Content-Type");
const QByteArray kTextPlain = QByteArrayLiteral("text/plain; charset=utf-8");

QString plural(qsizetype n, const QString& word) {
  return QString::number(n) + QLatin1Char(' ') + word + (n == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// LanMjpegServer

LanMjpegServer::LanMjpegServer(quint16 port, Options options, QObject* parent)
    : QObject(parent), _port(port), _options(std::move(options)) {}

LanMjpegServer::~LanMjpegServer() {
  // Viewers' sockets belong to the HTTP server; close them while it still exists.
  std::vector<std::shared_ptr<LanMjpegFeed>> feeds;
  for (auto& [key, feed] : _feeds) {
    if (std::find(feeds.begin(), feeds.end(), feed) == feeds.end()) feeds.push_back(feed);
  }
  _feeds.clear();
  for (auto& feed : feeds) feed->dispose();
  feeds.clear();
  _server.reset();
}

QCoro::Task<> LanMjpegServer::start() {
  if (isBound()) co_return;
  LanHttpLimits limits;
  limits.requestHeadLimit = _options.timings.requestHeadLimit;
  limits.idleLimit = _options.timings.idleLimit;
  limits.connectionsPerAddress = _options.connectionsPerAddress;
  limits.connections = _options.connections;
  auto server = createLanHttpTransport(limits);
  server->setHandler([this](const LanHttpRequest& request, std::unique_ptr<LanHttpExchange> exchange) {
    _handleRequest(request, std::move(exchange));
  });
  try {
    server->listen(_options.address, _port);
  } catch (const std::exception&) {
    appLog().error(QStringLiteral("LAN MJPEG server failed to bind :%1: %2")
                       .arg(_port)
                       .arg(describeException(std::current_exception())));
    throw;
  }
  _server = std::move(server);
  appLog().info(QStringLiteral("LAN MJPEG server listening on %1:%2")
                    .arg(_options.address.toString())
                    .arg(_server->port()));
}

bool LanMjpegServer::isBound() const { return _server && _server->isListening(); }

quint16 LanMjpegServer::boundPort() const { return isBound() ? _server->port() : _port; }

QString LanMjpegServer::statusSummary() const {
  if (!isBound()) return QStringLiteral("LAN camera stream: stopped");
  QSet<LanMjpegFeed*> distinct;
  for (const auto& [key, feed] : _feeds) distinct.insert(feed.get());
  return QStringLiteral("LAN camera stream: http://127.0.0.1:") + QString::number(boundPort()) +
         QStringLiteral("/mjpeg/<serial> (") + plural(distinct.size(), QStringLiteral("printer")) +
         QStringLiteral("; Halcy BMBU\u2026 or Bambu LAN serial)");
}

QStringList LanMjpegServer::registeredKeys() const {
  QStringList keys;
  for (const auto& [key, feed] : _feeds) keys << key;
  return keys;
}

LanMjpegFeed* LanMjpegServer::feedFor(const QString& key) const {
  for (const auto& [k, feed] : _feeds) {
    if (k == key) return feed.get();
  }
  return nullptr;
}

void LanMjpegServer::registerFeed(const QString& serial, SnapshotFetcher snapshot,
                                  const QStringList& aliases, LiveStreamOpener live) {
  const QString primary = serial.trimmed();
  if (primary.isEmpty()) return;
  QStringList keys{primary};
  for (const QString& alias : aliases) {
    const QString key = alias.trimmed();
    if (!key.isEmpty() && !keys.contains(key)) keys << key;
  }
  // A key may move to the new feed only once the feed that held it is gone entirely.
  for (const QString& key : keys) {
    for (const auto& [k, feed] : _feeds) {
      if (k == key) {
        _removeFeed(feed);
        break;
      }
    }
  }
  auto feed = std::make_shared<LanMjpegFeed>(primary, std::move(snapshot), std::move(live), _options.timings);
  for (const QString& key : keys) _feeds.emplace_back(key, feed);
  appLog().camera(QStringLiteral("LAN MJPEG feed registered for ") + keys.join(QStringLiteral(" / ")));
}

void LanMjpegServer::unregisterFeed(const std::optional<QString>& serial) {
  const QString key = serial.value_or(QString()).trimmed();
  for (const auto& [k, feed] : _feeds) {
    if (k == key) {
      _removeFeed(feed);
      appLog().camera(QStringLiteral("LAN MJPEG feed unregistered for ") + key);
      return;
    }
  }
}

void LanMjpegServer::_removeFeed(const std::shared_ptr<LanMjpegFeed>& feed) {
  auto keep = feed;  // the argument may point into _feeds
  std::erase_if(_feeds, [&](const auto& entry) { return entry.second == keep; });
  keep->dispose();
}

QCoro::Task<std::optional<QString>> LanMjpegServer::streamUrlFor(std::optional<QString> serial,
                                                                 QString printerIp) {
  const QString key = serial.value_or(QString()).trimmed();
  if (key.isEmpty() || !isBound() || !feedFor(key)) co_return std::nullopt;
  const quint16 port = boundPort();
  const auto address = co_await resolveBridgeLanIp(printerIp, _options.interfaceAddresses);
  if (!address || address->isEmpty()) co_return std::nullopt;
  co_return QStringLiteral("http://") + *address + QLatin1Char(':') + QString::number(port) +
      QStringLiteral("/mjpeg/") + key;
}

QStringList LanMjpegServer::systemIpv4Addresses() {
  QStringList addresses;
  for (const Ipv4InterfaceAddress& entry : systemIpv4InterfaceAddresses()) addresses << entry.address;
  return addresses;
}

QCoro::Task<std::optional<QString>> LanMjpegServer::resolveBridgeLanIp(QString printerIp,
                                                                       InterfaceLister lister) {
  QStringList addresses;
  try {
    addresses = lister ? lister() : systemIpv4Addresses();
  } catch (...) {
    appLog().warn(QStringLiteral("LAN MJPEG: could not list interfaces: ") +
                  describeException(std::current_exception()));
    co_return std::nullopt;
  }
  co_return chooseBridgeLanIp(addresses, printerIp);
}

std::optional<QString> LanMjpegServer::chooseBridgeLanIp(const QStringList& addresses,
                                                         const QString& printerIp) {
  QStringList candidates;
  for (const QString& a : addresses) {
    const QHostAddress ip(a);
    if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback()) candidates << a;
  }
  if (candidates.isEmpty()) return std::nullopt;
  const QString printer = printerIp.trimmed();
  if (!printer.isEmpty() && printer.split(QLatin1Char('.')).size() == 4) {
    const auto prefix = _ipv4Prefix24(printer);
    for (const QString& a : candidates) {
      if (prefix && _ipv4Prefix24(a) == prefix) return a;
    }
  }
  for (const QString& a : candidates) {
    if (_isPrivateIpv4(a)) return a;
  }
  return candidates.first();
}

std::optional<QString> LanMjpegServer::_ipv4Prefix24(const QString& address) {
  const QStringList parts = address.trimmed().split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  return parts.mid(0, 3).join(QLatin1Char('.'));
}

bool LanMjpegServer::_isPrivateIpv4(const QString& address) {
  const QStringList parts = address.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  int n[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    n[i] = parts[i].toInt(&ok);
    if (!ok) return false;
  }
  if (n[0] == 10) return true;
  if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) return true;
  return n[0] == 192 && n[1] == 168;
}

void LanMjpegServer::_handleRequest(const LanHttpRequest& request,
                                    std::unique_ptr<LanHttpExchange> exchange) {
  try {
    _route(request, exchange);
  } catch (...) {
    appLog().camera(QStringLiteral("LAN MJPEG request error: ") +
                    describeException(std::current_exception()));
    try {
      if (exchange) exchange->close();
    } catch (...) {
    }
  }
}

void LanMjpegServer::_route(const LanHttpRequest& request, std::unique_ptr<LanHttpExchange>& exchange) {
  if (request.method == "OPTIONS") {
    exchange->respond(204, {{kAllowOrigin, "*"},
                            {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                            {"Access-Control-Allow-Headers", "*"}});
    return;
  }
  // HEAD is answered as GET, without the body.
  if (request.method != "GET" && request.method != "HEAD") {
    exchange->respond(404, {}, {});
    return;
  }
  const QString& path = request.path;
  if (path == QLatin1String("/health")) {
    exchange->respond(200, {{kAllowOrigin, "*"}, {kContentType, kTextPlain}}, "ok\n");
    return;
  }
  if (path == QLatin1String("/diagnostics") && _diagnostics) {
    const QByteArray body = json::bytes(_diagnostics(), 2);
    exchange->respond(200, {{kContentType, "application/json; charset=utf-8"}}, body);
    return;
  }
  static const QString mjpegPrefix = QStringLiteral("/mjpeg/");
  if (path.startsWith(mjpegPrefix)) {
    const QString key = QUrl::fromPercentEncoding(path.mid(mjpegPrefix.size()).toUtf8());
    if (key.isEmpty() || key.contains(QLatin1Char('/'))) {
      exchange->respond(404, {}, {});
      return;
    }
    if (auto* feed = feedFor(key)) {
      if (request.method == "HEAD") {
        exchange->respondHeadOnly(200, LanMjpegFeed::streamHeaders());
      } else {
        feed->attach(request, std::move(exchange));
      }
      return;
    }
    // A client repeating a bad address must not flood the log.
    qint64 held = 0;
    if (_notFoundLog.allow(held)) {
      if (held > 0) appLog().debug(QStringLiteral("LAN MJPEG 404: %1 more unknown-serial requests not logged").arg(held));
      appLog().debug(QStringLiteral("LAN MJPEG 404 unknown serial=\"%1\" (known: %2)")
                         .arg(key, registeredKeys().join(QStringLiteral(", "))));
    }
    exchange->respond(404, {{kContentType, kTextPlain}}, "unknown serial");
    return;
  }
  exchange->respond(404, {}, {});
}

// ---------------------------------------------------------------------------------------
// LanMjpegFeed

LanMjpegFeed::LanMjpegFeed(QString serial, LanMjpegServer::SnapshotFetcher snapshot,
                           LanMjpegServer::LiveStreamOpener live, LanMjpegServerTimings timings)
    : _serial(std::move(serial)), _snapshot(std::move(snapshot)), _live(std::move(live)), _timings(timings) {}

LanMjpegFeed::~LanMjpegFeed() { dispose(); }

QByteArray LanMjpegFeed::utf8Header(qsizetype length) {
  return QByteArrayLiteral("--") + boundary + QByteArrayLiteral("\r\nContent-Type: image/jpeg\r\nContent-Length: ") +
         QByteArray::number(length) + QByteArrayLiteral("\r\n\r\n");
}

QByteArray LanMjpegFeed::framePart(const QByteArray& jpeg) {
  QByteArray part = utf8Header(jpeg.size());
  part.reserve(part.size() + jpeg.size() + 2);
  part += jpeg;
  part += "\r\n";
  return part;
}

LanHttpHeaders LanMjpegFeed::streamHeaders() {
  return {{"connection", "close"},
          {"cache-control", "no-cache, no-store, must-revalidate"},
          {"pragma", "no-cache"},
          {"Access-Control-Allow-Origin", "*"},
          {"content-type", "multipart/x-mixed-replace; boundary=" + boundary}};
}

void LanMjpegFeed::attach(const LanHttpRequest& request, std::unique_ptr<LanHttpExchange> exchange) {
  if (_disposed) {
    exchange->respond(503, {}, {});
    return;
  }
  QTcpSocket* socket = exchange->takeOver(200, streamHeaders());
  if (!socket) return;

  auto viewer = std::make_shared<Viewer>();
  viewer->socket = socket;
  viewer->exchange = std::move(exchange);
  viewer->remote = request.remoteAddress.isEmpty() ? QStringLiteral("?") : request.remoteAddress;

  std::weak_ptr<Viewer> weak = viewer;
  auto gone = [this, weak] {
    if (auto v = weak.lock()) _viewerGone(v);
  };
  // A viewer's own input means nothing; only its end counts.
  connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
  connect(socket, &QTcpSocket::disconnected, this, gone);
  connect(socket, &QTcpSocket::readChannelFinished, this, gone);
  connect(socket, &QTcpSocket::errorOccurred, this, gone);
  connect(socket, &QObject::destroyed, this, gone);

  if (_latestFrame) {
    socket->write(framePart(*_latestFrame));
    socket->flush();
  }
  if (socket->state() != QAbstractSocket::ConnectedState) {
    _destroy(viewer);
    return;
  }
  _viewers.push_back(viewer);
  appLog().debug(QStringLiteral("LAN MJPEG viewer connected for %1 (%2) from %3")
                     .arg(_serial, plural(viewerCount(), QStringLiteral("client")), viewer->remote));
  _startSource();
}

bool LanMjpegFeed::_hasViewer(const ViewerPtr& viewer) const {
  return std::find(_viewers.begin(), _viewers.end(), viewer) != _viewers.end();
}

void LanMjpegFeed::_removeViewer(const ViewerPtr& viewer) { std::erase(_viewers, viewer); }

void LanMjpegFeed::_viewerGone(const ViewerPtr& viewer) {
  if (_hasViewer(viewer)) {
    _removeViewer(viewer);
    if (_viewers.empty()) _teardownSource();
    appLog().debug(QStringLiteral("LAN MJPEG viewer left %1 (%2 remain)").arg(_serial).arg(_viewers.size()));
  }
  _destroy(viewer);
}

void LanMjpegFeed::_destroy(const ViewerPtr& viewer) {
  QPointer<QTcpSocket> socket = viewer->socket;
  viewer->socket.clear();
  if (!socket) return;
  disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
}

void LanMjpegFeed::dispose() {
  if (_disposed) return;
  _disposed = true;
  _teardownSource();
  auto viewers = std::move(_viewers);
  _viewers.clear();
  _pendingFrame.reset();
  for (auto& viewer : viewers) _destroy(viewer);
}

void LanMjpegFeed::_startSource() {
  if (_liveStream || _disposed) return;
  _gotLiveFrame = false;
  std::shared_ptr<JpegFrameStream> stream;
  try {
    if (_live) stream = _live();
  } catch (...) {
    appLog().camera(QStringLiteral("LAN MJPEG live stream failed to open for %1: %2")
                        .arg(_serial, describeException(std::current_exception())));
    if (!_viewers.empty()) _ensureLoop();
    return;
  }
  if (!stream || stream->isEnded()) {
    // No live source, or one that is already over: the same as a stream that ends.
    if (!_viewers.empty()) _ensureLoop();
    return;
  }
  _liveStream = stream;
  JpegFrameStream* source = stream.get();
  _liveConnections.push_back(connect(source, &JpegFrameStream::frame, this, [this](const QByteArray& frame) {
    if (_disposed) return;
    _gotLiveFrame = true;
    _emptyPolls = 0;
    _latestFrame = frame;
    _offerFrame(frame);
  }));
  _liveConnections.push_back(connect(source, &JpegFrameStream::failed, this,
                                     [this](const QString&) { _fallbackToPoll(QStringLiteral("stream error")); }));
  _liveConnections.push_back(connect(source, &JpegFrameStream::finished, this, [this] {
    _dropLiveStream();
    if (!_disposed && !_viewers.empty()) _ensureLoop();
  }));

  if (!_watchdog) {
    _watchdog = new QTimer(this);
    _watchdog->setSingleShot(true);
    connect(_watchdog, &QTimer::timeout, this, [this] {
      if (!_gotLiveFrame && !_viewers.empty()) _fallbackToPoll(QStringLiteral("no stream frame in 15s"));
    });
  }
  _watchdog->start(_timings.streamWatchdog);
}

// Leaving the stream is what tells a camera that one listener fewer is watching; each
// connection is undone by name, so a camera counting its listeners sees which signal.
void LanMjpegFeed::_dropLiveStream() {
  auto connections = std::move(_liveConnections);
  _liveConnections.clear();
  for (const auto& connection : connections) disconnect(connection);
  _liveStream.reset();
}

void LanMjpegFeed::_teardownSource() {
  if (_watchdog) _watchdog->stop();
  _dropLiveStream();
  if (_pollTimer) {
    _pollTimer->stop();
    _pollTimer->deleteLater();
    _pollTimer = nullptr;
  }
}

void LanMjpegFeed::_fallbackToPoll(const QString& reason) {
  if (_watchdog) _watchdog->stop();
  if (_liveStream) {
    appLog().camera(QStringLiteral("LAN MJPEG %1: %2 \u2014 falling back to snapshot polling").arg(_serial, reason));
    _dropLiveStream();
  }
  if (!_disposed && !_viewers.empty()) _ensureLoop();
}

void LanMjpegFeed::_ensureLoop() {
  if (_pollTimer) return;
  _pollTimer = new QTimer(this);
  connect(_pollTimer, &QTimer::timeout, this, [this] { runDetached(_tick()); });
  _pollTimer->start(_timings.pollInterval);
}

QCoro::Task<> LanMjpegFeed::_tick() {
  if (_disposed || _pollInFlight || _viewers.empty()) co_return;
  _pollInFlight = true;
  QPointer<LanMjpegFeed> self(this);
  // The copy keeps a capturing coroutine lambda alive while it runs, even if the feed
  // (and its fetcher) is dropped meanwhile.
  const auto fetch = _snapshot;
  Attempt<std::optional<QByteArray>> fetched;
  if (fetch) fetched = co_await tryAwait(fetch());
  const std::exception_ptr failure = fetched.failure;
  const std::optional<QByteArray> frame = fetched.value.value_or(std::nullopt);
  if (!self) co_return;
  _pollInFlight = false;
  if (failure) {
    appLog().camera(QStringLiteral("LAN MJPEG capture failed for %1: %2").arg(_serial, describeException(failure)));
    co_return;
  }
  if (_disposed) co_return;
  if (frame && !frame->isEmpty() && !_viewers.empty()) {
    _emptyPolls = 0;
    _latestFrame = *frame;
    _offerFrame(*frame);
    co_return;
  }
  ++_emptyPolls;
  if (_emptyPolls == 1 || _emptyPolls % 30 == 0) {
    appLog().debug(QStringLiteral("LAN MJPEG no JPEG from printer for %1 (emptyTicks=%2)").arg(_serial).arg(_emptyPolls));
  }
}

void LanMjpegFeed::_offerFrame(const QByteArray& frame) {
  if (_pumping) {
    _pendingFrame = frame;  // replaces an older waiting frame
    return;
  }
  runDetached(_pump(frame));
}

QCoro::Task<> LanMjpegFeed::_pump(QByteArray frame) {
  _pumping = true;
  QPointer<LanMjpegFeed> self(this);
  QByteArray next = std::move(frame);
  for (;;) {
    bool delivered = false;
    try {
      delivered = co_await _broadcast(next);
    } catch (...) {
      delivered = false;
    }
    if (!self) co_return;
    if (!delivered) {
      _pendingFrame.reset();
      break;
    }
    if (!_pendingFrame) break;
    next = std::move(*_pendingFrame);
    _pendingFrame.reset();
  }
  _pumping = false;
}

namespace {

// Follows one broadcast: which viewers took the part within the flush limit.
struct FlushRound {
  async_detail::Completion done;
  QTimer limit;
  std::vector<int> result;  // -1 pending, 0 failed, 1 delivered
  int pending = 0;

  void settle(size_t i, bool ok) {
    if (result[i] != -1) return;
    result[i] = ok ? 1 : 0;
    if (--pending == 0 && !done.done) done.finish();
  }
};

}  // namespace

QCoro::Task<bool> LanMjpegFeed::_broadcast(QByteArray frame) {
  if (frame.isEmpty() || _viewers.empty()) co_return false;
  QPointer<LanMjpegFeed> self(this);
  const QByteArray part = framePart(frame);
  const std::vector<ViewerPtr> targets = _viewers;

  auto round = std::make_shared<FlushRound>();
  round->result.assign(targets.size(), -1);
  round->pending = static_cast<int>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    QTcpSocket* socket = targets[i]->socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->write(part) != part.size()) {
      round->settle(i, false);
      continue;
    }
    socket->flush();
    if (socket->bytesToWrite() == 0) {
      round->settle(i, true);
      continue;
    }
    FlushRound* r = round.get();
    QObject::connect(socket, &QTcpSocket::bytesWritten, &round->done, [r, i, socket] {
      if (socket->bytesToWrite() == 0) r->settle(i, true);
    });
    auto lost = [r, i] { r->settle(i, false); };
    QObject::connect(socket, &QTcpSocket::disconnected, &round->done, lost);
    QObject::connect(socket, &QTcpSocket::errorOccurred, &round->done, lost);
    QObject::connect(socket, &QObject::destroyed, &round->done, lost);
  }
  if (round->pending > 0) {
    round->limit.setSingleShot(true);
    QObject::connect(&round->limit, &QTimer::timeout, &round->done, [r = round.get()] {
      for (size_t i = 0; i < r->result.size(); ++i) r->settle(i, false);
    });
    round->limit.start(_timings.flushLimit);
    co_await async_detail::untilDone(&round->done);
  }
  if (!self) co_return false;

  int delivered = 0;
  bool dropped = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (round->result[i] == 1) {
      ++delivered;
      continue;
    }
    if (!_hasViewer(targets[i])) continue;  // already left on its own
    _removeViewer(targets[i]);
    dropped = true;
    appLog().debug(QStringLiteral("LAN MJPEG viewer dropped %1 (%2 remain)").arg(_serial).arg(_viewers.size()));
    _destroy(targets[i]);
  }
  if (dropped && _viewers.empty()) _teardownSource();

  if (delivered > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!_lastFrameSentLine || now - *_lastFrameSentLine > _timings.frameSentLineInterval) {
      _lastFrameSentLine = now;
      appLog().debug(QStringLiteral("LAN MJPEG frame sent for %1 (%2B, %3)")
                         .arg(_serial)
                         .arg(frame.size())
                         .arg(plural(delivered, QStringLiteral("client"))));
    }
  }
  co_return delivered > 0;
}
