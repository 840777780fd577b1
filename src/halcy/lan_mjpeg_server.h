#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log_throttle.h"
#include "halcy/lan_feed_registry.h"
#include "halcy/lan_http_transport.h"
#include "printers/jpeg_frame_stream.h"

class QTcpSocket;
class QTimer;

// Every duration of the LAN server.
struct LanMjpegServerTimings {
  // A viewer that cannot take one frame within this is dropped.
  std::chrono::milliseconds flushLimit{std::chrono::seconds(5)};
  // A live stream without a first frame within this is replaced by snapshot polling.
  std::chrono::milliseconds streamWatchdog{std::chrono::seconds(15)};
  std::chrono::milliseconds pollInterval{std::chrono::seconds(1)};
  // The "frame sent" line is written at most once per this, per feed.
  std::chrono::milliseconds frameSentLineInterval{std::chrono::seconds(60)};
  // A request head must be complete within this from its first byte; a kept-alive
  // connection may sit idle this long between requests.
  std::chrono::milliseconds requestHeadLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
};

class LanMjpegFeed;

struct LanMjpegServerOptions {
  QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
  LanMjpegServerTimings timings;
  // The machine's IPv4 addresses in the platform's order; throws when they cannot be
  // listed. None: the machine's own.
  std::function<QStringList()> interfaceAddresses;
  // Open connections (camera streams included) one client address, and all clients
  // together, may hold.
  int connectionsPerAddress = 32;
  int connections = 128;
};

// The bridge's one HTTP server on the LAN: camera streams at "/mjpeg/<serial>",
// "/health", "/diagnostics", and open cross-origin preflight answers.
class LanMjpegServer : public QObject, public LanFeedRegistry {
  Q_OBJECT
 public:
  static constexpr quint16 defaultPort = 18765;
  using Timings = LanMjpegServerTimings;
  using SnapshotFetcher = LanFeedRegistry::SnapshotFetcher;
  using LiveStreamOpener = LanFeedRegistry::LiveStreamOpener;
  using DiagnosticsProvider = std::function<Json()>;
  using InterfaceLister = std::function<QStringList()>;

  using Options = LanMjpegServerOptions;

  explicit LanMjpegServer(quint16 port = defaultPort, Options options = {}, QObject* parent = nullptr);
  ~LanMjpegServer() override;

  // Binds and accepts; nothing when already bound. Failure is logged and thrown.
  QCoro::Task<> start();

  void registerFeed(const QString& serial, SnapshotFetcher snapshot, const QStringList& aliases,
                    LiveStreamOpener live) override;
  void unregisterFeed(const std::optional<QString>& serial) override;
  QCoro::Task<std::optional<QString>> streamUrlFor(std::optional<QString> serial, QString printerIp) override;

  void setDiagnosticsProvider(DiagnosticsProvider provider) { _diagnostics = std::move(provider); }

  bool isBound() const;
  quint16 boundPort() const;
  QString statusSummary() const;

  // The bridge's own IPv4 address to announce to a printer's viewers, or none.
  static QCoro::Task<std::optional<QString>> resolveBridgeLanIp(QString printerIp,
                                                                InterfaceLister lister = {});
  static std::optional<QString> chooseBridgeLanIp(const QStringList& addresses, const QString& printerIp);
  static QStringList systemIpv4Addresses();

  // For tests and diagnostics: the keys registered, in registration order.
  QStringList registeredKeys() const;
  LanMjpegFeed* feedFor(const QString& key) const;

 private:
  void _handleRequest(const LanHttpRequest& request, std::unique_ptr<LanHttpExchange> exchange);
  void _route(const LanHttpRequest& request, std::unique_ptr<LanHttpExchange>& exchange);
  void _removeFeed(const std::shared_ptr<LanMjpegFeed>& feed);
  static std::optional<QString> _ipv4Prefix24(const QString& address);
  static bool _isPrivateIpv4(const QString& address);

  quint16 _port;
  Options _options;
  std::unique_ptr<LanHttpTransport> _server;
  // Insertion-ordered: the 404 line lists the keys as they were registered.
  std::vector<std::pair<QString, std::shared_ptr<LanMjpegFeed>>> _feeds;
  DiagnosticsProvider _diagnostics;
  LogThrottle _notFoundLog;

  // The fuzz target (fuzz/targets/lan_http_route.cpp) hands requests over directly.
  friend struct LanMjpegServerFeed;
};

// One registered printer camera: its viewers, its live source and polling fallback.
class LanMjpegFeed : public QObject {
  Q_OBJECT
 public:
  static inline const QByteArray boundary = QByteArrayLiteral("halcybridgeframe");

  LanMjpegFeed(QString serial, LanMjpegServer::SnapshotFetcher snapshot,
               LanMjpegServer::LiveStreamOpener live, LanMjpegServerTimings timings);
  ~LanMjpegFeed() override;

  const QString& serial() const { return _serial; }
  void attach(const LanHttpRequest& request, std::unique_ptr<LanHttpExchange> exchange);
  void dispose();

  // One multipart part: boundary, headers, the JPEG bytes and a closing CR LF.
  static QByteArray utf8Header(qsizetype length);
  static QByteArray framePart(const QByteArray& jpeg);
  // The head of a stream answer.
  static LanHttpHeaders streamHeaders();

  int viewerCount() const { return static_cast<int>(_viewers.size()); }
  bool isDisposed() const { return _disposed; }
  bool hasLiveSource() const { return static_cast<bool>(_liveStream); }
  bool isPolling() const { return _pollTimer != nullptr; }
  const std::optional<QByteArray>& latestFrame() const { return _latestFrame; }

 private:
  struct Viewer {
    QPointer<QTcpSocket> socket;
    std::unique_ptr<LanHttpExchange> exchange;
    QString remote;
  };
  using ViewerPtr = std::shared_ptr<Viewer>;

  void _viewerGone(const ViewerPtr& viewer);
  void _destroy(const ViewerPtr& viewer);
  bool _hasViewer(const ViewerPtr& viewer) const;
  void _removeViewer(const ViewerPtr& viewer);
  void _startSource();
  void _dropLiveStream();
  void _teardownSource();
  void _fallbackToPoll(const QString& reason);
  void _ensureLoop();
  QCoro::Task<> _tick();
  void _offerFrame(const QByteArray& frame);
  QCoro::Task<> _pump(QByteArray frame);
  QCoro::Task<bool> _broadcast(QByteArray frame);

  QString _serial;
  LanMjpegServer::SnapshotFetcher _snapshot;
  LanMjpegServer::LiveStreamOpener _live;
  LanMjpegServerTimings _timings;

  std::vector<ViewerPtr> _viewers;
  std::shared_ptr<JpegFrameStream> _liveStream;
  std::vector<QMetaObject::Connection> _liveConnections;
  QTimer* _watchdog = nullptr;
  QTimer* _pollTimer = nullptr;
  bool _pollInFlight = false;
  qint64 _emptyPolls = 0;
  std::optional<QByteArray> _latestFrame;
  bool _gotLiveFrame = false;
  bool _pumping = false;
  std::optional<QByteArray> _pendingFrame;
  bool _disposed = false;
  std::optional<std::chrono::steady_clock::time_point> _lastFrameSentLine;
};
