#include "printers/prusa/prusa_link_auth.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <functional>

#include "core/async.h"
#include "core/network_access.h"
#include "printers/print_job_values.h"
#include "printers/prusa/http_digest.h"
#include "printers/prusa/prusa_halcy_make.h"

using namespace std::chrono_literals;

namespace prusa_link_detail {

struct HttpState {
  QString host;
  PrusaLinkCredentials credentials;
  http_digest::Session digest;
  QList<QPointer<QNetworkReply>> inFlight;
};

}  // namespace prusa_link_detail

using prusa_link_detail::HttpState;

namespace {

// A printer's answers are small documents; anything bigger is not PrusaLink talking.
constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;

struct Body {
  QByteArray bytes;
  QString filePath;  // when set, the body streams from this file
};

struct Answer {
  int status = 0;
  QByteArray body;
  QByteArray wwwAuthenticate;
};

// Which stage of a request has been reached; set by the reply's signals.
struct Progress {
  bool opened = false;
  bool head = false;
  bool finished = false;
  bool tooLarge = false;
};

// Waits until `reached` holds (re-checked on each of the reply's signals) or `limit`
// passes; returns `reached()`.
QCoro::Task<bool> waitStage(QNetworkReply* reply, std::function<bool()> reached, std::chrono::milliseconds limit) {
  if (reached()) co_return true;
  auto wake = std::make_shared<async_detail::Completion>();
  auto* w = wake.get();
  const auto check = [w, reached] {
    if (!w->done && reached()) w->finish();
  };
  const QMetaObject::Connection links[] = {
      QObject::connect(reply, &QNetworkReply::requestSent, w, check),
      QObject::connect(reply, &QNetworkReply::uploadProgress, w, check),
      QObject::connect(reply, &QNetworkReply::metaDataChanged, w, check),
      QObject::connect(reply, &QNetworkReply::downloadProgress, w, check),
      QObject::connect(reply, &QNetworkReply::finished, w, check),
  };
  co_await async_detail::waitFor(wake, w, limit);
  for (const auto& link : links) QObject::disconnect(link);
  co_return reached();
}

bool isTransportFailure(QNetworkReply::NetworkError error) {
  // Connection and proxy errors; the others (401, 404, 500 ...) are answers.
  return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

QString describeTarget(const HttpState& s, const QString& path) { return s.host + path; }

QCoro::Task<Answer> attempt(std::shared_ptr<HttpState> s, QByteArray method, QString path, PrusaLinkHeaders headers,
                            std::chrono::milliseconds timeout, std::optional<Body> body,
                            std::optional<QByteArray> authorization) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(s->host);
  url.setPath(path.section(u'?', 0, 0));
  if (path.contains(u'?')) url.setQuery(path.section(u'?', 1));

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // Never let Qt answer a challenge from credentials it has cached.
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  const bool digest = s->credentials.mode == PrusaAuthMode::digest;
  if (!digest) request.setRawHeader("Connection", "close");  // one request per connection
  if (s->credentials.mode == PrusaAuthMode::apiKey) request.setRawHeader("X-Api-Key", s->credentials.secret.toUtf8());
  if (authorization) request.setRawHeader("Authorization", *authorization);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);

