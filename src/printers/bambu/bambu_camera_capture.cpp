#include "printers/bambu/bambu_camera_capture.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "core/logger.h"
#include "core/temp_folder.h"
#include "printers/bambu/bambu_camera_line.h"

namespace {

const QString modelUnknownReason = QStringLiteral("printer model unknown (waiting for MQTT)");

// "22s" for whole seconds, "0.3s" otherwise (tests shrink the timings).
QString secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return QString::number(d.count() / 1000) + u's';
  return QString::number(static_cast<double>(d.count()) / 1000.0, 'g', 3) + u's';
}

}  // namespace

BambuCameraCapture::BambuCameraCapture(QString host, QString accessCode, QString printerId,
                                       std::optional<QString> model, LabelFn logLabel,
                                       std::function<void()> onHealthChanged, BambuCameraTimings timings,
                                       BambuCameraEnvironment environment, QObject* parent)
    : QObject(parent),
      host(std::move(host)),
      accessCode(std::move(accessCode)),
      printerId(std::move(printerId)),
      logLabel(logLabel ? std::move(logLabel) : LabelFn([] { return QStringLiteral("pending"); })),
      onHealthChanged(std::move(onHealthChanged)),
      _timings(timings),
      _env(std::move(environment)) {
  _setModel(std::move(model));
  if (!_env.fileExists) _env.fileExists = [](const QString& p) { return QFileInfo::exists(p); };
  if (!_env.resolveLinks) _env.resolveLinks = [](const QString& p) { return QFileInfo(p).canonicalFilePath(); };
  if (!_env.clock) _env.clock = &Clock::system();
}

BambuCameraCapture::~BambuCameraCapture() {
  // Pending work notices through its guards; only our children and processes end here.
  _disposed = true;
  ++_streamGeneration;
  _streaming = false;
  _killStreamProc();
  if (_streamReader) _streamReader->close();
  _abortActiveGrab();
  if (_controller) _controller->close();
  if (_pauseGate) _pauseGate->open();
}

void BambuCameraCapture::_setModel(std::optional<QString> model) {
  _model = std::move(model);
  _rtsp = BambuCameraModel::supportsRtsp(_model);
}

QString BambuCameraCapture::_redact(const QString& text) const {
  if (accessCode.isEmpty()) return text;
  QString out = text;
  out.replace(accessCode, QStringLiteral("<access-code>"));
  return out;
}

QString BambuCameraCapture::_directRtspUrl(int port) const {
  return QStringLiteral("rtsps://bblp:%1@%2:%3/streaming/live/1").arg(accessCode, host).arg(port);
}

QString BambuCameraCapture::_proxyRtspUrl(int localPort) const {
  return QStringLiteral("rtsp://bblp:%1@127.0.0.1:%2/streaming/live/1").arg(accessCode).arg(localPort);
}

void BambuCameraCapture::_camLog(const QString& text) const {
  appLog().camera(_redact(logLabel() + u' ' + text));
}

void BambuCameraCapture::_camDebug(const QString& text) const {
  appLog().debug(_redact(logLabel() + u' ' + text));
}

void BambuCameraCapture::_setDisabled(const QString& reason) {
  _enabled = false;
  _disabledReason = reason;
  _camLog(QStringLiteral("disabled — ") + reason);
  _notifyHealth();
}

