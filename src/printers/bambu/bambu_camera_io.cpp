#include "printers/bambu/bambu_camera_io.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <qcoro/qcorosignal.h>

#include "core/async.h"

QCoro::Task<bool> CameraGate::wait(std::optional<std::chrono::milliseconds> limit) {
  if (_open) co_return true;
  if (limit) {
    const auto fired = co_await qCoro(this, &CameraGate::opened, *limit);
    co_return fired.has_value() || _open;
  }
  co_await qCoro(this, &CameraGate::opened);
  co_return true;
}

namespace {

void freeSocket(QAbstractSocket* socket) {
  socket->abort();
  socket->deleteLater();
}

bool isTlsFailure(QAbstractSocket::SocketError code) {
  return code == QAbstractSocket::SslHandshakeFailedError || code == QAbstractSocket::SslInternalError ||
         code == QAbstractSocket::SslInvalidUserDataError;
}

}  // namespace

SocketPtr makeTlsSocket() { return SocketPtr(new QSslSocket, freeSocket); }

SocketPtr makeTcpSocket() { return SocketPtr(new QTcpSocket, freeSocket); }

ProcessPtr makeProcess() {
  return ProcessPtr(new QProcess, [](QProcess* process) {
    if (process->state() != QProcess::NotRunning) process->kill();
    process->deleteLater();
  });
}

QCoro::Task<> connectSocket(SocketPtr socket, QString host, quint16 port, std::chrono::milliseconds limit) {
  auto* tls = qobject_cast<QSslSocket*>(socket.get());
  std::optional<CameraSocketError> failure;
  bool up = false;
  CameraGate gate;
  auto fail = [&](QAbstractSocket::SocketError code, const QString& text) {
    if (!up && !failure) failure.emplace(code, text);
    gate.open();
  };
  if (tls) {
    tls->setPeerVerifyMode(QSslSocket::VerifyNone);  // printers present self-signed certificates
    QObject::connect(tls, &QSslSocket::encrypted, &gate, [&] {
      up = true;
      gate.open();
    });
  } else {
    QObject::connect(socket.get(), &QAbstractSocket::connected, &gate, [&] {
      up = true;
      gate.open();
    });
  }
  QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &gate,
                   [&, raw = socket.get()](QAbstractSocket::SocketError code) { fail(code, raw->errorString()); });
  QObject::connect(socket.get(), &QAbstractSocket::stateChanged, &gate, [&](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) {
      fail(QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection aborted"));
    }
  });
  socket->setProxy(QNetworkProxy::NoProxy);
  if (tls) {
    tls->connectToHostEncrypted(host, port);
  } else {
    socket->connectToHost(host, port);
  }
  const bool settled = co_await gate.wait(limit);
  if (up) co_return;
  if (!settled) {
    socket->abort();
    throw CameraSocketError(QAbstractSocket::SocketTimeoutError, QStringLiteral("Connection timed out"));
  }
  socket->abort();
  if (isTlsFailure(failure->code)) throw CameraTlsError(failure->code, failure->message());
  throw *failure;
}

QCoro::Task<> closeSocket(SocketPtr socket, std::chrono::milliseconds limit) {
  if (!socket || socket->state() == QAbstractSocket::UnconnectedState) co_return;
  CameraGate gate;
  QObject::connect(socket.get(), &QAbstractSocket::stateChanged, &gate, [&](QAbstractSocket::SocketState s) {
    if (s == QAbstractSocket::UnconnectedState) gate.open();
  });
  socket->disconnectFromHost();
  if (socket->state() != QAbstractSocket::UnconnectedState) co_await gate.wait(limit);
  socket->abort();
}

SocketReader::SocketReader(SocketPtr socket) : _socket(std::move(socket)) {
  QAbstractSocket* raw = _socket.get();
  raw->setReadBufferSize(socketBufferCap);
  _subscription << connect(raw, &QIODevice::readyRead, this, &SocketReader::_wake);
  _subscription << connect(raw, &QAbstractSocket::disconnected, this, [this] {
    _closed = true;
    _wake();
  });
  _subscription << connect(raw, &QAbstractSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError code) {
    // The peer hanging up is the end of the stream, not a failure.
    if (code != QAbstractSocket::RemoteHostClosedError && _waiting > 0 && !_closed) {
      _pendingError.emplace(code, raw->errorString());
    }
    _closed = true;
    _wake();
  });
}

