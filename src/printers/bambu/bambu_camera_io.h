#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/errors.h"

// Building blocks of the Bambu camera: one-shot gates, socket and process handling
// with time limits, the chamber-image frame reader and the MJPEG splitter.

// A one-shot signal that coroutines can wait for (`completed` once it opens). Always
// made by `create`: a waiter is resumed from the event loop and may drop the last
// reference while Qt is still delivering to the gate, so it is freed later, never on
// the spot.
class CameraGate : public async_detail::Completion {
 public:
  static std::shared_ptr<CameraGate> create();

  bool isOpen() const { return done; }
  void open() {
    if (!done) finish();
  }
  // True when the gate opened, false when `limit` passed first.
  QCoro::Task<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  CameraGate() = default;
};

// One wait for whichever of several signals comes first. Handlers connected through
// it may capture the waiting coroutine's locals: the connections end with it.
class CameraWait {
 public:
  CameraWait() : gate(CameraGate::create()) {}
  ~CameraWait() {
    for (const auto& link : _links) QObject::disconnect(link);
  }
  CameraWait(const CameraWait&) = delete;
  CameraWait& operator=(const CameraWait&) = delete;

  template <typename Sender, typename Signal, typename Handler>
  void on(Sender* sender, Signal signal, Handler handler) {
    _links << QObject::connect(sender, signal, gate.get(), std::move(handler));
  }
  void open() { gate->open(); }
  bool isOpen() const { return gate->isOpen(); }
  QCoro::Task<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto g = gate;
    co_return co_await g->wait(limit);
  }

  const std::shared_ptr<CameraGate> gate;

 private:
  QList<QMetaObject::Connection> _links;
};

// Failure record of one camera grab: a short reason (counted by the outcome log) and
// a detail text.
struct CamFailure {
  QString reason;
  QString detail;
};

// A socket-level failure of a camera connection (refused, timed out, reset...).
class CameraSocketError : public BridgeException {
 public:
  CameraSocketError(QAbstractSocket::SocketError code, const QString& message)
      : BridgeException(message), code(code) {}
  QAbstractSocket::SocketError code;
};

// The TLS handshake with the printer failed.
class CameraTlsError : public CameraSocketError {
 public:
  using CameraSocketError::CameraSocketError;
};

// A chamber-image frame that breaks the wire format.
class ChamberProtocolError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// Sockets and processes are freed from the event loop: a coroutine may still be in
// the middle of one of their signals when the last owner lets go.
using SocketPtr = std::shared_ptr<QAbstractSocket>;
SocketPtr makeTlsSocket();
SocketPtr makeTcpSocket();
using ProcessPtr = std::shared_ptr<QProcess>;
ProcessPtr makeProcess();

// Connects (and for a QSslSocket completes the TLS handshake, accepting the
// certificate the printer presents). Throws CameraTlsError / CameraSocketError; a
// connection not up within `limit` is aborted and fails with "Connection timed out".
QCoro::Task<> connectSocket(SocketPtr socket, QString host, quint16 port,
                            std::chrono::milliseconds limit);

// Closes and waits at most `limit` for the peer to let go; never throws.
QCoro::Task<> closeSocket(SocketPtr socket, std::chrono::milliseconds limit);

// Exact-length reads from one socket. Whatever arrives is buffered, but never more
// than `backlogCap` bytes ahead of the reads: a camera that floods us fails instead.
class SocketReader : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype backlogCap = 32 * 1024 * 1024;

  explicit SocketReader(SocketPtr socket);
  ~SocketReader() override;

  // Exactly `count` bytes. Throws StateError "Socket closed before <count> bytes" when
  // the socket ends first, TimeoutError when one wait for data exceeds `limit`, or the
  // socket's error (CameraSocketError) when it fails while a read waits.
  QCoro::Task<QByteArray> read(qint64 count, std::chrono::milliseconds limit);
  // Ends the reader: a waiting read fails as if the socket had closed.
  void close();
  bool isClosed() const { return _closed; }

 private:
  void _take();
  void _wake();

  SocketPtr _socket;
  QByteArray _buffer;
  std::optional<CameraSocketError> _pendingError;
  std::shared_ptr<CameraGate> _waiter;
  QList<QMetaObject::Connection> _subscription;
  bool _closed = false;
  bool _cancelled = false;
};

// Splits an MJPEG byte stream (JPEG images back to back) into images. Holds at most
// `cap` bytes of unframed data.
class MjpegStreamParser {
 public:
  static constexpr qsizetype cap = 8 * 1024 * 1024;
  QList<QByteArray> addChunk(const QByteArray& bytes);
  qsizetype buffered() const { return _buffer.size(); }

 private:
  QByteArray _buffer;
};

// Output of a program run to completion.
struct ProcessRun {
  int exitCode = 0;
  bool crashed = false;
  QByteArray standardOutput;
  QByteArray standardError;
};

// The program could not be started.
class ProcessStartError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// Runs a program (argument list, no shell, standard input closed, inherited
// environment) to its end and collects its output, each stream capped at
// `outputCap` bytes. With `limit`, a program still running is killed and
// TimeoutError is thrown.
QCoro::Task<ProcessRun> runProgram(QString program, QStringList arguments,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                   qint64 outputCap = 1 << 20);

// Starts `process` (already set up) and waits until it runs; throws ProcessStartError.
QCoro::Task<> startProcess(ProcessPtr process);
// Waits for the process to end; false when `limit` passed first.
QCoro::Task<bool> waitForExit(ProcessPtr process,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);