void BambuCameraCapture::_notifyHealth() {
  if (!onHealthChanged) return;
  try {
    onHealthChanged();
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

QString BambuCameraCapture::_tempFolder() const {
  return _env.tempFolder.isEmpty() ? privateTempFolder() : _env.tempFolder;
}

QCoro::Task<bool> BambuCameraCapture::updateModel(std::optional<QString> model) {
  if (model == _model && _probed && _enabled) {
    if (!usesChamberImage() && _rtspReachable != true) co_await _probeRtspPort(_cameraPort());
    co_return true;
  }
  _setModel(std::move(model));
  _probed = false;
  _enabled = true;
  _disabledReason.reset();
  _ffmpegProblem = false;
  _ffmpegPath.reset();
  _rtspReachable.reset();
  _lastFailure.reset();
  _notifyHealth();
  if (_model && !_model->isEmpty()) co_return co_await probe(true);
  _setDisabled(modelUnknownReason);
  co_return false;
}

QCoro::Task<bool> BambuCameraCapture::probe(bool force) {
  QPointer<BambuCameraCapture> self(this);
  if (_probed && !force) co_return _enabled;
  _lastProbeAt = _now();
  if (!_model || _model->isEmpty()) {
    _probed = true;
    _setDisabled(modelUnknownReason);
    co_return false;
  }
  if (usesChamberImage()) {
    _probed = true;
    _ffmpegProblem = false;
    _rtspReachable.reset();
    if (!accessCode.isEmpty()) {
      _enabled = true;
      _disabledReason.reset();
      _camLog(QStringLiteral("ready chamber :%1 model=%2").arg(_cameraPort()).arg(*_model));
      _notifyHealth();
      co_return true;
    }
    _setDisabled(QStringLiteral("missing LAN access code (chamber)"));
    co_return false;
  }

  const std::optional<QString> ffmpeg = co_await _resolveFfmpeg();
  ensureAlive(self);
  if (!ffmpeg) {
    _probed = true;
    _ffmpegProblem = true;
    _camLog(QStringLiteral("direct RTSP (needs ffmpeg to grab): ") + _redact(_directRtspUrl(rtspPort)));
    runDetached(_probeRtspPort(rtspPort));
    _setDisabled(QStringLiteral(
        "ffmpeg not found — reinstall the release app (includes ffmpeg), or for local debug install ffmpeg from "
        "your package manager, then Restart All Bridges. GUI apps may not see Homebrew until restart."));
    co_return false;
  }
  std::optional<ProcessRun> run;
  QString runError;
  try {
    // A hung ffmpeg must not hold the probe (and every snapshot behind it) forever.
    const QStringList arguments{QStringLiteral("-version")};
    run = co_await runProgram(*ffmpeg, arguments, _timings.ffmpegGrab);
  } catch (...) {
    runError = describeException(std::current_exception());
  }
  ensureAlive(self);
  if (!run) {
    _probed = true;
    _ffmpegProblem = true;
    _ffmpegPath.reset();
    _setDisabled(QStringLiteral("cannot run ffmpeg at %1: %2").arg(*ffmpeg, runError));
    co_return false;
  }
  if (run->crashed || run->exitCode != 0) {
    _probed = true;
    _ffmpegProblem = true;
    const int code = run->crashed ? -run->exitCode : run->exitCode;
    _setDisabled(QStringLiteral("ffmpeg failed (exit %1) path=%2").arg(code).arg(*ffmpeg));
    co_return false;
  }
  if (!accessCode.isEmpty()) {
    _probed = true;
    _enabled = true;
    _ffmpegProblem = false;
    _disabledReason.reset();
    _camLog(QStringLiteral("ready RTSP :%1 model=%2 ffmpeg=%3 direct=%4")
                .arg(_cameraPort())
                .arg(*_model, *ffmpeg, _redact(_directRtspUrl(rtspPort))));
    _notifyHealth();
    runDetached(_probeRtspPort(rtspPort));
    co_return true;
  }
  _probed = true;
  _ffmpegProblem = false;
  _setDisabled(QStringLiteral("missing LAN access code (RTSP)"));
  co_return false;
}

QCoro::Task<> BambuCameraCapture::_probeRtspPort(int port) {
  QPointer<BambuCameraCapture> self(this);
  const QString target = QStringLiteral("%1:%2").arg(host).arg(port);
  SocketPtr socket = makeTcpSocket();
  std::optional<QString> error;
  try {
    co_await connectSocket(socket, host, static_cast<quint16>(port), _timings.portProbe);
  } catch (...) {
    error = describeException(std::current_exception());
  }
  socket.reset();
  if (!self) co_return;
  if (!error) {
    _rtspReachable = true;
    _camLog(QStringLiteral("RTSP port %1 reachable (TCP open)").arg(target));
  } else {
    _rtspReachable = false;
    _camLog(QStringLiteral("RTSP port %1 NOT reachable (%2) — turn on Settings → LAN Mode Liveview on the printer")
                .arg(target, *error));
  }
  _notifyHealth();
}

QCoro::Task<std::optional<QString>> BambuCameraCapture::captureFrame() {
  QPointer<BambuCameraCapture> self(this);
  if (_disposed) co_return std::nullopt;
  if (_pauseGate) {
    _grabLog().note(QStringLiteral("paused for print upload"));
    co_return _fileFromLastJpeg();
  }
  if (!_probed ||
      (_ffmpegProblem && (!_lastProbeAt || _now() - *_lastProbeAt > _timings.ffmpegReprobe))) {
    co_await probe(_ffmpegProblem);
    ensureAlive(self);
  }
  if (!_enabled) {
    _camDebug(QStringLiteral("capture skipped — camera disabled (model=%1 probed=%2%3)")
                  .arg(_modelText(QStringLiteral("unknown")), _probed ? QStringLiteral("true") : QStringLiteral("false"),
                       _disabledReason ? QStringLiteral("; reason=") + *_disabledReason : QString()));
    co_return std::nullopt;
  }
  if (!usesChamberImage() && _rtspReachable == false) {
    co_await _probeRtspPort(rtspPort);
    ensureAlive(self);
  }
  if (_streaming) {
    _grabLog().note(QStringLiteral("served from live view"));
    co_return _fileFromLastJpeg();
  }
  if (_grabInFlight) co_return _fileFromLastJpeg();
  const Clock::TimePoint now = _now();
  if (_backoffUntil && now < *_backoffUntil) {
    _grabLog().note(QStringLiteral("skipped while backing off"));
    co_return _fileFromLastJpeg();
  }
  if (_lastGrabAt && now - *_lastGrabAt < _timings.recentFrame && _lastJpeg) {
    _grabLog().note(QStringLiteral("served recent frame"));
    co_return _fileFromLastJpeg();
  }

  _grabInFlight = true;
  const auto started = std::chrono::steady_clock::now();
  _lastGrabAt = now;
  Grab grab;
  try {
    // The camera may be freed while the grab waits for its turn on the line. (A named
    // function: GCC 12 destroys a lambda converted inside a co_await expression twice.)
    std::function<QCoro::Task<Grab>()> action = [self] {
      ensureAlive(self);
      return self->_grabOnce();
    };
    grab = co_await BambuCameraLine::hold<Grab>(host, QStringLiteral("snapshot"), action, _timings.lineMaxWait);
  } catch (const CameraLineBusy& busy) {
    if (!self) throw OwnerGone();
    _grabLog().note(QStringLiteral("skipped while connection busy"));
    _camDebug(QStringLiteral("snapshot skipped — ") + busy.toString());
    _grabInFlight = false;
    co_return _fileFromLastJpeg();
  } catch (...) {
    if (self) _grabInFlight = false;
    throw;
  }
  ensureAlive(self);

  if (grab.bytes && grab.bytes->size() >= 100) {
    _failureCount = 0;
    _backoffUntil.reset();
    _lastJpeg = grab.bytes;
    _lastFailure.reset();
    if (!usesChamberImage() && _rtspReachable != true) _rtspReachable = true;
    _notifyHealth();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    _grabLog().ok(grab.bytes->size(), elapsed);
    try {
      auto file = _writeFrameFile(*grab.bytes, QStringLiteral("halcy_cam_%1_").arg(printerId));
      _grabInFlight = false;
      co_return file;
    } catch (...) {
      _grabInFlight = false;
      throw;
    }
  }
  const qsizetype n = grab.bytes ? grab.bytes->size() : 0;
  const CamFailure failure = grab.failure ? *grab.failure
                                          : CamFailure{QStringLiteral("no image"),
                                                       QStringLiteral("empty frame (%1B)").arg(n)};
  _recordFailure(failure);
  _grabInFlight = false;
  co_return _fileFromLastJpeg();
}

std::optional<QString> BambuCameraCapture::_fileFromLastJpeg() {
  if (!_lastJpeg || _lastJpeg->size() < 100) return std::nullopt;
  return _writeFrameFile(*_lastJpeg, QStringLiteral("halcy_cam_%1_cached_").arg(printerId));
}

std::optional<QString> BambuCameraCapture::_writeFrameFile(const QByteArray& bytes, const QString& stem) {
  // Two frames in the same millisecond get distinct files: the name is only taken
  // when it did not exist yet.
  const QString folder = _tempFolder();
  const QString ms = QString::number(QDateTime::currentMSecsSinceEpoch());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const QString path = folder + u'/' + stem + ms + (attempt == 0 ? QString() : u'_' + QString::number(attempt)) +
                         QStringLiteral(".jpg");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
      if (QFileInfo::exists(path)) continue;
      throw BridgeException(QStringLiteral("cannot write camera frame %1: %2").arg(path, file.errorString()));
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      const QString error = file.errorString();
      file.close();
      QFile::remove(path);
      throw BridgeException(QStringLiteral("cannot write camera frame %1: %2").arg(path, error));
    }
    file.close();
    return path;
  }
  throw BridgeException(QStringLiteral("cannot find a free name for a camera frame in ") + folder);
}

