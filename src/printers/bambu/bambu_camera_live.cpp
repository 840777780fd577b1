// The live view: frames while somebody listens, and the pause during print uploads.
#include "core/logger.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"

std::shared_ptr<FrameListener> BambuCameraCapture::streamFrames() {
  if (!_controller) {
    _controller = new FrameBroadcast([this] { _onFirstListener(); }, [this] { _onLastListenerGone(); }, this);
  }
  return _controller->listen();
}

std::shared_ptr<JpegFrameStream> BambuCameraCapture::liveCameraStream() {
  std::shared_ptr<FrameListener> listener = streamFrames();
  // The deleter holds the listener: dropping the stream is leaving the live view.
  std::shared_ptr<JpegFrameStream> stream(new JpegFrameStream, [listener](JpegFrameStream* s) { s->deleteLater(); });
  if (listener->isEnded()) {
    stream->finish();
    return stream;
  }
  JpegFrameStream* raw = stream.get();
  QObject::connect(listener.get(), &FrameListener::frame, raw, &JpegFrameStream::push);
  QObject::connect(listener.get(), &FrameListener::finished, raw, &JpegFrameStream::finish);
  return stream;
}

bool BambuCameraCapture::_liveWanted(int generation) const {
  return _streaming && _streamGeneration == generation && !_disposed;
}

void BambuCameraCapture::_onFirstListener() {
  if (_stopTimer) _stopTimer->stop();
  if (_streaming || _disposed) return;
  _streaming = true;
  const int generation = ++_streamGeneration;
  if (usesChamberImage()) {
    runDetached(_chamberStreamLoop(generation));
  } else {
    runDetached(_streamLoop(generation));
  }
}

void BambuCameraCapture::_onLastListenerGone() {
  if (!_stopTimer) {
    _stopTimer = new QTimer(this);
    _stopTimer->setSingleShot(true);
    connect(_stopTimer, &QTimer::timeout, this, [this] {
      if (!_controller || !_controller->hasListener()) _stopStream();
    });
  }
  _stopTimer->start(_timings.streamStop);
}

void BambuCameraCapture::_stopStream() {
  _streaming = false;
  ++_streamGeneration;
  _killStreamProc();
  if (_streamReader) _streamReader->close();
}

void BambuCameraCapture::_killStreamProc() {
  ProcessPtr process = std::move(_streamProcess);
  _streamProcess.reset();
  if (process && process->state() != QProcess::NotRunning) process->kill();
}

QCoro::Task<bool> BambuCameraCapture::_waitWhilePaused() {
  if (!_pauseGate) co_return false;
  std::shared_ptr<CameraGate> gate = _pauseGate;
  co_await gate->wait();
  co_return true;
}

void BambuCameraCapture::_pauseBegin() {
  const int depth = _pauseDepth++;
  if (depth != 0) return;
  _pauseGate = CameraGate::create();
  _killStreamProc();
  if (_streamReader) _streamReader->close();
  _abortActiveGrab();
  _camDebug(QStringLiteral("camera paused for print upload"));
}

void BambuCameraCapture::_pauseEnd() {
  if (_pauseDepth > 0) --_pauseDepth;
  if (_pauseDepth != 0) return;
  std::shared_ptr<CameraGate> gate = std::move(_pauseGate);
  _pauseGate.reset();
  if (gate) gate->open();
  _camDebug(QStringLiteral("camera resumed after print upload"));
}

QCoro::Task<> BambuCameraCapture::_streamLoop(int generation) {
  QPointer<BambuCameraCapture> self(this);
  auto delay = _timings.rtspRetryFirst;
  while (true) {
    if (!self || !_liveWanted(generation) || !_controller || _controller->isClosed()) co_return;
    if (co_await _waitWhilePaused()) continue;
    ensureAlive(self);
    std::function<QCoro::Task<int>()> session = [self] {
      ensureAlive(self);
      return self->_runStreamSession();
    };
    const int frames = co_await BambuCameraLine::hold<int>(host, QStringLiteral("live view"), session);
    ensureAlive(self);
    if (!_liveWanted(generation)) co_return;
    if (_pauseGate) continue;
    if (frames > 0) {
      delay = _timings.rtspRetryFirst;
      co_await sleepFor(_timings.rtspAfterFrames);
      continue;
    }
    // Failed sessions alternate between ffmpeg's own TLS and the loopback proxy.
    _useProxy = !_useProxy;
    const auto wait = delay;
    delay = std::min(delay * 2, _timings.rtspRetryCap);
    co_await sleepFor(wait);
  }
}

