#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/frame_broadcast.h"
#include "core/models.h"
#include "core/outcome_log.h"
#include "printers/bambu/bambu_camera_io.h"
#include "printers/bambu/bambu_camera_model.h"
#include "printers/jpeg_frame_stream.h"

class BambuRtspTlsProxy;

// Every duration of the Bambu camera; the defaults are the product's values.
struct BambuCameraTimings {
  using ms = std::chrono::milliseconds;
  ms recentFrame{3000};         // a good frame younger than this is served again
  ms backoffBase{5000};         // back-off after the first failed grab, doubling
  ms backoffCap{60000};         // longest back-off
  ms ffmpegReprobe{20000};      // a probe that found no working ffmpeg is repeated after this
  ms lineMaxWait{10000};        // a snapshot's longest wait for the camera line
  ms watchdog{22000};           // a snapshot grab still running after this is aborted
  ms portProbe{3000};           // connect limit of the RTSP port check
  ms chamberConnect{8000};      // TLS connect limit, port 6000
  ms chamberSnapshotRead{12000};  // longest wait for data of a snapshot frame
  ms chamberLiveRead{15000};    // longest wait for data of a live frame
  ms closeGrace{2000};          // wait for the printer to let go of a closed socket
  ms ffmpegGrab{10000};         // one ffmpeg snapshot run
  ms proxyConnect{10000};       // the RTSP proxy's TLS connect limit
  ms streamStop{5000};          // the live view stops this long after the last listener left
  ms rtspRetryFirst{3000};      // RTSP live retry after a failed session, doubling
  ms rtspRetryCap{60000};
  ms rtspAfterFrames{1000};     // pause before the next RTSP session after a good one
  ms chamberRetryFirst{2000};   // chamber live: pause after a good session; doubling after failures
  ms chamberRetryCap{30000};
  ms rtspOkLogInterval{60000};  // the "RTSP OK" line at most this often
};

// Where the camera finds ffmpeg and writes its frame files. Tests replace the parts.
struct BambuCameraEnvironment {
  // Folder of the running executable; empty means QCoreApplication::applicationDirPath().
  QString executableDir;
  // Login shells asked for "command -v ffmpeg", in order.
  QStringList shells{QStringLiteral("/bin/zsh"), QStringLiteral("/bin/bash")};
  // A file exists at the path (default: QFileInfo::exists).
  std::function<bool(const QString&)> fileExists;
  // The path with its symbolic links resolved, empty when that fails (default: canonical path).
  std::function<QString(const QString&)> resolveLinks;
  // Folder for frame files; empty means the bridge's private temporary folder.
  QString tempFolder;
  // Wall clock for back-off and frame age.
  const Clock* clock = &Clock::system();
};

// The camera of one Bambu Lab printer: chooses the transport from the model (RTSP
// through ffmpeg on port 322, or the chamber-image TLS stream on port 6000), checks
// that the camera can work, takes snapshots with caching, back-off and a per-printer
// queue, runs the live view while somebody listens, and reports its condition.
class BambuCameraCapture : public QObject {
  Q_OBJECT
 public:
  using LabelFn = std::function<QString()>;

  // No I/O happens here.
  BambuCameraCapture(QString host, QString accessCode, QString printerId, std::optional<QString> model,
                     LabelFn logLabel, std::function<void()> onHealthChanged, BambuCameraTimings timings = {},
                     BambuCameraEnvironment environment = {}, QObject* parent = nullptr);
  ~BambuCameraCapture() override;

  const QString host;
  const QString accessCode;
  const QString printerId;
  const LabelFn logLabel;
  const std::function<void()> onHealthChanged;
  const std::optional<QString>& model() const { return _model; }

  // Takes the printer's model and (re)decides the camera state.
  QCoro::Task<bool> updateModel(std::optional<QString> model);
  // Whether the camera may be used after the probe.
  QCoro::Task<bool> probe(bool force);
  // Path of a new JPEG file (owned by the caller, who deletes it), or none.
  QCoro::Task<std::optional<QString>> captureFrame();
  CameraHealth health() const;
  bool usesChamberImage() const { return !_rtsp; }

  // A new listener of the live view. The first listener starts it; it stops a while
  // after the last one has left.
  std::shared_ptr<FrameListener> streamFrames();
  // The same live view in the shape the LAN camera server takes: one listener that
  // stays for as long as the returned stream is held.
  std::shared_ptr<JpegFrameStream> liveCameraStream();

  // Runs `action` with all camera traffic stopped (nested calls keep it stopped until
  // the outermost ends) and returns its result.
  template <typename T>
  QCoro::Task<T> pausedWhile(std::function<QCoro::Task<T>()> action);

  QCoro::Task<> dispose();

  // Texts with the access code replaced by "<access-code>".
  QString _redact(const QString& text) const;
  // The printers serve RTSP over TLS on this port.
  static constexpr int rtspPort = 322;
  QString _directRtspUrl(int port) const;
  // The address ffmpeg uses through the loopback TLS proxy.
  QString _proxyRtspUrl(int localPort) const;
  int _cameraPort() const { return BambuCameraModel::cameraPort(_model); }
  void _setModel(std::optional<QString> model);

