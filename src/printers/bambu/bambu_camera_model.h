#pragma once

#include <QString>
#include <optional>

// Which camera transport a Bambu model uses. Models with RTSP serve their camera as
// RTSP over TLS on port 322; all others send JPEG frames over TLS on port 6000.
class BambuCameraModel {
 public:
  BambuCameraModel() = delete;

  static bool supportsRtsp(const std::optional<QString>& model);
  static int cameraPort(const std::optional<QString>& model);
  // A none or empty model counts as a chamber-image model.
  static bool isChamberImageModel(const std::optional<QString>& model);
};
