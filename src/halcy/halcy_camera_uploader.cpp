#include "halcy/halcy_camera_uploader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <cmath>
#include <limits>
#include <qcoro/qcoronetworkreply.h>

#include "core/async.h"
#include "core/errors.h"
#include "core/fnv.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "halcy/halcy_socket_client.h"
#include "halcy/jpeg_compress.h"

namespace {

const QString kPrinting = QStringLiteral("printing");
const QString kIdle = QStringLiteral("idle");

// Form field names go inside a quoted header parameter.
QByteArray escapeFieldName(const QString& name) {
  QByteArray out = name.toUtf8();
  out.replace("\"", "%22").replace("\r", "%0D").replace("\n", "%0A");
  return out;
}

QString fieldText(const Json& value) {
  if (value.is_string()) return json::qstr(value.get<std::string>());
  return json::qstr(value.dump());
}

// Seconds the cloud says an address stays valid: a number or numeric text.
std::optional<qint64> expiresSeconds(const Json& response) {
  auto it = response.find("expires");
  if (it == response.end()) return std::nullopt;
  double value = 0;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    return it->is_number_unsigned() ? static_cast<qint64>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 30))
                                    : it->get<qint64>();
  }
  if (it->is_number_float()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    bool ok = false;
    const QString text = json::qstr(it->get<std::string>()).trimmed();
    const qint64 whole = text.toLongLong(&ok);
    if (ok) return whole;
    value = text.toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<qint64>(std::clamp(value, -1e9, 1e9));
}

// The cloud's storage address; only http and https are ever contacted.
QUrl uploadAddress(const Json& response) {
  const QString text = json::text(response, "url");
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    throw StateError(QStringLiteral("upload address is not an http or https URL"));
  }
  return url;
}

}  // namespace

HalcyCameraUploader::HalcyCameraUploader(Links links, Timings timings, const Clock& clock,
                                         QNetworkAccessManager* network, QObject* parent)
    : QObject(parent),
      _links(std::move(links)),
      _timings(timings),
      _clock(&clock),
      _network(network ? network : &sharedNetworkAccess()) {}

HalcyCameraUploader::~HalcyCameraUploader() = default;

std::optional<QString> HalcyCameraUploader::_serial() const {
  if (_links.serialNumber) {
    if (auto s = _links.serialNumber(); s && !s->isEmpty()) return s;
  }
  if (_links.config && _links.config->cloudSerial && !_links.config->cloudSerial->isEmpty()) {
    return _links.config->cloudSerial;
  }
  return std::nullopt;
}

QString HalcyCameraUploader::_label() const {
  if (auto s = _serial()) return *s;
  return _links.config ? _links.config->lanSerial : QString();
}

std::chrono::milliseconds HalcyCameraUploader::period() const {
  return _printing ? _timings.printingPeriod : _timings.idlePeriod;
}

qint64 HalcyCameraUploader::_staggerSeconds() const {
  const qint64 units = std::max<qint64>(1, period() / _timings.staggerUnit);
  return static_cast<qint64>(fnv1a32(_label()) % static_cast<std::uint32_t>(units));
}

std::chrono::milliseconds HalcyCameraUploader::staggerDelay() const {
  return _staggerSeconds() * _timings.staggerUnit;
}

OutcomeLog& HalcyCameraUploader::_log() {
  if (!_outcomes) {
    _outcomes = std::make_unique<OutcomeLog>([](const QString& line) { appLog().upload(line); },
                                             [this] { return _label(); }, QStringLiteral("snapshot upload"),
                                             OutcomeLog::Writer{}, OutcomeLog::Writer{}, *_clock);
  }
  return *_outcomes;
}

void HalcyCameraUploader::start(bool enabled, std::optional<QString> jobId, bool printing) {
  _enabled = enabled;
  _jobId = std::move(jobId);
  _printing = printing;
  if (_timer) {
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
  }
  const quint64 generation = ++_generation;
  if (!enabled) return;
  // The first tick is spread by the serial, so printers started together do not
  // upload together; then a periodic timer takes over.
  _timer = new QTimer(this);
  _timer->setSingleShot(true);
  connect(_timer, &QTimer::timeout, this, [this, generation] {
    if (generation != _generation || !_enabled) return;
    _timer->deleteLater();
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, [this, generation] {
      if (generation == _generation) runDetached(_tick());
    });
    _timer->start(period());
    runDetached(_tick());
  });
  _timer->start(staggerDelay());
}

void HalcyCameraUploader::stop() {
  ++_generation;
  if (_timer) {
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
  }
  _cachedUrl.reset();
}

