#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"

class HalcySocketClient;

// The snapshot and timelapse uploader as its cloud client drives it. The client makes
// a new one at every connect and reports the printer's printing mode to it.
class CloudCameraUploader {
 public:
  virtual ~CloudCameraUploader() = default;

  // (Re)starts the snapshot timer when enabled.
  virtual void start(bool enabled, std::optional<QString> jobId, bool printing) = 0;
  virtual void stop() = 0;
  // Enters (true) or leaves (false) the printing slot of a job.
  virtual void setPrinting(bool printing, std::optional<QString> jobId) = 0;
  // Fails when the post fails.
  virtual QCoro::Task<> uploadTimelapse(QString file, std::optional<QString> jobId) = 0;

  virtual std::optional<Clock::TimePoint> lastUploadAt() const = 0;
  virtual std::optional<QString> lastFailure() const = 0;
  virtual std::optional<Clock::TimePoint> lastFailureAt() const = 0;
};

// Makes the uploader of one connect. It reaches the client through
// `HalcySocketClient::serialNumber`, `config`, `captureFrame` and `requestUploadUrl`,
// holding it by QPointer: a timelapse upload in flight may outlive the client.
using CloudCameraUploaderFactory = std::function<std::shared_ptr<CloudCameraUploader>(HalcySocketClient&)>;
