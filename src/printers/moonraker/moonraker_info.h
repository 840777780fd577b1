#pragma once

#include <QByteArray>
#include <QHttpMultiPart>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/network_access.h"

class QNetworkReply;

// Moonraker refused the request for its API key (HTTP 401 or 403).
class MoonrakerUnauthorized : public BridgeException {
 public:
  explicit MoonrakerUnauthorized(int status);
  int status() const { return _status; }

 private:
  int _status;
};

// Moonraker answered with another error status.
class MoonrakerHttpError : public BridgeException {
 public:
  MoonrakerHttpError(int status, const QString& message);
  int status() const { return _status; }
  const QString& httpMessage() const { return _message; }

 private:
  int _status;
  QString _message;
};

// The request got no usable HTTP answer (refused, reset, closed transport, an answer
// over the size a reader takes).
class MoonrakerTransportError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// Query parameters in the order they are sent.
using MoonrakerQuery = QList<QPair<QString, QString>>;

// A complete answer, not unwrapped.
struct MoonrakerResponse {
  int status = 0;
  QByteArray body;
};

// A request for MoonrakerHttp::send. A form, when set, is the body; the reply owns it
// once it is sent.
struct MoonrakerRequest {
  QByteArray method = "GET";
  QNetworkRequest request;
  QByteArray body;
  std::unique_ptr<QHttpMultiPart> form;
};

// Plain HTTP to one printer's Moonraker on port 7125, with the optional API key.
// Replies in flight when the transport closes (or is destroyed) are aborted; their
// waiters then fail with MoonrakerTransportError. Answers are read as they arrive and
// taken up to `answer_limit::document`; a longer one fails with
// MoonrakerTransportError.
class MoonrakerHttp : public QObject {
  Q_OBJECT
 public:
  static constexpr int port = 7125;
  static constexpr std::chrono::milliseconds defaultGetTimeout{5000};
  static constexpr std::chrono::milliseconds defaultSendTimeout{600000};

  // A key that is blank after trimming counts as none.
  MoonrakerHttp(QString host, const std::optional<QString>& apiKey);
  ~MoonrakerHttp() override;

  const QString& host() const { return _host; }
  const std::optional<QString>& apiKey() const { return _apiKey; }
  // "X-Api-Key" when a key is set; nothing else.
  QList<QPair<QByteArray, QByteArray>> headers() const;
  // http://host:7125/path with the parameters form-encoded in order.
  QUrl uri(const QString& path, const MoonrakerQuery& query = {}) const;

  QCoro::Task<std::optional<Json>> getResult(QString path, MoonrakerQuery query = {},
                                             std::chrono::milliseconds timeout = defaultGetTimeout);
  QCoro::Task<std::optional<Json>> postResult(QString path, std::chrono::milliseconds timeout,
                                              MoonrakerQuery query = {});
  // GET /printer/objects/query with a query text the caller has encoded already.
  QCoro::Task<std::optional<Json>> getRawQuery(QString query,
                                               std::chrono::milliseconds timeout = defaultGetTimeout);
  // Adds the headers and sends; the limit covers the wait for the answer to begin,
  // and then again the whole of its body.
  QCoro::Task<MoonrakerResponse> send(MoonrakerRequest request,
                                      std::chrono::milliseconds timeout = defaultSendTimeout);

  void close();
  bool isClosed() const { return _closed; }

  // A plain request to any address (no API key, not tied to a transport), whole
  // within `timeout` and at most `limit` bytes. Only http and https addresses are
  // fetched.
  static QCoro::Task<MoonrakerResponse> fetch(QNetworkRequest request, std::chrono::milliseconds timeout,
                                              qint64 limit);

  // A result value, none for an empty or non-JSON 2xx answer; raises
  // MoonrakerUnauthorized for 401/403 and MoonrakerHttpError for other statuses.
  static std::optional<Json> unwrapBody(int status, const QByteArray& body,
                                        const QString& source = QStringLiteral("Moonraker"));
  // application/x-www-form-urlencoded: space as "+", all but A-Z a-z 0-9 - . _ ~
  // percent-encoded from UTF-8.
  static QByteArray formEncode(const MoonrakerQuery& query);
  // encodeURIComponent: like the form encoding but space as %20 and ! ' ( ) * kept.
  static QByteArray uriComponent(const QString& text);

 private:
  QCoro::Task<MoonrakerResponse> _exchange(QByteArray method, QNetworkRequest request, QByteArray body,
                                           std::unique_ptr<QHttpMultiPart> form,
                                           std::chrono::milliseconds timeout, bool wholeWithinLimit);
  static QCoro::Task<MoonrakerResponse> _await(QNetworkReply* reply, QString what, std::chrono::milliseconds timeout,
                                               bool wholeWithinLimit, qint64 limit);
  static QCoro::Task<MoonrakerResponse> _run(std::shared_ptr<PeerHttpExchange> exchange, QString what,
                                             std::chrono::milliseconds timeout);

  QString _host;
  std::optional<QString> _apiKey;
  bool _closed = false;
  QList<QPointer<QNetworkReply>> _inFlight;
  QList<QPointer<PeerHttpExchange>> _exchanges;
};

// Who a Moonraker printer is: the serial it registers under and its host name.
struct MoonrakerIdentity {
  QString serial;
  std::optional<QString> hostname;

  // The identity text from "/machine/system_info"'s system_info and the probed host:
  // the board serial (upper case), else a CPU serial that is not all zeros (lower
  // case), else a MAC address (lower case): the one of the interface that carries the
  // host, else the first usable one by interface name. None when nothing serves.
  static std::optional<QString> serialFromSystemInfo(const Json& systemInfo, const QString& host);

  bool operator==(const MoonrakerIdentity&) const = default;
};

// One address's answer to the probe.
struct MoonrakerProbeResult {
  std::optional<MoonrakerIdentity> identity;
  bool unauthorized = false;

  bool operator==(const MoonrakerProbeResult&) const = default;
};

class MoonrakerProbe {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{3000};

  // None when no Moonraker answers at `host`. Never fails for a silent, refusing or
  // erring host; a refused API key is a result, not a failure.
  static QCoro::Task<std::optional<MoonrakerProbeResult>> probe(QString host, std::optional<QString> apiKey = {},
                                                                std::chrono::milliseconds timeout = defaultTimeout);

 private:
  static QCoro::Task<std::optional<MoonrakerProbeResult>> _run(MoonrakerHttp& http, QString host,
                                                               std::chrono::milliseconds timeout);
};
