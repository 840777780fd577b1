#include "printers/moonraker/moonraker_info.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/async.h"
#include "core/network_access.h"

namespace {

QString spanWithUnit(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return QString::number(duration.count() / 1000) + QStringLiteral("s");
  return QString::number(duration.count()) + QStringLiteral("ms");
}

QByteArray percentEncode(const QString& text, const char* keep, bool spaceAsPlus) {
  static const char hex[] = "0123456789ABCDEF";
  QByteArray out;
  for (const char c : text.toUtf8()) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        (u != 0 && std::strchr(keep, c) != nullptr)) {
      out += c;
    } else if (u == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

QList<QPair<QByteArray, QByteArray>> rawHeadersOf(const QNetworkRequest& request) {
  QList<QPair<QByteArray, QByteArray>> out;
  for (const QByteArray& name : request.rawHeaderList()) out.append({name, request.rawHeader(name)});
  return out;
}

// A member read as text and trimmed; none when absent, null or blank.
std::optional<QString> trimmedText(const Json& object, const char* key) {
  const std::optional<QString> value = json::memberText(object, key);
  if (!value) return std::nullopt;
  const QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace

MoonrakerUnauthorized::MoonrakerUnauthorized(int status)
    : BridgeException(QStringLiteral("Moonraker refused the request (HTTP %1)").arg(status)), _status(status) {}

MoonrakerHttpError::MoonrakerHttpError(int status, const QString& message)
    : BridgeException(QStringLiteral("Moonraker HTTP %1: %2").arg(status).arg(message)),
      _status(status),
      _message(message) {}

MoonrakerHttp::MoonrakerHttp(QString host, const std::optional<QString>& apiKey) : _host(std::move(host)) {
  if (apiKey && !apiKey->trimmed().isEmpty()) _apiKey = apiKey->trimmed();
}

MoonrakerHttp::~MoonrakerHttp() { close(); }

QList<QPair<QByteArray, QByteArray>> MoonrakerHttp::headers() const {
  QList<QPair<QByteArray, QByteArray>> out;
  if (_apiKey) out.append({QByteArrayLiteral("X-Api-Key"), _apiKey->toUtf8()});
  return out;
}

QByteArray MoonrakerHttp::formEncode(const MoonrakerQuery& query) {
  QByteArray out;
  for (const auto& [key, value] : query) {
    if (!out.isEmpty()) out += '&';
    out += percentEncode(key, "-._~", true) + '=' + percentEncode(value, "-._~", true);
  }
  return out;
}

QByteArray MoonrakerHttp::uriComponent(const QString& text) { return percentEncode(text, "-_.!~*'()", false); }

QUrl MoonrakerHttp::uri(const QString& path, const MoonrakerQuery& query) const {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(_host);
  url.setPort(port);
  url.setPath(path);
  // Set as text in strict mode: QUrlQuery would leave "+" unencoded, which the
  // server reads as a space.
  if (!query.isEmpty()) url.setQuery(QString::fromLatin1(formEncode(query)), QUrl::StrictMode);
  return url;
}

void MoonrakerHttp::close() {
  _closed = true;
  const auto replies = std::exchange(_inFlight, {});
  for (const QPointer<QNetworkReply>& reply : replies) {
    abortReply(reply);
  }
  const auto exchanges = std::exchange(_exchanges, {});
  for (const QPointer<PeerHttpExchange>& exchange : exchanges) {
    if (exchange) exchange->abort();
  }
}

std::optional<Json> MoonrakerHttp::unwrapBody(int status, const QByteArray& body, const QString& source) {
  if (status == 401 || status == 403) throw MoonrakerUnauthorized(status);
  std::optional<Json> decoded = json::tryParse(body, source);
  if (status >= 200 && status <= 299) {
    if (!decoded || decoded->is_null()) return std::nullopt;
    if (decoded->is_object()) {
      if (auto it = decoded->find("result"); it != decoded->end()) {
        if (it->is_null()) return std::nullopt;
        return std::move(*it);
      }
    }
    return decoded;
  }
  QString message = QString::fromUtf8(body);
  if (message.size() > 200) message = message.left(200);
  if (decoded && decoded->is_object()) {
    if (auto error = decoded->find("error"); error != decoded->end() && error->is_object()) {
      if (const std::optional<QString> text = json::memberText(*error, "message")) message = *text;
    }
  }
  throw MoonrakerHttpError(status, message);
}

QCoro::Task<std::optional<Json>> MoonrakerHttp::getResult(QString path, MoonrakerQuery query,
                                                          std::chrono::milliseconds timeout) {
  const MoonrakerResponse response =
      co_await _exchange("GET", QNetworkRequest(uri(path, query)), {}, nullptr, timeout, true);
  co_return unwrapBody(response.status, response.body, QStringLiteral("Moonraker ") + _host);
}

QCoro::Task<std::optional<Json>> MoonrakerHttp::postResult(QString path, std::chrono::milliseconds timeout,
                                                           MoonrakerQuery query) {
  const MoonrakerResponse response =
      co_await _exchange("POST", QNetworkRequest(uri(path, query)), {}, nullptr, timeout, true);
  co_return unwrapBody(response.status, response.body, QStringLiteral("Moonraker ") + _host);
}

QCoro::Task<std::optional<Json>> MoonrakerHttp::getRawQuery(QString query, std::chrono::milliseconds timeout) {
  QUrl url = uri(QStringLiteral("/printer/objects/query"));
  url.setQuery(query, QUrl::StrictMode);
  const MoonrakerResponse response = co_await _exchange("GET", QNetworkRequest(url), {}, nullptr, timeout, true);
  co_return unwrapBody(response.status, response.body, QStringLiteral("Moonraker ") + _host);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::send(MoonrakerRequest request, std::chrono::milliseconds timeout) {
  co_return co_await _exchange(request.method, request.request, request.body, std::move(request.form), timeout,
                               false);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::_exchange(QByteArray method, QNetworkRequest request, QByteArray body,
                                                        std::unique_ptr<QHttpMultiPart> form,
                                                        std::chrono::milliseconds timeout, bool wholeWithinLimit) {
  if (_closed) throw MoonrakerTransportError(QStringLiteral("Moonraker connection to %1 is closed").arg(_host));
  for (const auto& [name, value] : headers()) request.setRawHeader(name, value);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const QString what = QString::fromLatin1(method) + QLatin1Char(' ') + request.url().path();

  _inFlight.removeIf([](const QPointer<QNetworkReply>& r) { return !r || r->isFinished(); });
  _exchanges.removeIf([](const QPointer<PeerHttpExchange>& e) { return !e; });
  if (!form) {
    // Answers are read on a connection of the request's own: a peer that floods it is
    // held back there and cut off at the limit, and nothing of it waits in a shared
    // connection.
    auto exchange = std::make_shared<PeerHttpExchange>(PeerHttpExchange::Request{method, request.url(), rawHeadersOf(request), body},
                                                       answer_limit::document, timeout,
                                                       wholeWithinLimit ? std::nullopt : std::optional(timeout));
    _exchanges.append(exchange.get());
    co_return co_await _run(std::move(exchange), what, timeout);
  }
  QNetworkReply* reply = sharedNetworkAccess().sendCustomRequest(request, method, form.get());
  // The reply reads the form while it sends; both go together.
  form.release()->setParent(reply);
  _inFlight.append(reply);
  co_return co_await _await(reply, what, timeout, wholeWithinLimit, answer_limit::document);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::_run(std::shared_ptr<PeerHttpExchange> exchange, QString what,
                                                   std::chrono::milliseconds timeout) {
  // Only locals from here on: the transport may be closed or gone while this waits.
  try {
    PeerHttpExchange::Answer answer = co_await exchange->run();
    co_return MoonrakerResponse{answer.status, std::move(answer.body)};
  } catch (const TimeoutError&) {
    throw TimeoutError(QStringLiteral("Moonraker %1 timed out after %2").arg(what, spanWithUnit(timeout)));
  } catch (const AnswerTooLarge& tooLarge) {
    throw MoonrakerTransportError(QStringLiteral("Moonraker %1: %2").arg(what, tooLarge.message()));
  } catch (const PeerHttpError& failure) {
    throw MoonrakerTransportError(QStringLiteral("Moonraker %1 failed: %2").arg(what, failure.message()));
  }
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::fetch(QNetworkRequest request, std::chrono::milliseconds timeout,
                                                     qint64 limit) {
  const QString scheme = request.url().scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    throw MoonrakerTransportError(QStringLiteral("Only http and https addresses are fetched"));
  }
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const QString what = QStringLiteral("GET ") + request.url().path();
  if (scheme == QLatin1String("http")) {
    // Made before the await: GCC 12 destroys a braced temporary inside one twice.
    auto exchange = std::make_shared<PeerHttpExchange>(
        PeerHttpExchange::Request{"GET", request.url(), rawHeadersOf(request), {}}, limit, timeout);
    co_return co_await _run(std::move(exchange), what, timeout);
  }
  co_return co_await _await(sharedNetworkAccess().get(request), what, timeout, true, limit);
}

QCoro::Task<MoonrakerResponse> MoonrakerHttp::_await(QNetworkReply* reply, QString what,
                                                     std::chrono::milliseconds timeout, bool wholeWithinLimit,
                                                     qint64 limit) {
  // Only locals from here on: the transport may be closed or gone while this waits.
  // The reply is freed here alone, so the guard only guards against the manager
  // going away at exit.
  const QPointer<QNetworkReply> guard(reply);
  // Attached before the first wait, so no byte of the answer is missed.
  auto* body = new BoundedBody(reply, limit);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> bodyDeadline;
  bool timedOut = false;
  while (guard && !guard->isFinished()) {
    bool fired = false;
    if (wholeWithinLimit) {
      fired = co_await waitForSignal(reply, timeLeft(deadline), &QNetworkReply::finished);
    } else if (!httpStatusOf(reply)) {
      fired = co_await waitForSignal(reply, timeLeft(deadline), &QNetworkReply::finished,
                                     &QNetworkReply::metaDataChanged, &QNetworkReply::readyRead);
    } else {
      // The answer has begun: its whole body gets the limit once more, so a peer that
      // trickles it cannot hold the request open for ever.
      if (!bodyDeadline) bodyDeadline = std::chrono::steady_clock::now() + timeout;
      fired = co_await waitForSignal(reply, timeLeft(*bodyDeadline), &QNetworkReply::finished);
    }
    if (!fired && guard && !guard->isFinished()) {
      timedOut = true;
      break;
    }
  }
  if (!guard) throw MoonrakerTransportError(QStringLiteral("Moonraker %1 failed: the reply was discarded").arg(what));
  reply->deleteLater();
  if (body->overLimit()) {
    abortReply(reply);
    try {
      body->take();
    } catch (const AnswerTooLarge& tooLarge) {
      throw MoonrakerTransportError(QStringLiteral("Moonraker %1: %2").arg(what, tooLarge.message()));
    }
  }
  if (timedOut) {
    abortReply(reply);
    throw TimeoutError(QStringLiteral("Moonraker %1 timed out after %2").arg(what, spanWithUnit(timeout)));
  }
  const std::optional<int> status = httpStatusOf(reply);
  // A reply aborted after its head arrived (the transport was closed meanwhile) has a
  // status but no body left to read: it is a failure, not an empty answer.
  if (!status || reply->error() == QNetworkReply::OperationCanceledError) {
    throw MoonrakerTransportError(QStringLiteral("Moonraker %1 failed: %2").arg(what, reply->errorString()));
  }
  co_return MoonrakerResponse{*status, body->take()};
}

std::optional<QString> MoonrakerIdentity::serialFromSystemInfo(const Json& systemInfo, const QString& host) {
  if (!systemInfo.is_object()) return std::nullopt;
  if (auto product = systemInfo.find("product_info"); product != systemInfo.end() && product->is_object()) {
    if (const auto serial = trimmedText(*product, "serial_number")) return serial->toUpper();
  }
  if (auto cpu = systemInfo.find("cpu_info"); cpu != systemInfo.end() && cpu->is_object()) {
    static const QRegularExpression zeros(QStringLiteral("^[0\\s]+$"));
    if (const auto serial = trimmedText(*cpu, "serial_number"); serial && !zeros.match(*serial).hasMatch()) {
      return serial->toLower();
    }
  }
  const auto net = systemInfo.find("network");
  if (net == systemInfo.end() || !net->is_object()) return std::nullopt;
  std::vector<std::pair<QString, const Json*>> interfaces;
  for (const auto& [name, value] : net->items()) interfaces.emplace_back(json::qstr(name), &value);
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return QString::compare(a.first, b.first) < 0; });
  std::optional<QString> first;
  for (const auto& [name, value] : interfaces) {
    if (!value->is_object()) continue;
    const QString mac = json::memberText(*value, "mac_address").value_or(QString()).trimmed().toLower();
    if (mac.isEmpty() || mac == QLatin1String("00:00:00:00:00:00")) continue;
    if (auto addresses = value->find("ip_addresses"); addresses != value->end() && addresses->is_array()) {
      for (const Json& entry : *addresses) {
        if (entry.is_object() && json::memberText(entry, "address") == host) return mac;
      }
    }
    if (!first) first = mac;
  }
  return first;
}

QCoro::Task<std::optional<MoonrakerProbeResult>> MoonrakerProbe::probe(QString host, std::optional<QString> apiKey,
                                                                       std::chrono::milliseconds timeout) {
  MoonrakerHttp http(host, apiKey);
  std::exception_ptr failure;
  std::optional<MoonrakerProbeResult> result;
  try {
    result = co_await _run(http, host, timeout);
  } catch (const MoonrakerUnauthorized&) {
    result = MoonrakerProbeResult{std::nullopt, true};
  } catch (const MoonrakerHttpError&) {
  } catch (const MoonrakerTransportError&) {
  } catch (const TimeoutError&) {
  } catch (...) {
    failure = std::current_exception();
  }
  http.close();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<std::optional<MoonrakerProbeResult>> MoonrakerProbe::_run(MoonrakerHttp& http, QString host,
                                                                      std::chrono::milliseconds timeout) {
  const std::optional<Json> info = co_await http.getResult(QStringLiteral("/server/info"), {}, timeout);
  // Some other web server on the port answers without these keys.
  if (!info || !info->is_object() || (!info->contains("klippy_state") && !info->contains("moonraker_version"))) {
    co_return std::nullopt;
  }
  std::optional<Json> system;
  try {
    system = co_await http.getResult(QStringLiteral("/machine/system_info"), {}, timeout);
  } catch (const MoonrakerHttpError&) {
    // A Moonraker that answers, but without its system facts.
    co_return MoonrakerProbeResult{};
  }
  std::optional<QString> serial;
  if (system && system->is_object()) {
    if (auto it = system->find("system_info"); it != system->end() && it->is_object()) {
      serial = MoonrakerIdentity::serialFromSystemInfo(*it, host);
    }
  }
  if (!serial) co_return MoonrakerProbeResult{};

  std::optional<QString> hostname;
  try {
    const std::optional<Json> printer = co_await http.getResult(QStringLiteral("/printer/info"), {}, timeout);
    if (printer && printer->is_object()) hostname = json::memberText(*printer, "hostname");
  } catch (...) {
    // The host name is a nicety; the serial alone identifies the printer.
  }
  co_return MoonrakerProbeResult{MoonrakerIdentity{*serial, hostname}, false};
}