  // Introspection for the owner's diagnostics and for tests.
  int failureCount() const { return _failureCount; }
  std::optional<Clock::TimePoint> backoffUntil() const { return _backoffUntil; }
  std::optional<QString> lastFailure() const { return _lastFailure; }
  bool isStreaming() const { return _streaming; }
  bool isPaused() const { return _pauseGate != nullptr; }
  bool hasStreamProcess() const { return _streamProcess != nullptr; }
  qint64 streamProcessId() const { return _streamProcess ? _streamProcess->processId() : 0; }
  const BambuCameraTimings& timings() const { return _timings; }

 private:
  // What one transport grab gave: the JPEG bytes, or a failure record.
  struct Grab {
    std::optional<QByteArray> bytes;
    std::optional<CamFailure> failure;
  };

  void _setDisabled(const QString& reason);
  void _notifyHealth();
  QCoro::Task<> _probeRtspPort(int port);
  void _camLog(const QString& text) const;
  void _camDebug(const QString& text) const;
  QCoro::Task<Grab> _grabOnce();
  QCoro::Task<Grab> _watchdog(QCoro::Task<Grab> grab);
  void _recordFailure(const CamFailure& failure);
  std::optional<QString> _fileFromLastJpeg();
  std::optional<QString> _writeFrameFile(const QByteArray& bytes, const QString& stem);
  void _abortActiveGrab();
  OutcomeLog& _grabLog();
  Clock::TimePoint _now() const { return _env.clock->now(); }
  QString _tempFolder() const;
  QString _modelText(const QString& none) const { return _model ? *_model : none; }

  // Chamber-image stream.
  QCoro::Task<Grab> _captureChamberImage();
  // ffmpeg (looked up once, until a grab finds it gone) and its RTSP socket time-out
  // option (asked once).
  QCoro::Task<std::optional<QString>> _resolveFfmpeg();
  QCoro::Task<QString> _rtspSocketTimeoutFlag(QString ffmpeg);
  QCoro::Task<> _closeGracefully(SocketPtr socket, std::shared_ptr<SocketReader> reader);
  QCoro::Task<> _chamberStreamLoop(int generation);
  QCoro::Task<int> _runChamberStreamSession(int generation);

  // RTSP through ffmpeg.
  QCoro::Task<Grab> _captureRtspFrame();
  QCoro::Task<Grab> _runFfmpegGrab(QString ffmpeg, QString address, QString flag, QString mode);

  // Live view.
  bool _liveWanted(int generation) const;
  void _onFirstListener();
  void _onLastListenerGone();
  void _stopStream();
  void _killStreamProc();
  QCoro::Task<> _streamLoop(int generation);
  QCoro::Task<int> _runStreamSession();
  QCoro::Task<int> _runFfmpegStream(QString program, QString flag, bool useProxy);
  QCoro::Task<bool> _waitWhilePaused();
  void _pauseBegin();
  void _pauseEnd();

  BambuCameraTimings _timings;
  BambuCameraEnvironment _env;

  std::optional<QString> _model;
  // The transport of `_model`, decided when the model is set: health is asked on every
  // report.
  bool _rtsp = false;
  bool _enabled = true;
  bool _probed = false;
  bool _grabInFlight = false;
  std::optional<QString> _ffmpegPath;
  std::optional<QString> _rtspTimeoutFlag;
  std::optional<QByteArray> _lastJpeg;
  std::optional<QString> _disabledReason;
  std::optional<Clock::TimePoint> _lastProbeAt;
  bool _ffmpegProblem = false;
  std::optional<bool> _rtspReachable;
  std::optional<QString> _lastFailure;
  QPointer<FrameBroadcast> _controller;
  ProcessPtr _streamProcess;
  bool _streaming = false;
  bool _useProxy = false;
  SocketPtr _activeSocket;
  ProcessPtr _activeProcess;
  bool _disposed = false;
  std::shared_ptr<CameraGate> _pauseGate;
  int _pauseDepth = 0;
  int _failureCount = 0;
  std::optional<Clock::TimePoint> _backoffUntil;
  std::optional<Clock::TimePoint> _lastGrabAt;
  int _streamGeneration = 0;
  QTimer* _stopTimer = nullptr;
  std::shared_ptr<SocketReader> _streamReader;
  std::unique_ptr<OutcomeLog> _grabLogPtr;
  std::optional<Clock::TimePoint> _lastRtspOkLogAt;
  // Set while the live view's loopback proxy cannot be started; cleared by a live frame.
  std::optional<QString> _proxyFailure;
};

template <typename T>
QCoro::Task<T> BambuCameraCapture::pausedWhile(std::function<QCoro::Task<T>()> action) {
  QPointer<BambuCameraCapture> self(this);
  _pauseBegin();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      if (self) self->_pauseEnd();
      co_return;
    } else {
      T result = co_await action();
      if (self) self->_pauseEnd();
      co_return result;
    }
  } catch (...) {
    if (self) self->_pauseEnd();
    throw;
  }
}
