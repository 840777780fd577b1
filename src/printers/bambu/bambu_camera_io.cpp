#include "printers/bambu/bambu_camera_io.h"

#include <QNetworkProxy>
#include <QTcpSocket>

std::shared_ptr<CameraGate> CameraGate::create() {
  return std::shared_ptr<CameraGate>(new CameraGate, [](CameraGate* gate) { gate->deleteLater(); });
}

QCoro::Task<bool> CameraGate::wait(std::optional<std::chrono::milliseconds> limit) {
  if (done) co_return true;
  if (limit) co_return co_await async_detail::waitFor(nullptr, this, *limit);
  co_await async_detail::untilDone(this);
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
  CameraWait wait;
  auto fail = [&](QAbstractSocket::SocketError code, const QString& text) {
    if (!up) failure.emplace(code, text);
    wait.open();
  };
  if (tls) {
    tls->setPeerVerifyMode(QSslSocket::VerifyNone);  // printers present self-signed certificates
    wait.on(tls, &QSslSocket::encrypted, [&] {
      up = true;
      wait.open();
    });
  } else {
    wait.on(socket.get(), &QAbstractSocket::connected, [&] {
      up = true;
      wait.open();
    });
  }
  wait.on(socket.get(), &QAbstractSocket::errorOccurred,
          [&, raw = socket.get()](QAbstractSocket::SocketError code) { fail(code, raw->errorString()); });
  // Going back to unconnected without an error of its own is an abort (ours).
  wait.on(socket.get(), &QAbstractSocket::stateChanged, [&](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState && !failure) {
      fail(QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection aborted"));
    }
  });
  socket->setProxy(QNetworkProxy::NoProxy);
  if (tls) {
    tls->connectToHostEncrypted(host, port);
  } else {
    socket->connectToHost(host, port);
  }
  const bool settled = co_await wait.wait(limit);
  if (up && socket->state() == QAbstractSocket::ConnectedState) co_return;
  socket->abort();
  if (!settled) {
    throw CameraSocketError(QAbstractSocket::SocketTimeoutError, QStringLiteral("Connection timed out"));
  }
  if (!failure) failure.emplace(QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection aborted"));
  if (isTlsFailure(failure->code)) throw CameraTlsError(failure->code, failure->message());
  throw *failure;
}

QCoro::Task<> closeSocket(SocketPtr socket, std::chrono::milliseconds limit) {
  if (!socket || socket->state() == QAbstractSocket::UnconnectedState) co_return;
  CameraWait wait;
  wait.on(socket.get(), &QAbstractSocket::stateChanged, [&](QAbstractSocket::SocketState s) {
    if (s == QAbstractSocket::UnconnectedState) wait.open();
  });
  socket->disconnectFromHost();
  if (socket->state() != QAbstractSocket::UnconnectedState) co_await wait.wait(limit);
  socket->abort();
}

SocketReader::SocketReader(SocketPtr socket) : _socket(std::move(socket)) {
  QAbstractSocket* raw = _socket.get();
  _subscription << connect(raw, &QIODevice::readyRead, this, &SocketReader::_take);
  _subscription << connect(raw, &QAbstractSocket::disconnected, this, [this] {
    _take();
    _closed = true;
    _wake();
  });
  _subscription << connect(raw, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
    if (state != QAbstractSocket::UnconnectedState) return;
    _closed = true;
    _wake();
  });
  _subscription << connect(raw, &QAbstractSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError code) {
    // The peer hanging up is the end of the stream, not a failure.
    if (code == QAbstractSocket::RemoteHostClosedError) {
      _take();
    } else if (_waiter && !_closed) {
      _pendingError.emplace(code, raw->errorString());
    }
    _closed = true;
    _wake();
  });
  _take();
}

SocketReader::~SocketReader() { close(); }

void SocketReader::_take() {
  if (_cancelled || !_socket) return;
  if (_socket->bytesAvailable() > 0) _buffer.append(_socket->readAll());
  if (_buffer.size() > backlogCap && !_closed) {
    _pendingError.emplace(QAbstractSocket::UnknownSocketError,
                          QStringLiteral("camera sent more than %1 bytes ahead of the reader").arg(backlogCap));
    _closed = true;
  }
  _wake();
}

void SocketReader::_wake() {
  if (_waiter) _waiter->open();
}

QCoro::Task<QByteArray> SocketReader::read(qint64 count, std::chrono::milliseconds limit) {
  while (_buffer.size() < count) {
    if (_pendingError) {
      const CameraSocketError error = *_pendingError;
      _pendingError.reset();
      throw error;
    }
    if (_closed) throw StateError(QStringLiteral("Socket closed before %1 bytes").arg(count));
    auto waiter = CameraGate::create();
    _waiter = waiter;
    const bool woke = co_await waiter->wait(limit);
    if (_waiter == waiter) _waiter.reset();
    if (!woke) {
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
  _closed = true;
  _wake();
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
  CameraWait wait;
  bool failed = false;
  wait.on(process.get(), &QProcess::started, [&] { wait.open(); });
  wait.on(process.get(), &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      failed = true;
      wait.open();
    }
  });
  process->start();
  co_await wait.wait();
  if (failed) throw ProcessStartError(process->errorString());
}

QCoro::Task<bool> waitForExit(ProcessPtr process, std::optional<std::chrono::milliseconds> limit) {
  if (process->state() == QProcess::NotRunning) co_return true;
  CameraWait wait;
  wait.on(process.get(), &QProcess::finished, [&] { wait.open(); });
  co_return co_await wait.wait(limit);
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
