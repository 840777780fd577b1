#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"
#include "core/outcome_log.h"
#include "halcy/cloud_camera_uploader.h"

class QIODevice;
class QNetworkAccessManager;
class QTimer;

// Every duration of the snapshot uploader.
struct HalcyCameraUploaderTimings {
  std::chrono::milliseconds printingPeriod{std::chrono::seconds(10)};
  std::chrono::milliseconds idlePeriod{std::chrono::seconds(30)};
  // The first tick waits (serial hash mod whole units of the period) of these units.
  std::chrono::milliseconds staggerUnit{std::chrono::seconds(1)};
  // A post fails when neither progress nor an answer came for this long.
  std::chrono::milliseconds postTimeout{std::chrono::seconds(30)};
  // An upload address is used until this long before it expires.
  std::chrono::seconds urlExpiryMargin{30};
  std::chrono::seconds defaultUrlLifetime{3600};
};

// What the uploader reaches of its cloud client.
struct HalcyCameraUploaderLinks {
  // The client's serial number, when it has one.
  std::function<std::optional<QString>()> serialNumber;
  PrinterConfigPtr config;
  // A temporary JPEG file holding one camera frame, or none. The uploader deletes it.
  std::function<QCoro::Task<std::optional<QString>>()> captureFrame;
  // The cloud's "getUrl" answer for (job id, type), or none.
  std::function<QCoro::Task<std::optional<Json>>(std::optional<QString>, QString)> requestUploadUrl;
};

// A signed upload address the cloud handed out, reused until shortly before it expires.
struct CachedUploadUrl {
  QString serial;
  QString type;  // "printing" or "idle"
  Json response;
  Clock::TimePoint expiresAt;

  bool isValid(const Clock& clock) const { return clock.now() < expiresAt; }
};

// Keeps the cloud's picture of one printer fresh: on a timer, a camera frame shrunk to
// the size limit is posted to an address the cloud signs; after a job, the timelapse.
class HalcyCameraUploader : public QObject, public CloudCameraUploader {
  Q_OBJECT
 public:
  using Timings = HalcyCameraUploaderTimings;
  using Links = HalcyCameraUploaderLinks;

  // `network` is shared with the caller; none: the application's shared one.
  explicit HalcyCameraUploader(Links links, Timings timings = {}, const Clock& clock = Clock::system(),
                               QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
  ~HalcyCameraUploader() override;

  void start(bool enabled, std::optional<QString> jobId, bool printing) override;
  void stop() override;
  void setPrinting(bool printing, std::optional<QString> jobId) override;
  // Fails when the post fails; a missing address is only logged.
  QCoro::Task<> uploadTimelapse(QString file, std::optional<QString> jobId) override;

  std::optional<Clock::TimePoint> lastUploadAt() const override { return _lastUploadAt; }
  std::optional<QString> lastFailure() const override { return _lastFailure; }
  std::optional<Clock::TimePoint> lastFailureAt() const override { return _lastFailureAt; }

  bool isEnabled() const { return _enabled; }
  bool isPrinting() const { return _printing; }
  const std::optional<QString>& jobId() const { return _jobId; }
  const std::optional<CachedUploadUrl>& cachedUrl() const { return _cachedUrl; }
  bool isTimerRunning() const { return _timer != nullptr; }
  std::chrono::milliseconds period() const;
  std::chrono::milliseconds staggerDelay() const;

 private:
  std::optional<QString> _serial() const;
  QString _label() const;
  qint64 _staggerSeconds() const;
  OutcomeLog& _log();
  QCoro::Task<> _tick();
  void _fail(const QString& type, const QString& reason, const QString& detail = {});
  QCoro::Task<std::optional<Json>> _signedUrl(std::optional<QString> jobId, QString serial, QString type);
  // Posts the form fields of `response`, then `body` as the part "file".
  QCoro::Task<> _uploadToS3(Json response, std::unique_ptr<QIODevice> body,
                            QString contentType = QStringLiteral("image/jpeg"));

  Links _links;
  Timings _timings;
  const Clock* _clock;
  QNetworkAccessManager* _network;

  QTimer* _timer = nullptr;
  bool _printing = false;
  std::optional<QString> _jobId;
  bool _enabled = true;
  std::optional<CachedUploadUrl> _cachedUrl;
  bool _busy = false;
  quint64 _generation = 0;
  std::optional<Clock::TimePoint> _lastUploadAt;
  std::optional<QString> _lastFailure;
  std::optional<Clock::TimePoint> _lastFailureAt;
  bool _warned = false;
  std::unique_ptr<OutcomeLog> _outcomes;
};

// The uploader of each cloud connect, reaching its client through the client's serial,
// configuration, frame capture and address requests; a client that is gone gives none.
CloudCameraUploaderFactory halcyCameraUploaderFactory(HalcyCameraUploaderTimings timings = {},
                                                      const Clock& clock = Clock::system());