void HalcyCameraUploader::setPrinting(bool printing, std::optional<QString> jobId) {
  if (printing != _printing || jobId != _jobId) _cachedUrl.reset();
  start(_enabled, std::move(jobId), printing);
}

void HalcyCameraUploader::_fail(const QString& type, const QString& reason, const QString& detail) {
  _lastFailure = QStringLiteral("fail ") + type + QLatin1Char(' ') + reason +
                 (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
  _lastFailureAt = _clock->now();
  _log().fail(reason, detail.isEmpty() ? type : type + QStringLiteral(" \u2014 ") + detail);
}

QCoro::Task<> HalcyCameraUploader::_tick() {
  if (_busy || !_enabled) co_return;
  const auto serial = _serial();
  if (!serial) {
    _log().note(QStringLiteral("skipped (not registered with Halcy yet)"));
    co_return;
  }
  _busy = true;
  const bool hasJob = _jobId && !_jobId->isEmpty();
  const QString type = _printing && hasJob ? kPrinting : kIdle;
  if (_printing && !hasJob) {
    if (!_warned) {
      _warned = true;
      appLog().upload(*serial + QStringLiteral(" printing without a cloud job id (started at the printer or before "
                                               "this session) \u2014 snapshots go to the idle slot"));
    }
  } else {
    _warned = false;
  }

  QPointer<HalcyCameraUploader> self(this);
  // Copies: a capturing coroutine lambda must outlive its own run.
  const auto capture = _links.captureFrame;
  const std::optional<QString> jobId = type == kPrinting ? _jobId : std::nullopt;
  std::optional<QString> file;
  try {
    if (capture) file = co_await capture();
    ensureAlive(self);
    if (!file || !QFileInfo::exists(*file)) {
      _fail(type, QStringLiteral("no frame from camera"));
    } else {
      QFile frame(*file);
      if (!frame.open(QIODevice::ReadOnly)) {
        throw BridgeException(QStringLiteral("cannot read camera frame: ") + frame.errorString());
      }
      QByteArray bytes = frame.readAll();
      frame.close();
      if (bytes.size() < 100) {
        _fail(type, QStringLiteral("frame too small"), QStringLiteral("%1 bytes").arg(bytes.size()));
      } else {
        bytes = co_await JpegCompress::forUploadSliced(std::move(bytes));
        ensureAlive(self);
        if (bytes.size() > JpegCompress::maxBytes) {
          _fail(type, QStringLiteral("image too large"), QStringLiteral("%1 bytes").arg(bytes.size()));
        } else {
          const auto response = co_await _signedUrl(jobId, *serial, type);
          ensureAlive(self);
          if (!response) {
            _fail(type, QStringLiteral("Halcy did not issue an upload URL"));
          } else {
            QElapsedTimer took;
            took.start();
            const qsizetype size = bytes.size();
            auto body = std::make_unique<QBuffer>();
            body->setData(bytes);
            co_await _uploadToS3(*response, std::move(body), QStringLiteral("image/jpeg"));
            ensureAlive(self);
            _lastUploadAt = _clock->now();
            _log().ok(size, std::chrono::milliseconds(took.elapsed()));
          }
        }
      }
    }
  } catch (...) {
    if (self) _fail(type, QStringLiteral("upload error"), describeException(std::current_exception()));
  }
  if (file) QFile::remove(*file);
  if (self) _busy = false;
}

QCoro::Task<std::optional<Json>> HalcyCameraUploader::_signedUrl(std::optional<QString> jobId, QString serial,
                                                                 QString type) {
  if (_cachedUrl && _cachedUrl->isValid(*_clock) && _cachedUrl->serial == serial && _cachedUrl->type == type) {
    // A copy: QCoro's co_return moves from any non-const lvalue, which would empty the cache.
    co_return std::optional<Json>(_cachedUrl->response);
  }
  const auto request = _links.requestUploadUrl;
  if (!request) co_return std::nullopt;
  QPointer<HalcyCameraUploader> self(this);
  const std::optional<Json> response = co_await request(jobId, type);
  ensureAlive(self);
  if (!response || !response->is_object() || json::text(*response, "status") != QLatin1String("SUCCESS")) {
    co_return std::nullopt;
  }
  uploadAddress(*response);  // an address that can never be used is not kept either
  const qint64 lifetime = expiresSeconds(*response).value_or(_timings.defaultUrlLifetime.count());
  _cachedUrl = CachedUploadUrl{serial, type, *response,
                               _clock->now() + std::chrono::seconds(lifetime) - _timings.urlExpiryMargin};
  co_return response;
}

QCoro::Task<> HalcyCameraUploader::_uploadToS3(Json response, std::unique_ptr<QIODevice> body, QString contentType) {
  const QUrl url = uploadAddress(response);
  const QByteArray boundary = "----VentrixBridge" + QUuid::createUuid().toByteArray(QUuid::Id128);

  auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  form->setBoundary(boundary);
  if (auto fields = response.find("fields"); fields != response.end() && fields->is_object()) {
    for (const auto& [key, value] : fields->items()) {
      QHttpPart part;
      part.setRawHeader("Content-Disposition", "form-data; name=\"" + escapeFieldName(json::qstr(key)) + "\"");
      part.setBody(fieldText(value).toUtf8());
      form->append(part);
    }
  }
  QHttpPart filePart;
  filePart.setRawHeader("Content-Disposition", "form-data; name=\"file\"");
  filePart.setRawHeader("Content-Type", contentType.toUtf8());
  if (!body->isOpen()) body->open(QIODevice::ReadOnly);
  filePart.setBodyDevice(body.get());
  body.release()->setParent(form);
  form->append(filePart);

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = _network->post(request, form);
  form->setParent(reply);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });

  const auto limit = _timings.postTimeout;
  bool timedOut = false;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply, [&timedOut, reply] {
    timedOut = true;
    abortReply(reply);
  });
  // The limit counts from the last sign of progress, so a large timelapse on a slow
  // uplink is not cut off while its bytes still flow.
  QObject::connect(reply, &QNetworkReply::uploadProgress, &timer, [&timer, limit] { timer.start(limit); });
  timer.start(limit);
  co_await reply;
  // Only locals from here on: the uploader may be gone.
  timer.stop();
  if (timedOut) {
    throw TimeoutError(QStringLiteral("upload timed out after ") + OutcomeLog::formatDuration(limit));
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw BridgeException(reply->errorString());
  const QString text = QString::fromUtf8(reply->readAll());
  const int code = status.toInt();
  if (code >= 400) {
    throw StateError(QStringLiteral("HTTP %1").arg(code) + (text.isEmpty() ? QString() : QStringLiteral(": ") + text));
  }
}

