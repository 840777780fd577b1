// The chamber-image camera: JPEG frames over TLS on port 6000 after an 80-byte login.
#include <QtEndian>
#include <cmath>

#include "core/logger.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_line.h"

namespace {

constexpr quint16 chamberPort = 6000;
constexpr quint32 maxFrameSize = 10000000;

}  // namespace

QByteArray BambuCameraCapture::_chamberAuthPayload(const QString& accessCode) {
  QByteArray packet(80, '\0');
  qToLittleEndian<quint32>(0x40, packet.data());
  qToLittleEndian<quint32>(0x3000, packet.data() + 4);
  packet.replace(16, 4, QByteArray("bblp"));
  const qsizetype n = std::min<qsizetype>(accessCode.size(), 32);
  for (qsizetype i = 0; i < n; ++i) packet[48 + i] = static_cast<char>(accessCode.at(i).unicode() & 0xFF);
  return packet;
}

QCoro::Task<QByteArray> BambuCameraCapture::_readChamberFrame(SocketReader& reader, std::chrono::milliseconds limit) {
  const QByteArray header = co_await reader.read(16, limit);
  const quint32 size = qFromLittleEndian<quint32>(header.constData());
  // Checked before any of the payload is awaited: a garbage header must not make us
  // buffer up to 4 GiB.
  if (size == 0 || size > maxFrameSize) {
    throw ChamberProtocolError(QStringLiteral("frame header gave size %1").arg(size));
  }
  QByteArray payload = co_await reader.read(size, limit);
  if (payload.size() >= 2 && static_cast<quint8>(payload[0]) == 0xFF && static_cast<quint8>(payload[1]) == 0xD8) {
    co_return payload;
  }
  throw ChamberProtocolError(QStringLiteral("frame is not a JPEG"));
}

CamFailure BambuCameraCapture::_classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CameraTlsError& e) {
    return {QStringLiteral("TLS handshake failed"), e.message()};
  } catch (const CameraSocketError& e) {
    const QString text = e.message().toLower();
    if (text.contains(QStringLiteral("refused"))) {
      return {QStringLiteral("refused"),
              QStringLiteral("printer refused the camera connection — its single camera slot is taken (another app "
                             "such as Bambu Handy/Studio, or a connection the printer has not released yet)")};
    }
    if (text.contains(QStringLiteral("timed out"))) {
      return {QStringLiteral("no answer"),
              QStringLiteral("no response on the camera port (printer off, asleep, or unreachable from this computer)")};
    }
    return {QStringLiteral("network error"), e.message()};
  } catch (const TimeoutError&) {
    return {QStringLiteral("no image"),
            QStringLiteral("connected but no frame arrived — wrong LAN access code, camera turned off, or the printer "
                           "is not streaming")};
  } catch (const StateError& e) {
    if (e.message().contains(QStringLiteral("closed"))) {
      return {QStringLiteral("closed by printer"),
              QStringLiteral("printer closed the connection before sending a frame (often a rejected access code)")};
    }
    return {QStringLiteral("error"), e.message()};
  } catch (const ChamberProtocolError& e) {
    return {QStringLiteral("bad frame"), e.message()};
  } catch (...) {
    return {QStringLiteral("error"), describeException(error)};
  }
}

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
    socket->write(_chamberAuthPayload(accessCode));
    socket->flush();
    grab.bytes = co_await _readChamberFrame(*reader, _timings.chamberSnapshotRead);
  } catch (...) {
    if (self) grab.failure = _classify(std::current_exception());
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
      socket->write(_chamberAuthPayload(accessCode));
      socket->flush();
      _camLog(QStringLiteral("live view connected to %1:%2").arg(host).arg(chamberPort));
      while (_liveWanted(generation)) {
        const QByteArray frame = co_await _readChamberFrame(*reader, _timings.chamberLiveRead);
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
      const CamFailure failure = _classify(std::current_exception());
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
