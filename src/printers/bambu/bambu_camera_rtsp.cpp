// RTSP cameras: ffmpeg reads the printer's rtsps stream, directly or through the
// loopback TLS proxy.
#include <QCoreApplication>
#include <QFile>
#include <atomic>

#include "core/logger.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_ffmpeg_lookup.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"

namespace {

// ffmpeg's complaint is only a few lines; more is not kept.
constexpr qint64 stderrCap = 64 * 1024;

qint64 msSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

QCoro::Task<std::optional<QString>> BambuCameraCapture::_resolveFfmpeg() {
  QPointer<BambuCameraCapture> self(this);
  // GCC 12 moves from a member named in co_return: hand out copies.
  if (_ffmpegPath) co_return std::optional<QString>(*_ffmpegPath);
  FfmpegSearch search;
  search.executableDir = _env.executableDir.isEmpty() ? QCoreApplication::applicationDirPath() : _env.executableDir;
  search.shells = _env.shells;
  search.fileExists = _env.fileExists;
  search.resolveLinks = _env.resolveLinks;
  search.shellLimit = _timings.ffmpegGrab;
  const FfmpegLookup lookup = co_await findFfmpeg(std::move(search));
  ensureAlive(self);
  if (lookup.path) {
    _ffmpegPath = lookup.path;
    co_return lookup.path;
  }
  _camLog(QStringLiteral("ffmpeg lookup failed (tried %1). Release installers ship a private ffmpeg next to the app; "
                         "for local debug builds install ffmpeg from your package manager.")
              .arg(lookup.tried.join(QStringLiteral(", "))));
  co_return std::nullopt;
}

QCoro::Task<QString> BambuCameraCapture::_rtspSocketTimeoutFlag(QString ffmpeg) {
  QPointer<BambuCameraCapture> self(this);
  if (_rtspTimeoutFlag) co_return QString(*_rtspTimeoutFlag);
  // Callers that ask meanwhile take the usual name rather than run ffmpeg again.
  _rtspTimeoutFlag = QStringLiteral("timeout");
  const QString flag = co_await rtspSocketTimeoutFlag(std::move(ffmpeg), _timings.ffmpegGrab);
  ensureAlive(self);
  _rtspTimeoutFlag = flag;
  co_return QString(flag);
}

QCoro::Task<BambuCameraCapture::Grab> BambuCameraCapture::_captureRtspFrame() {
  QPointer<BambuCameraCapture> self(this);
  const auto ffmpeg = co_await _resolveFfmpeg();
  ensureAlive(self);
  if (!ffmpeg) co_return Grab{std::nullopt, CamFailure{QStringLiteral("ffmpeg missing"), QStringLiteral("ffmpeg not found")}};
  const QString flag = co_await _rtspSocketTimeoutFlag(*ffmpeg);
  ensureAlive(self);

  Grab grab = co_await _runFfmpegGrab(*ffmpeg, _directRtspUrl(rtspPort), flag, QStringLiteral("direct"));
  ensureAlive(self);
  if (grab.bytes) co_return grab;

  auto proxy = std::make_unique<BambuRtspTlsProxy>(host, rtspPort, _timings.proxyConnect);
  try {
    const int localPort = co_await proxy->start();
    ensureAlive(self);
    _camDebug(QStringLiteral("RTSP direct grab failed — retrying via TLS proxy 127.0.0.1:%1").arg(localPort));
    grab = co_await _runFfmpegGrab(*ffmpeg, _proxyRtspUrl(localPort), flag, QStringLiteral("proxy"));
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    if (!self) throw OwnerGone();
    grab = Grab{std::nullopt,
                CamFailure{QStringLiteral("RTSP failed"),
                           _redact(QStringLiteral("proxy fallback: ") + describeException(std::current_exception()))}};
  }
  co_await proxy->stop();
  ensureAlive(self);
  co_return grab;
}

QCoro::Task<BambuCameraCapture::Grab> BambuCameraCapture::_runFfmpegGrab(QString ffmpeg, QString address, QString flag,
                                                                          QString mode) {
  QPointer<BambuCameraCapture> self(this);
  static std::atomic<quint64> serial{0};
  const auto started = std::chrono::steady_clock::now();
  const int port = _cameraPort();
  // A per-run name: a grab abandoned by the watchdog may still be cleaning up its own
  // file when the next grab of the printer starts.
  const QString out = QStringLiteral("%1/halcy_cam_rtsp_%2_%3_%4.jpg")
                          .arg(_tempFolder(), printerId, mode)
                          .arg(serial.fetch_add(1) + 1);
  _camDebug(QStringLiteral("RTSP grab (%1) model=%2 %3:%4 ffmpeg=%5")
                .arg(mode, _modelText(QStringLiteral("?")), host)
                .arg(port)
                .arg(ffmpeg));

  ProcessPtr process = makeProcess();
  process->setProgram(ffmpeg);
  process->setArguments({QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("warning"),
                         QStringLiteral("-y"), QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"),
                         QStringLiteral("-rtsp_flags"), QStringLiteral("prefer_tcp"), u'-' + flag,
                         QStringLiteral("8000000"), QStringLiteral("-analyzeduration"), QStringLiteral("500000"),
                         QStringLiteral("-probesize"), QStringLiteral("32768"), QStringLiteral("-fflags"),
                         QStringLiteral("nobuffer"), QStringLiteral("-flags"), QStringLiteral("low_delay"),
                         QStringLiteral("-i"), address, QStringLiteral("-an"), QStringLiteral("-frames:v"),
                         QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("5"), out});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  QByteArray errors;
  QObject context;
  QObject::connect(process.get(), &QProcess::readyReadStandardError, &context, [&errors, p = process.get()] {
    const QByteArray chunk = p->readAllStandardError();
    if (errors.size() < stderrCap) errors.append(chunk.left(stderrCap - errors.size()));
  });

  Grab grab;
  std::optional<QString> otherError;
  bool timedOut = false;
  qint64 timedOutAfter = 0;
  // Read before the first wait: the camera may be freed while ffmpeg starts.
  const std::chrono::milliseconds grabLimit = _timings.ffmpegGrab;
  try {
    _activeProcess = process;
    co_await startProcess(process);
    const bool exited = co_await waitForExit(process, grabLimit);
    if (!exited) {
      timedOut = true;
      timedOutAfter = msSince(started);
      process->kill();
      co_await waitForExit(process, std::chrono::seconds(2));
    } else {
      errors.append(process->readAllStandardError().left(std::max<qint64>(0, stderrCap - errors.size())));
    }
  } catch (...) {
    otherError = describeException(std::current_exception());
  }
  if (!self) {
    QFile::remove(out);
    throw OwnerGone();
  }
  const qint64 ms = msSince(started);
  if (timedOut) {
    grab.failure = CamFailure{QStringLiteral("no answer"),
                              QStringLiteral("RTSP (%1) timed out after %2ms on port %3 (enable Settings → LAN Mode "
                                             "Liveview on X2D/X1/H2)")
                                  .arg(mode)
                                  .arg(timedOutAfter)
                                  .arg(port)};
  } else if (otherError) {
    if (process->state() != QProcess::NotRunning) process->kill();
    grab.failure = CamFailure{QStringLiteral("RTSP failed"), _redact(u'(' + mode + QStringLiteral(") ") + *otherError)};
  } else {
    const bool crashed = process->exitStatus() == QProcess::CrashExit;
    const int code = crashed ? -process->exitCode() : process->exitCode();
    if (code != 0 || crashed || !QFile::exists(out)) {
      const QString e = _redact(QString::fromUtf8(errors).trimmed());
      QString tail;
      if (!e.isEmpty()) {
        QStringList lines;
        for (const QString& line : e.split(u'\n')) {
          if (!line.trimmed().isEmpty()) lines << line.trimmed();
          if (lines.size() == 3) break;
        }
        tail = QStringLiteral(": ") + lines.join(QStringLiteral(" | "));
      }
      grab.failure =
          CamFailure{QStringLiteral("RTSP failed"),
                     QStringLiteral("ffmpeg (%1) exit %2 in %3ms%4 — enable LAN Mode Liveview on the printer if this "
                                    "persists")
                         .arg(mode)
                         .arg(code)
                         .arg(ms)
                         .arg(tail)};
    } else {
      QFile file(out);
      if (!file.open(QIODevice::ReadOnly)) {
        grab.failure = CamFailure{QStringLiteral("RTSP failed"),
                                  _redact(u'(' + mode + QStringLiteral(") cannot read ") + out + QStringLiteral(": ") +
                                          file.errorString())};
      } else {
        const QByteArray bytes = file.readAll();
        if (bytes.size() < 100) {
          grab.failure = CamFailure{QStringLiteral("no image"), QStringLiteral("RTSP (%1) JPEG too small (%2B) in %3ms")
                                                                    .arg(mode)
                                                                    .arg(bytes.size())
                                                                    .arg(ms)};
        } else {
          const Clock::TimePoint now = _now();
          if (!_lastRtspOkLogAt || now - *_lastRtspOkLogAt > _timings.rtspOkLogInterval) {
            _lastRtspOkLogAt = now;
            _camDebug(QStringLiteral("RTSP OK (%1) jpeg=%2B in %3ms model=%4")
                          .arg(mode)
                          .arg(bytes.size())
                          .arg(ms)
                          .arg(_modelText(QStringLiteral("?"))));
          }
          grab.bytes = bytes;
        }
      }
    }
  }
  if (_activeProcess == process) _activeProcess.reset();
  QFile::remove(out);
  co_return grab;
}