QCoro::Task<int> BambuCameraCapture::_runStreamSession() {
  QPointer<BambuCameraCapture> self(this);
  std::optional<QString> ffmpeg = co_await _resolveFfmpeg();
  ensureAlive(self);
  if (!ffmpeg) co_return 0;
  QString flag = co_await _rtspSocketTimeoutFlag(*ffmpeg);
  ensureAlive(self);
  // An upload that began while this session queued for the line: no connection now.
  if (_pauseGate || !_streaming) co_return 0;
  co_return co_await _runFfmpegStream(*ffmpeg, flag, _useProxy);
}

QCoro::Task<int> BambuCameraCapture::_runFfmpegStream(QString program, QString flag, bool useProxy) {
  QPointer<BambuCameraCapture> self(this);
  QString mode = QStringLiteral("direct");
  std::unique_ptr<BambuRtspTlsProxy> proxy;
  QString address = _directRtspUrl(rtspPort);
  if (useProxy) {
    mode = QStringLiteral("proxy");
    proxy = std::make_unique<BambuRtspTlsProxy>(host, rtspPort, _timings.proxyConnect);
    std::optional<int> localPort;
    QString proxyError;
    try {
      localPort = co_await proxy->start();
    } catch (...) {
      proxyError = describeException(std::current_exception());
    }
    ensureAlive(self);
    if (!localPort) {
      // Not fatal to the live view: shown as camera health, and the loop retries
      // (the next attempt goes direct).
      _proxyFailure = QStringLiteral("RTSP proxy failed: ") + _redact(proxyError);
      _camLog(QStringLiteral("live stream (proxy) cannot start the loopback proxy: ") + proxyError);
      _notifyHealth();
      co_return 0;
    }
    if (_proxyFailure) {
      _proxyFailure.reset();
      _notifyHealth();
    }
    address = _proxyRtspUrl(*localPort);
  }

  int frames = 0;
  _camDebug(QStringLiteral("live stream (%1) start model=%2 %3:%4")
                .arg(mode, _modelText(QStringLiteral("?")), host)
                .arg(rtspPort));
  ProcessPtr process = makeProcess();
  process->setProgram(program);
  process->setArguments({QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                         QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-rtsp_flags"),
                         QStringLiteral("prefer_tcp"), u'-' + flag, QStringLiteral("8000000"),
                         QStringLiteral("-fflags"), QStringLiteral("nobuffer"), QStringLiteral("-flags"),
                         QStringLiteral("low_delay"), QStringLiteral("-i"), address, QStringLiteral("-an"),
                         QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-q:v"), QStringLiteral("6"),
                         QStringLiteral("-f"), QStringLiteral("mjpeg"), QStringLiteral("pipe:1")});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  MjpegStreamParser parser;
  auto subscription = std::make_unique<QObject>();
  auto onOutput = [this, self, &parser, &frames, p = process.get()] {
    if (!self) return;
    const QByteArray chunk = p->readAllStandardOutput();
    for (const QByteArray& frame : parser.addChunk(chunk)) {
      ++frames;
      _lastJpeg = frame;
      _lastFailure.reset();
      if (_rtspReachable != true) {
        _rtspReachable = true;
        _notifyHealth();
      }
      if (_controller && !_controller->isClosed()) _controller->add(frame);
    }
  };
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, subscription.get(), onOutput);

  try {
    _streamProcess = process;
    co_await startProcess(process);
    co_await waitForExit(process);
    ensureAlive(self);
    onOutput();
    const bool crashed = process->exitStatus() == QProcess::CrashExit;
    _camDebug(QStringLiteral("live stream (%1) ended code=%2 frames=%3")
                  .arg(mode)
                  .arg(crashed ? -process->exitCode() : process->exitCode())
                  .arg(frames));
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    const QString error = describeException(std::current_exception());
    if (!self) throw OwnerGone();
    _camLog(_redact(QStringLiteral("live stream (%1) error %2:%3: ").arg(mode, host).arg(rtspPort) + error));
  }
  subscription.reset();
  if (_streamProcess == process) _streamProcess.reset();
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    co_await waitForExit(process, std::chrono::seconds(2));
  }
  if (proxy) co_await proxy->stop();
  ensureAlive(self);
  co_return frames;
}