  QIODevice* device = nullptr;
  if (body) {
    if (!body->filePath.isEmpty()) {
      auto* file = new QFile(body->filePath);
      if (!file->open(QIODevice::ReadOnly)) {
        const QString why = file->errorString();
        delete file;
        throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(body->filePath, why));
      }
      if (!request.header(QNetworkRequest::ContentLengthHeader).isValid()) {
        request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
      }
      device = file;
    } else {
      auto* buffer = new QBuffer;
      buffer->setData(body->bytes);
      buffer->open(QIODevice::ReadOnly);
      device = buffer;
    }
  }

  QNetworkReply* reply = sharedNetworkAccess().sendCustomRequest(request, method, device);
  if (device) device->setParent(reply);
  s->inFlight.append(reply);

  auto progress = std::make_shared<Progress>();
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [progress] { progress->opened = true; });
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [progress](qint64 sent, qint64) {
    if (sent > 0) progress->opened = true;
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [progress] { progress->opened = progress->head = true; });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [progress, reply](qint64 received, qint64) {
    if (received > maxBodyBytes && !progress->tooLarge) {
      progress->tooLarge = true;
      abortReply(reply);
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [progress] { progress->opened = progress->head = progress->finished = true; });

  // Named stages, awaited one by one: GCC 12 mishandles temporaries of co_await
  // inside short-circuit conditions.
  const std::function<bool()> stages[] = {[progress] { return progress->opened; },
                                          [progress] { return progress->head; },
                                          [progress] { return progress->finished; }};
  bool timedOut = false;
  for (const auto& reached : stages) {
    const bool ok = co_await waitStage(reply, reached, timeout);
    if (!ok) {
      timedOut = true;
      abortReply(reply);
      break;
    }
  }
  s->inFlight.removeAll(reply);
  reply->deleteLater();

  const QString target = describeTarget(*s, path);
  if (timedOut) throw PrusaLinkTransportError(QStringLiteral("PrusaLink request to %1 timed out").arg(target));
  if (progress->tooLarge) throw PrusaLinkFormatError(QStringLiteral("PrusaLink answer from %1 is too large").arg(target));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || isTransportFailure(reply->error())) {
    const QString why = reply->error() == QNetworkReply::OperationCanceledError ? QStringLiteral("request closed")
                                                                                 : reply->errorString();
    throw PrusaLinkTransportError(QStringLiteral("PrusaLink request to %1 failed: %2").arg(target, why));
  }
  Answer answer;
  answer.status = status.toInt();
  answer.body = reply->readAll();
  answer.wwwAuthenticate = reply->rawHeader("WWW-Authenticate");
  co_return answer;
}

QCoro::Task<PrusaLinkHttpResponse> request(std::shared_ptr<HttpState> s, QByteArray method, QString path,
                                           PrusaLinkHeaders headers, std::chrono::milliseconds timeout,
                                           std::optional<Body> body) {
  const bool digest = s->credentials.mode == PrusaAuthMode::digest;
  const QByteArray user = s->credentials.username.toUtf8();
  const QByteArray password = s->credentials.secret.toUtf8();
  QUrl url;
  url.setPath(path.section(u'?', 0, 0));
  if (path.contains(u'?')) url.setQuery(path.section(u'?', 1));
  const QByteArray uri = url.toEncoded();

  std::optional<QByteArray> authorization;
  if (digest && s->digest.ready()) authorization = s->digest.authorization(method, uri, user, password);
  Answer answer = co_await attempt(s, method, path, headers, timeout, body, authorization);

  if (digest && answer.status == 401) {
    const QByteArray usedNonce = s->digest.nonce();
    // One authenticated retry: after no authorization, a stale nonce or a new one.
    // A challenge we cannot answer (Basic, an unknown algorithm) goes back as the 401.
    if (s->digest.accept(http_digest::parseChallenges(answer.wwwAuthenticate)) &&
        (!authorization || s->digest.stale() || s->digest.nonce() != usedNonce)) {
      authorization = s->digest.authorization(method, uri, user, password);
      answer = co_await attempt(s, method, path, headers, timeout, body, authorization);
      if (answer.status == 401) s->digest.accept(http_digest::parseChallenges(answer.wwwAuthenticate));
    }
  }

  QStringDecoder strict(QStringDecoder::Utf8);
  const bool credentialSent = s->credentials.mode == PrusaAuthMode::apiKey || authorization.has_value();
  PrusaLinkHttpResponse response{answer.status, strict(answer.body), answer.wwwAuthenticate, credentialSent};
  if (strict.hasError()) {
    throw PrusaLinkFormatError(QStringLiteral("PrusaLink answer from %1 is not valid UTF-8").arg(describeTarget(*s, path)));
  }
  co_return response;
}

}  // namespace

PrusaLinkCredentialRefused::PrusaLinkCredentialRefused(const QString& host)
    : StateError(QStringLiteral("PrusaLink rejected the credential at ") + host +
                 QStringLiteral(". Check the password/API key and username (default: maker).")) {}

// ---------------------------------------------------------------------------------------
// PrusaLinkHttp

PrusaLinkHttp::PrusaLinkHttp(QString host, PrusaLinkCredentials credentials)
    : _state(std::make_shared<HttpState>()) {
  _state->host = std::move(host);
  _state->credentials = std::move(credentials);
}

PrusaLinkHttp::~PrusaLinkHttp() { close(); }