void BambuCameraCapture::_recordFailure(const CamFailure& failure) {
  const int n = _failureCount;
  _failureCount = n + 1;
  const auto delay = std::min(_timings.backoffBase * (1 << std::min(n, 4)), _timings.backoffCap);
  _backoffUntil = _now() + delay;
  _lastFailure = failure.reason + QStringLiteral(": ") + failure.detail;
  _notifyHealth();
  _grabLog().fail(failure.reason, QStringLiteral("%1 [%2, model=%3; next try in %4s]")
                                      .arg(failure.detail, host, _modelText(QStringLiteral("?")))
                                      .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
}

OutcomeLog& BambuCameraCapture::_grabLog() {
  if (!_grabLogPtr) {
    // The log lines may carry failure details: they go out redacted like every line.
    QPointer<BambuCameraCapture> self(this);
    auto redacted = [self](void (AppLogger::*write)(const QString&)) {
      return [self, write](const QString& line) { (appLog().*write)(self ? self->_redact(line) : line); };
    };
    _grabLogPtr = std::make_unique<OutcomeLog>(redacted(&AppLogger::camera), logLabel, QStringLiteral("camera"),
                                               redacted(&AppLogger::warn), redacted(&AppLogger::info), *_env.clock);
  }
  return *_grabLogPtr;
}

CameraHealth BambuCameraCapture::health() const {
  const bool rtsp = !usesChamberImage();
  const QString reason = _disabledReason ? *_disabledReason : QStringLiteral("camera disabled");
  if (!_probed) return {CameraIssueKind::probing, QStringLiteral("Checking camera…"), QString(), QString()};
  if (_rtspReachable == false && rtsp) {
    return {CameraIssueKind::liveviewOff, QStringLiteral("LAN Liveview off"),
            QStringLiteral("The bridge cannot reach camera port 322 on ") + host +
                QStringLiteral(". X2D / X1 / H2 printers only open this port when LAN Mode Liveview is enabled on the "
                               "printer."),
            QStringLiteral("On the printer: Settings → LAN → turn on LAN Mode Liveview, then Restart All Bridges.")};
  }
  const QString captureHint =
      rtsp ? QStringLiteral("Confirm LAN Mode Liveview is on, then check [CAM] logs.")
           : QStringLiteral("Check the LAN access code and that the printer camera is on.");
  // The live view cannot run at all: say so even while an older frame is served.
  if (_enabled && _proxyFailure) {
    return {CameraIssueKind::captureFailed, QStringLiteral("Camera capture failed"), *_proxyFailure, captureHint};
  }
  if (_enabled && (!_lastFailure || _lastJpeg)) {
    return {CameraIssueKind::none, QStringLiteral("Camera OK"), QString(), QString()};
  }
  if (_enabled) {
    return {CameraIssueKind::captureFailed, QStringLiteral("Camera capture failed"), _lastFailure.value_or(QString()),
            captureHint};
  }
  if (_ffmpegProblem || reason.contains(QStringLiteral("ffmpeg"))) {
    return {CameraIssueKind::ffmpegMissing, QStringLiteral("ffmpeg missing"), reason,
            QStringLiteral("Reinstall Ventrix Bridge (release installers include ffmpeg). For local debug builds "
                           "install ffmpeg from your package manager, then Restart All Bridges.")};
  }
  if (reason.contains(QStringLiteral("access code"))) {
    return {CameraIssueKind::missingAccessCode, QStringLiteral("Missing access code"), reason,
            QStringLiteral("Edit the printer and enter the LAN access code from the printer screen (Settings → WLAN "
                           "→ LAN).")};
  }
  if (reason.contains(QStringLiteral("model unknown"))) {
    return {CameraIssueKind::modelUnknown, QStringLiteral("Model unknown"), reason,
            QStringLiteral("Set the printer model in the Printers table, or wait for MQTT to report it.")};
  }
  return {CameraIssueKind::other, QStringLiteral("Camera unavailable"), reason,
          QStringLiteral("Check Tools → Diagnostics for [CAM] lines.")};
}

void BambuCameraCapture::_abortActiveGrab() {
  SocketPtr socket = std::move(_activeSocket);
  _activeSocket.reset();
  ProcessPtr process = std::move(_activeProcess);
  _activeProcess.reset();
  if (socket) socket->abort();
  if (process && process->state() != QProcess::NotRunning) process->kill();
}

QCoro::Task<> BambuCameraCapture::dispose() {
  _disposed = true;
  if (_stopTimer) _stopTimer->stop();
  _stopStream();
  _abortActiveGrab();
  if (_controller) {
    FrameBroadcast* controller = _controller;
    _controller = nullptr;
    controller->close();
    controller->deleteLater();
  }
  co_return;
}

QCoro::Task<BambuCameraCapture::Grab> BambuCameraCapture::_grabOnce() {
  if (usesChamberImage()) co_return co_await _watchdog(_captureChamberImage());
  // The watchdog starts once the grab has a place: waiting for one does not count.
  QPointer<BambuCameraCapture> self(this);
  std::function<QCoro::Task<Grab>()> action = [self] {
    ensureAlive(self);
    return self->_watchdog(self->_captureRtspFrame());
  };
  co_return co_await BambuCameraCaptureSemaphore::run<Grab>(printerId, action);
}

QCoro::Task<BambuCameraCapture::Grab> BambuCameraCapture::_watchdog(QCoro::Task<Grab> grab) {
  QPointer<BambuCameraCapture> self(this);
  const auto limit = _timings.watchdog;
  // The grab runs on by itself; we wait for it or for the limit, whichever is first.
  // A grab reports its failures in the result, so a time-out here is the limit's.
  std::optional<Grab> finished;
  try {
    finished = co_await withTimeout(std::move(grab), limit);
  } catch (const TimeoutError&) {
  }
  ensureAlive(self);
  if (finished) co_return std::move(*finished);
  // The abandoned grab runs on until its killed process or destroyed socket ends it;
  // its result is dropped.
  _abortActiveGrab();
  co_return Grab{std::nullopt, CamFailure{QStringLiteral("watchdog"),
                                          QStringLiteral("grab still running after %1 — aborted").arg(secondsText(limit))}};
}