QCoro::Task<> HalcyCameraUploader::uploadTimelapse(QString file, std::optional<QString> jobId) {
  const QString serial = _label();
  const auto request = _links.requestUploadUrl;
  QPointer<HalcyCameraUploader> self(this);
  std::optional<Json> response;
  if (request) response = co_await request(jobId, QStringLiteral("timelapse"));
  ensureAlive(self);
  if (!response || !response->is_object() || json::text(*response, "status") != QLatin1String("SUCCESS")) {
    appLog().upload(serial + QStringLiteral(" timelapse upload FAILED: Halcy did not issue an upload URL"));
    co_return;
  }
  // Streamed from the file: a video may be far larger than memory should hold.
  auto video = std::make_unique<QFile>(file);
  if (!video->open(QIODevice::ReadOnly)) {
    throw BridgeException(QStringLiteral("cannot read timelapse %1: %2").arg(file, video->errorString()));
  }
  const qint64 size = video->size();
  co_await _uploadToS3(*response, std::move(video), QStringLiteral("video/mp4"));
  appLog().upload(serial + QStringLiteral(" timelapse uploaded (%1 bytes)").arg(size));
}

CloudCameraUploaderFactory halcyCameraUploaderFactory(HalcyCameraUploaderTimings timings, const Clock& clock) {
  const Clock* time = &clock;
  return [timings, time](HalcySocketClient& client) -> std::shared_ptr<CloudCameraUploader> {
    const QPointer<HalcySocketClient> owner(&client);
    HalcyCameraUploader::Links links;
    links.serialNumber = [owner]() -> std::optional<QString> {
      return owner ? owner->serialNumber() : std::nullopt;
    };
    links.config = client.config();
    links.captureFrame = [owner]() -> QCoro::Task<std::optional<QString>> {
      if (!owner) co_return std::nullopt;
      co_return co_await owner->captureFrame();
    };
    links.requestUploadUrl = [owner](std::optional<QString> jobId, QString type) -> QCoro::Task<std::optional<Json>> {
      if (!owner) co_return std::nullopt;
      co_return co_await owner->requestUploadUrl(std::move(jobId), std::move(type));
    };
    return std::make_shared<HalcyCameraUploader>(std::move(links), timings, *time);
  };
}
