#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpSocket;

// The LAN server's view of HTTP: a request line and a way to answer it, either with a
// whole response or by taking the connection over for an endless body. Qt's HTTP server
// changes this part of its API between 6.4 and 6.5; only the implementation behind
// this interface knows which one it runs on.

// What one client may hold of the server: how long a request head may take, how long a
// kept-alive connection may sit idle between requests, and how many connections (camera
// streams included) one address and all clients together may have open.
struct LanHttpLimits {
  std::chrono::milliseconds requestHeadLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  int connectionsPerAddress = 32;
  int connections = 128;
  // Bytes of one request, head and body.
  qint64 requestBytes = 32 * 1024;
};

struct LanHttpRequest {
  QByteArray method;      // "GET", "OPTIONS", ...; "UNKNOWN" for methods Qt does not name
  QString path;           // percent-encoded, without the query
  QString remoteAddress;  // empty when not known
};

using LanHttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

class LanHttpExchange {
 public:
  virtual ~LanHttpExchange() = default;
  // A complete response; Content-Length is added unless the status forbids a body.
  // A HEAD request gets the same head without the body.
  virtual void respond(int status, const LanHttpHeaders& headers, const QByteArray& body = {}) = 0;
  // The head of an answer whose body has no length (a stream), for a HEAD request.
  virtual void respondHeadOnly(int status, const LanHttpHeaders& headers) = 0;
  // Writes the status line and the headers, then hands the connection to the caller,
  // which writes the body from then on; the server no longer reads requests from it.
  // nullptr when the connection is already gone.
  virtual QTcpSocket* takeOver(int status, const LanHttpHeaders& headers) = 0;
  // Ends the connection after a failed answer.
  virtual void close() = 0;
};

class LanHttpTransport : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const LanHttpRequest&, std::unique_ptr<LanHttpExchange>)>;

  using QObject::QObject;
  ~LanHttpTransport() override = default;

  // Binds and accepts; throws BridgeException with the system's reason on failure.
  virtual void listen(const QHostAddress& address, quint16 port) = 0;
  virtual bool isListening() const = 0;
  virtual quint16 port() const = 0;

  // Called for every complete request, on the event loop.
  void setHandler(Handler handler) { _handler = std::move(handler); }

 protected:
  Handler _handler;
};

std::unique_ptr<LanHttpTransport> createLanHttpTransport(LanHttpLimits limits = {}, QObject* parent = nullptr);
