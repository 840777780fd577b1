#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpSocket;

// The LAN server's view of HTTP: a request line and a way to answer it, either with a
// whole response or by taking the connection over for an endless body. Qt's HTTP server
// changes this part of its API between 6.4 and 6.5; only the implementation behind
// this interface knows which one it runs on.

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
  virtual void respond(int status, const LanHttpHeaders& headers, const QByteArray& body = {}) = 0;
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

std::unique_ptr<LanHttpTransport> createLanHttpTransport(QObject* parent = nullptr);