SocketReader::~SocketReader() { close(); }

void SocketReader::_pull(qint64 want) {
  if (want <= 0 || !_socket) return;
  const qint64 available = _socket->bytesAvailable();
  if (available <= 0) return;
  _buffer.append(_socket->read(std::min(want, available)));
}

void SocketReader::_wake() {
  if (_waiting > 0) emit woke();
}

QCoro::Task<QByteArray> SocketReader::read(qint64 count, std::chrono::milliseconds limit) {
  while (true) {
    if (!_closed) _pull(count - _buffer.size());
    if (_buffer.size() >= count) break;
    if (_pendingError) {
      const CameraSocketError error = *_pendingError;
      _pendingError.reset();
      throw error;
    }
    if (_closed) {
      // What the socket still holds after the peer hung up is part of the stream.
      if (!_cancelled && _socket && _socket->bytesAvailable() > 0) {
        _pull(count - _buffer.size());
        continue;
      }
      throw StateError(QStringLiteral("Socket closed before %1 bytes").arg(count));
    }
    ++_waiting;
    const auto fired = co_await qCoro(this, &SocketReader::woke, limit);
    --_waiting;
    if (!fired.has_value()) {
      throw TimeoutError(QStringLiteral("no data within %1 ms").arg(limit.count()));
    }
  }
  QByteArray out = _buffer.left(count);
  _buffer.remove(0, count);
  co_return out;
}

void SocketReader::close() {
  for (const auto& c : _subscription) disconnect(c);
  _subscription.clear();
  _cancelled = true;
  if (_closed && _waiting == 0) return;
  _closed = true;
  if (_waiting > 0) emit woke();
}

QList<QByteArray> MjpegStreamParser::addChunk(const QByteArray& bytes) {
  static const QByteArray soi("\xFF\xD8", 2);
  static const QByteArray eoi("\xFF\xD9", 2);
  _buffer.append(bytes);
  QList<QByteArray> frames;
  while (true) {
    const qsizetype s = _buffer.indexOf(soi);
    if (s < 0) break;
    if (s > 0) _buffer.remove(0, s);
    const qsizetype e = _buffer.indexOf(eoi, 2);
    if (e < 0) break;
    frames.append(_buffer.left(e + 2));
    _buffer.remove(0, e + 2);
  }
  if (_buffer.size() > cap) _buffer.clear();
  return frames;
}

QCoro::Task<> startProcess(ProcessPtr process) {
  CameraGate gate;
  bool failed = false;
  QObject::connect(process.get(), &QProcess::started, &gate, [&] { gate.open(); });
  QObject::connect(process.get(), &QProcess::errorOccurred, &gate, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      failed = true;
      gate.open();
    }
  });
  process->start();
  co_await gate.wait();
  if (failed) throw ProcessStartError(process->errorString());
}

QCoro::Task<bool> waitForExit(ProcessPtr process, std::optional<std::chrono::milliseconds> limit) {
  if (process->state() == QProcess::NotRunning) co_return true;
  CameraGate gate;
  QObject::connect(process.get(), &QProcess::finished, &gate, [&] { gate.open(); });
  co_return co_await gate.wait(limit);
}

QCoro::Task<ProcessRun> runProgram(QString program, QStringList arguments,
                                   std::optional<std::chrono::milliseconds> limit, qint64 outputCap) {
  ProcessPtr process = makeProcess();
  process->setProgram(program);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  ProcessRun run;
  QObject context;  // ends the connections below before `run` goes away
  auto collect = [outputCap](QByteArray& into, const QByteArray& chunk) {
    if (into.size() < outputCap) into.append(chunk.left(outputCap - into.size()));
  };
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, &context,
                   [&, p = process.get()] { collect(run.standardOutput, p->readAllStandardOutput()); });
  QObject::connect(process.get(), &QProcess::readyReadStandardError, &context,
                   [&, p = process.get()] { collect(run.standardError, p->readAllStandardError()); });
  co_await startProcess(process);
  if (!co_await waitForExit(process, limit)) {
    process->kill();
    co_await waitForExit(process, std::chrono::seconds(5));
    throw TimeoutError(QStringLiteral("%1 did not finish in time").arg(program));
  }
  collect(run.standardOutput, process->readAllStandardOutput());
  collect(run.standardError, process->readAllStandardError());
  run.exitCode = process->exitCode();
  run.crashed = process->exitStatus() == QProcess::CrashExit;
  co_return run;
}
