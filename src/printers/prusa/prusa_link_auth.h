#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/models.h"
#include "printers/prusa/prusa_link_credentials.h"

// The printer did not answer: time-out, refused or broken connection.
class PrusaLinkTransportError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// The printer answered with a body we cannot read (not UTF-8, not JSON, too large).
class PrusaLinkFormatError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// A caller gave an argument that cannot work (an empty secret).
class PrusaLinkArgumentError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

struct PrusaLinkHttpResponse {
  int status = 0;
  QString body;  // the whole body, strict UTF-8
};

// Extra request headers, sent in this order.
using PrusaLinkHeaders = QList<std::pair<QByteArray, QByteArray>>;

namespace prusa_link_detail {
struct HttpState;
}

// The request layer for one PrusaLink printer: plain HTTP on port 80 with one
// authentication mode applied to every request.
//
// Digest is answered by our own code (never Qt's automatic path, which would also
// answer a Basic challenge with the password in clear). The layer keeps the last
// challenge and its nonce count, so later requests authenticate pre-emptively and a
// large upload sends its body once. A Basic challenge is never answered.
//
// Each request waits separately for the connection, the response head and the body,
// each at most the given time-out.
class PrusaLinkHttp {
 public:
  PrusaLinkHttp(QString host, PrusaLinkCredentials credentials);
  ~PrusaLinkHttp();
  PrusaLinkHttp(const PrusaLinkHttp&) = delete;
  PrusaLinkHttp& operator=(const PrusaLinkHttp&) = delete;

  const QString& host() const;
  const PrusaLinkCredentials& credentials() const;

  QCoro::Task<PrusaLinkHttpResponse> get(QString path, std::chrono::milliseconds timeout);
  QCoro::Task<PrusaLinkHttpResponse> put(QString path, QByteArray body, PrusaLinkHeaders headers,
                                         std::chrono::milliseconds timeout);
  // PUT whose body streams from the file at `filePath` (never held in memory whole).
  QCoro::Task<PrusaLinkHttpResponse> putFile(QString path, QString filePath, PrusaLinkHeaders headers,
                                             std::chrono::milliseconds timeout);
  // The given method, no body, 5 s.
  QCoro::Task<PrusaLinkHttpResponse> send(QByteArray method, QString path);
  // Aborts requests in flight and forgets the Digest state; the layer stays usable.
  void close();

 private:
  std::shared_ptr<prusa_link_detail::HttpState> _state;
};

// Finding out which credential a printer accepts, and identifying PrusaLink printers.
class PrusaLinkAuth {
 public:
  // The mode the printer accepts: the API key is tried first, then Digest, each on
  // "/api/v1/status", which needs the credential. Raises PrusaLinkArgumentError for an
  // empty secret and StateError when neither works.
  static QCoro::Task<PrusaAuthMode> resolve(QString host, QString secret, QString username,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether an "/api/v1/info" document is PrusaLink's.
  static bool looksLikePrusaInfo(const Json& info);
  // Whether an "/api/v1/status" document is PrusaLink's: an object with a "printer" object.
  static bool looksLikePrusaStatus(const Json& status);
  // The printer an info document describes, or none when it is not PrusaLink's.
  static std::optional<DiscoveredDevice> deviceFromInfoJson(const Json& info, const QString& host,
                                                            const Json& versionJson = Json(),
                                                            const std::optional<QString>& fallbackName = {});
  // Identifies the printer at `host` with the credentials (resolving the mode when they
  // carry none). None when the answer is no PrusaLink info; resolution and info-request
  // failures propagate.
  static QCoro::Task<std::optional<DiscoveredDevice>> discoverDevice(
      PrusaLinkCredentials credentials, QString host, std::chrono::milliseconds timeout,
      std::optional<QString> fallbackName = {});

  // The body of a response as a JSON object; PrusaLinkFormatError for anything else.
  static Json parseObject(const QString& body, const QString& source = QStringLiteral("PrusaLink"));

 private:
  enum class ProbeAnswer { yes, no, none };
  static QCoro::Task<ProbeAnswer> _probe(QString host, PrusaAuthMode mode, QString secret,
                                         std::chrono::milliseconds timeout, QString username);
  static QCoro::Task<std::unique_ptr<PrusaLinkHttp>> _authenticatedHttp(PrusaLinkCredentials credentials,
                                                                        QString host,
                                                                        std::chrono::milliseconds timeout);
};
