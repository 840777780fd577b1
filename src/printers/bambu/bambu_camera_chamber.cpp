// The chamber-image camera: JPEG frames over TLS on port 6000 after an 80-byte login.
#include <QtEndian>
#include <cmath>

#include "core/logger.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_chamber_stream.h"

namespace {

constexpr quint16 chamberPort = 6000;

}  // namespace

QCoro::Task<> BambuCameraCapture::_closeGracefully(SocketPtr socket, std::shared_ptr<SocketReader> reader) {
  if (!socket) co_return;
  const auto grace = _timings.closeGrace;
  co_await closeSocket(socket, grace);
  if (reader) reader->close();
  socket->abort();
}

QCoro::Task<BambuCameraCapture::Grab> BambuCameraCapture::_captureChamberImage() {
  QPointer<BambuCameraCapture> self(this);
  SocketPtr socket = makeTlsSocket();
  _activeSocket = socket;  // before connecting: the watchdog and a pause can end the attempt
  std::shared_ptr<SocketReader> reader;
  Grab grab;
  try {
    co_await connectSocket(socket, host, chamberPort, _timings.chamberConnect);
    ensureAlive(self);
    reader = std::make_shared<SocketReader>(socket);
    socket->write(bambuChamberLogin(accessCode));
    socket->flush();
    grab.bytes = co_await readBambuChamberFrame(*reader, _timings.chamberSnapshotRead);
  } catch (...) {
    if (self) grab.failure = classifyBambuChamberFailure(std::current_exception());
  }
  if (self && _activeSocket == socket) _activeSocket.reset();
  if (self) co_await _closeGracefully(socket, reader);
  ensureAlive(self);
  co_return grab;
}

QCoro::Task<> BambuCameraCapture::_chamberStreamLoop(int generation) {
  QPointer<BambuCameraCapture> self(this);
  auto delay = _timings.chamberRetryFirst;
  while (true) {
    if (!self || !_liveWanted(generation)) co_return;
    if (co_await _waitWhilePaused()) continue;
    ensureAlive(self);
    std::function<QCoro::Task<int>()> session = [self, generation] {
      ensureAlive(self);
      return self->_runChamberStreamSession(generation);
    };
    const int frames = co_await BambuCameraLine::hold<int>(host, QStringLiteral("live view"), session);
    ensureAlive(self);
    if (!_liveWanted(generation)) co_return;
    if (_pauseGate) continue;  // an upload stopped the session; wait for it, not a back-off
    delay = frames > 0 ? _timings.chamberRetryFirst : std::min(delay * 2, _timings.chamberRetryCap);
    co_await sleepFor(delay);
  }
}

QCoro::Task<int> BambuCameraCapture::_runChamberStreamSession(int generation) {
  QPointer<BambuCameraCapture> self(this);
  if (!_liveWanted(generation) || _pauseGate) co_return 0;
  const auto started = std::chrono::steady_clock::now();
  SocketPtr socket = makeTlsSocket();
  std::shared_ptr<SocketReader> reader;
  int frames = 0;
  qint64 bytes = 0;
  QString endText = QStringLiteral("no viewers left");
  try {
    co_await connectSocket(socket, host, chamberPort, _timings.chamberConnect);
    ensureAlive(self);
    if (_liveWanted(generation) && !_pauseGate) {
      reader = std::make_shared<SocketReader>(socket);
      _streamReader = reader;
      socket->write(bambuChamberLogin(accessCode));
      socket->flush();
      _camLog(QStringLiteral("live view connected to %1:%2").arg(host).arg(chamberPort));
      while (_liveWanted(generation)) {
        const QByteArray frame = co_await readBambuChamberFrame(*reader, _timings.chamberLiveRead);
        ensureAlive(self);
        _lastJpeg = frame;
        _lastFailure.reset();
        bytes += frame.size();
        ++frames;
        if (_controller && !_controller->isClosed()) _controller->add(frame);
      }
    }
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    if (!self) throw OwnerGone();
    if (_liveWanted(generation)) {
      const CamFailure failure = classifyBambuChamberFailure(std::current_exception());
      endText = failure.reason + QStringLiteral(": ") + failure.detail;
    }
  }
  if (_streamReader == reader) _streamReader.reset();
  co_await _closeGracefully(socket, reader);
  ensureAlive(self);

  const qint64 ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const double seconds = static_cast<double>(ms) / 1000.0;
  const QString fps = seconds > 0 ? QString::number(frames / seconds, 'f', 1) : QStringLiteral("0");
  const qint64 rate = seconds > 0 ? std::llround(static_cast<double>(bytes) / 1024.0 / seconds) : 0;
  _camLog(QStringLiteral("live view connection closed after %1: %2 frames (%3 fps, %4KB/s) — %5")
              .arg(OutcomeLog::formatDuration(std::chrono::milliseconds(ms)))
              .arg(frames)
              .arg(fps)
              .arg(rate)
              .arg(endText));
  co_return frames;
}
