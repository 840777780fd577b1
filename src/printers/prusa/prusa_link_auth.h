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

// The printer answered, but not to the credential it was given. The message is the
// text the user reads.
class PrusaLinkCredentialRefused : public StateError {
 public:
  explicit PrusaLinkCredentialRefused(const QString& host);
};

struct PrusaLinkHttpResponse {
  int status = 0;
  QString body;  // the whole body, strict UTF-8
  QByteArray challenge;         // the answer's WWW-Authenticate, as sent
  bool credentialSent = false;  // the request that got this answer carried the credential
};

// What a host at an address turned out to be.
struct PrusaLinkIdentity {
  enum class Kind {
    none,       // no PrusaLink: nothing answered, another web server, or a Basic challenge
    printer,    // a PrusaLink printer that showed its info document
    candidate,  // PrusaLink's answer to a request without a credential; none was tried
    refused,    // a PrusaLink printer that refused the credential tried
  };
  Kind kind = Kind::none;
  // printer: the printer; candidate and refused: the printer as far as it is known
  // (its open info document, else the placeholder "prusa-<host>").
  std::optional<DiscoveredDevice> device;
  // printer: the mode the info was read with; none when it was read without a credential.
  std::optional<PrusaAuthMode> mode;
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
//
// A host is always asked without a credential first, and the credential goes only
// where the answer allows it: a Digest challenge is answered with Digest (which shows
// no secret), a Basic challenge never, and the API key (sent in clear) only to an
// address the user gave for this printer or to a host whose open info document is
// PrusaLink's.
class PrusaLinkAuth {
 public:
  // The mode the printer accepts, read on "/api/v1/status" (which needs the
  // credential): Digest when the printer challenges for it, else the API key. For the
  // printer's own address only. Raises PrusaLinkArgumentError for an empty secret,
  // PrusaLinkCredentialRefused when the printer answered but never with its status, and
  // StateError when it did not answer.
  static QCoro::Task<PrusaAuthMode> resolve(QString host, QString secret, QString username,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Who answers at `host`, asked as the class comment says, with the credentials when
  // they carry a secret; a known Digest mode never sends it as a key, a known API-key
  // mode never answers Digest with it. `typedAddress`: the user gave this address for
  // the printer, so the API key may go there before the host has shown it is PrusaLink.
  // Raises when the host does not answer.
  static QCoro::Task<PrusaLinkIdentity> identify(PrusaLinkCredentials credentials, QString host,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<QString> fallbackName = {}, bool typedAddress = false);
  // A 401 as PrusaLink gives it to a request without a credential: a Digest challenge
  // with a realm that we can answer, or the answer that asks for an API key.
  static bool looksLikePrusaRefusal(const PrusaLinkHttpResponse& answer);
  // Whether an "/api/v1/info" document is PrusaLink's.
  static bool looksLikePrusaInfo(const Json& info);
  // Whether an "/api/v1/status" document is PrusaLink's: an object with a "printer" object.
  static bool looksLikePrusaStatus(const Json& status);
  // The printer an info document describes, or none when it is not PrusaLink's.
  static std::optional<DiscoveredDevice> deviceFromInfoJson(const Json& info, const QString& host,
                                                            const Json& versionJson = Json(),
                                                            const std::optional<QString>& fallbackName = {});
  // Reads the printer at `host` with the credentials (resolving the mode when they
  // carry none). None when the answer is no PrusaLink info; resolution and info-request
  // failures propagate. With a known API-key mode the key goes out at once: only for
  // a host that is known to be the printer.
  static QCoro::Task<std::optional<DiscoveredDevice>> discoverDevice(
      PrusaLinkCredentials credentials, QString host, std::chrono::milliseconds timeout,
      std::optional<QString> fallbackName = {});

  // The body of a response as a JSON object; PrusaLinkFormatError for anything else.
  static Json parseObject(const QString& body, const QString& source = QStringLiteral("PrusaLink"));

 private:
  static QCoro::Task<std::unique_ptr<PrusaLinkHttp>> _authenticatedHttp(PrusaLinkCredentials credentials,
                                                                        QString host,
                                                                        std::chrono::milliseconds timeout);
  static QCoro::Task<PrusaAuthMode> _resolveMode(QString host, QString secret, QString username,
                                                 std::chrono::milliseconds timeout, bool sendKey);
  struct SafeRead;
  // One GET, first without a credential; see the class comment. `answerDigest` and
  // `sendKey` say which credential may follow a 401.
  static QCoro::Task<SafeRead> _readSafely(QString host, QString path, QString secret, QString username,
                                           bool answerDigest, bool sendKey, std::chrono::milliseconds timeout);
  static QCoro::Task<Json> _readVersion(PrusaLinkHttp& http, std::chrono::milliseconds timeout);
  static DiscoveredDevice _placeholder(const QString& host, const std::optional<QString>& fallbackName);
};