const QString& PrusaLinkHttp::host() const { return _state->host; }
const PrusaLinkCredentials& PrusaLinkHttp::credentials() const { return _state->credentials; }

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::get(QString path, std::chrono::milliseconds timeout) {
  return request(_state, "GET", std::move(path), {}, timeout, std::nullopt);
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::put(QString path, QByteArray body, PrusaLinkHeaders headers,
                                                      std::chrono::milliseconds timeout) {
  return request(_state, "PUT", std::move(path), std::move(headers), timeout, Body{std::move(body), {}});
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::putFile(QString path, QString filePath, PrusaLinkHeaders headers,
                                                          std::chrono::milliseconds timeout) {
  return request(_state, "PUT", std::move(path), std::move(headers), timeout, Body{{}, std::move(filePath)});
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkHttp::send(QByteArray method, QString path) {
  return request(_state, std::move(method), std::move(path), {}, 5s, std::nullopt);
}

void PrusaLinkHttp::close() {
  _state->digest.reset();
  const auto replies = std::exchange(_state->inFlight, {});
  for (const QPointer<QNetworkReply>& reply : replies) {
    abortReply(reply);
  }
}

// ---------------------------------------------------------------------------------------
// PrusaLinkAuth

Json PrusaLinkAuth::parseObject(const QString& body, const QString& source) {
  std::optional<Json> doc = json::tryParse(body.toUtf8(), source);
  if (!doc) throw PrusaLinkFormatError(QStringLiteral("PrusaLink answer is not valid JSON"));
  if (!doc->is_object()) throw PrusaLinkFormatError(QStringLiteral("PrusaLink answer is not a JSON object"));
  return *doc;
}

bool PrusaLinkAuth::looksLikePrusaInfo(const Json& info) {
  if (!info.is_object()) return false;
  if (info.contains("printer_type") || info.contains("firmware")) return true;
  const auto serial = info.find("serial");
  return serial != info.end() && !serial->is_null() && !jobvalue::text(*serial).trimmed().isEmpty();
}

bool PrusaLinkAuth::looksLikePrusaStatus(const Json& status) {
  if (!status.is_object()) return false;
  const auto printer = status.find("printer");
  return printer != status.end() && printer->is_object();
}

std::optional<DiscoveredDevice> PrusaLinkAuth::deviceFromInfoJson(const Json& info, const QString& host,
                                                                  const Json& versionJson,
                                                                  const std::optional<QString>& fallbackName) {
  if (!looksLikePrusaInfo(info)) return std::nullopt;
  const auto textOf = [&info](const char* key) -> std::optional<QString> {
    const auto it = info.find(key);
    if (it == info.end() || it->is_null()) return std::nullopt;
    return jobvalue::text(*it);
  };
  DiscoveredDevice device;
  device.brand = PrinterType::prusa;
  const QString serial = textOf("serial").value_or(QString()).trimmed();
  device.serial = serial.isEmpty() ? QStringLiteral("prusa-") + host : serial;
  if (const std::optional<QString> hostName = textOf("hostname")) {
    device.name = *hostName;
  } else if (fallbackName) {
    device.name = *fallbackName;
  } else {
    device.name = QStringLiteral("Prusa at ") + host;
  }
  device.ip = host;
  device.model = PrusaHalcyMake::resolveLanModel(info, versionJson.is_object() ? versionJson : Json());
  return device;
}

struct PrusaLinkAuth::SafeRead {
  PrusaLinkHttpResponse answer;
  std::optional<PrusaAuthMode> sentWith;  // the credential of the request that got `answer`
  std::unique_ptr<PrusaLinkHttp> http;    // the layer that got it, for more requests alike
};

QCoro::Task<PrusaLinkAuth::SafeRead> PrusaLinkAuth::_readSafely(QString host, QString path, QString secret,
                                                                QString username, bool answerDigest, bool sendKey,
                                                                std::chrono::milliseconds timeout) {
  SafeRead read;
  // A Digest layer sends nothing secret until the host challenges for Digest; it never
  // answers another scheme.
  read.http = std::make_unique<PrusaLinkHttp>(
      host, answerDigest ? PrusaLinkCredentials{secret, username, PrusaAuthMode::digest} : PrusaLinkCredentials{});
  read.answer = co_await read.http->get(path, timeout);
  if (read.answer.credentialSent) read.sentWith = PrusaAuthMode::digest;
  if (!sendKey || read.answer.status != 401 || read.answer.credentialSent) co_return read;
  // A host that asks for Basic or Digest gets no key: the key travels in clear.
  for (const http_digest::Challenge& challenge : http_digest::parseChallenges(read.answer.challenge)) {
    if (challenge.isDigest() || challenge.scheme.compare("basic", Qt::CaseInsensitive) == 0) co_return read;
  }
  auto keyed = std::make_unique<PrusaLinkHttp>(host, PrusaLinkCredentials{secret, username, PrusaAuthMode::apiKey});
  std::optional<PrusaLinkHttpResponse> withKey;
  try {
    withKey = co_await keyed->get(path, timeout);
  } catch (const PrusaLinkTransportError&) {
    // It answered without the key; its silence now tells no more.
  }
  if (!withKey) co_return read;
  read.answer = *withKey;
  read.sentWith = PrusaAuthMode::apiKey;
  read.http = std::move(keyed);
  co_return read;
}

bool PrusaLinkAuth::looksLikePrusaRefusal(const PrusaLinkHttpResponse& answer) {
  if (answer.status != 401) return false;
  const QList<http_digest::Challenge> challenges = http_digest::parseChallenges(answer.challenge);
  if (!challenges.isEmpty()) {
    for (const http_digest::Challenge& challenge : challenges) {
      http_digest::Session session;
      if (challenge.isDigest() && challenge.params.contains("realm") && session.accept({challenge})) return true;
    }
    return false;
  }
  // An API-key printer names what is missing; the start of the body is enough.
  const QString body = answer.body.left(4096).toLower();
  return body.contains(QLatin1String("api key")) || body.contains(QLatin1String("api-key")) ||
         body.contains(QLatin1String("apikey"));
}

DiscoveredDevice PrusaLinkAuth::_placeholder(const QString& host, const std::optional<QString>& fallbackName) {
  DiscoveredDevice device;
  device.brand = PrinterType::prusa;
  device.serial = QStringLiteral("prusa-") + host;
  device.name = fallbackName.value_or(QStringLiteral("Prusa at ") + host);
  device.ip = host;
  return device;
}

QCoro::Task<Json> PrusaLinkAuth::_readVersion(PrusaLinkHttp& http, std::chrono::milliseconds timeout) {
  Json version;
  try {
    const PrusaLinkHttpResponse answer = co_await http.get(QStringLiteral("/api/version"), timeout);
    if (answer.status == 200) {
      if (std::optional<Json> doc = json::tryParse(answer.body.toUtf8()); doc && doc->is_object()) version = *doc;
    }
  } catch (const std::exception&) {
    // The model then comes from the info document alone.
  }
  co_return version;
}

QCoro::Task<PrusaAuthMode> PrusaLinkAuth::resolve(QString host, QString secret, QString username,
                                                  std::chrono::milliseconds timeout) {
  co_return co_await _resolveMode(host, secret, username, timeout, true);
}

QCoro::Task<PrusaAuthMode> PrusaLinkAuth::_resolveMode(QString host, QString secret, QString username,
                                                       std::chrono::milliseconds timeout, bool sendKey) {
  const QString trimmed = secret.trimmed();
  if (trimmed.isEmpty()) throw PrusaLinkArgumentError(QStringLiteral("PrusaLink password or API key is empty"));
  // The status, not the info document: a printer may serve its info to anyone, and
  // then any secret would pass as an API key.
  std::optional<SafeRead> read;
  bool silent = false;
  try {
    read = co_await _readSafely(host, QStringLiteral("/api/v1/status"), trimmed, username, true, sendKey, timeout);
  } catch (const PrusaLinkFormatError&) {
    // An answer, but not PrusaLink's.
  } catch (const std::exception&) {
    silent = true;
  }
  if (silent) {
    throw StateError(QStringLiteral("PrusaLink did not respond at ") + host +
                     QStringLiteral(". Check that the printer is on and on the same network as this computer."));
  }
  if (read && read->answer.status == 200) {
    const std::optional<Json> doc = json::tryParse(read->answer.body.toUtf8(), QStringLiteral("PrusaLink ") + host);
    // A status open to anyone is read whatever the printer is given.
    if (doc && looksLikePrusaStatus(*doc)) co_return read->sentWith.value_or(PrusaAuthMode::apiKey);
  }
  throw PrusaLinkCredentialRefused(host);
}

QCoro::Task<PrusaLinkIdentity> PrusaLinkAuth::identify(PrusaLinkCredentials credentials, QString host,
                                                       std::chrono::milliseconds timeout,
                                                       std::optional<QString> fallbackName, bool typedAddress) {
  const QString secret = credentials.secret.trimmed();
  const bool hasSecret = !secret.isEmpty();
  const bool answerDigest = hasSecret && credentials.mode != PrusaAuthMode::apiKey;
  const bool sendKey = hasSecret && typedAddress && credentials.mode != PrusaAuthMode::digest;
  SafeRead read = co_await _readSafely(host, QStringLiteral("/api/v1/info"), secret, credentials.username,
                                       answerDigest, sendKey, timeout);
  PrusaLinkIdentity identity;
  if (read.answer.status == 401) {
    if (read.sentWith) {
      identity.kind = PrusaLinkIdentity::Kind::refused;
    } else if (looksLikePrusaRefusal(read.answer)) {
      identity.kind = PrusaLinkIdentity::Kind::candidate;
    } else {
      co_return identity;
    }
    identity.device = _placeholder(host, fallbackName);
    co_return identity;
  }
  if (read.answer.status != 200) co_return identity;
  const std::optional<Json> info = json::tryParse(read.answer.body.toUtf8(), QStringLiteral("PrusaLink ") + host);
  if (!info || !looksLikePrusaInfo(*info)) co_return identity;

  if (read.sentWith || !hasSecret) {
    Json version;
    if (read.sentWith) version = co_await _readVersion(*read.http, timeout);
    identity.kind = PrusaLinkIdentity::Kind::printer;
    identity.device = deviceFromInfoJson(*info, host, version, fallbackName);
    identity.mode = read.sentWith;
    co_return identity;
  }

  // The info page is open, and PrusaLink's: the credential may follow, and is proven
  // on the status page, which a PrusaLink printer protects. A known Digest password is
  // never sent as a key.
  read.http.reset();
  std::optional<PrusaAuthMode> mode;
  bool refused = false;
  try {
    mode = co_await _resolveMode(host, secret, credentials.username, timeout,
                                 credentials.mode != PrusaAuthMode::digest);
  } catch (const PrusaLinkCredentialRefused&) {
    refused = true;
  }
  std::optional<DiscoveredDevice> device;
  if (mode) {
    const PrusaLinkCredentials known{secret, credentials.username, mode};
    device = co_await discoverDevice(known, host, timeout, fallbackName);
  }
  if (refused || !device) {
    identity.kind = PrusaLinkIdentity::Kind::refused;
    identity.device = deviceFromInfoJson(*info, host, Json(), fallbackName);
    co_return identity;
  }
  identity.kind = PrusaLinkIdentity::Kind::printer;
  identity.device = device;
  identity.mode = mode;
  co_return identity;
}

QCoro::Task<std::unique_ptr<PrusaLinkHttp>> PrusaLinkAuth::_authenticatedHttp(PrusaLinkCredentials credentials,
                                                                               QString host,
                                                                               std::chrono::milliseconds timeout) {
  if (!credentials.mode) {
    credentials.mode = co_await resolve(host, credentials.secret, credentials.username, timeout);
  }
  co_return std::make_unique<PrusaLinkHttp>(host, credentials.copyWith(credentials.mode));
}

QCoro::Task<std::optional<DiscoveredDevice>> PrusaLinkAuth::discoverDevice(PrusaLinkCredentials credentials,
                                                                            QString host,
                                                                            std::chrono::milliseconds timeout,
                                                                            std::optional<QString> fallbackName) {
  const std::unique_ptr<PrusaLinkHttp> http = co_await _authenticatedHttp(credentials, host, timeout);
  // The layer closes when it goes out of scope, whichever way this returns.
  const PrusaLinkHttpResponse info = co_await http->get(QStringLiteral("/api/v1/info"), timeout);
  if (info.status != 200) co_return std::nullopt;
  const std::optional<Json> infoDoc = json::tryParse(info.body.toUtf8(), QStringLiteral("PrusaLink ") + host);
  if (!infoDoc) throw PrusaLinkFormatError(QStringLiteral("PrusaLink info is not valid JSON"));
  if (!infoDoc->is_object() || !looksLikePrusaInfo(*infoDoc)) co_return std::nullopt;

  const Json version = co_await _readVersion(*http, timeout);
  co_return deviceFromInfoJson(*infoDoc, host, version, fallbackName);
}
