#pragma once

// Peers that misbehave on purpose, for the intake limits of the printer links: writers
// that flood a socket as fast as the reader takes the bytes (on the event loop, or from
// a thread of their own so the flood does not wait for the loop it floods), and a
// WebSocket server written by hand so that it can send what a well-behaved server
// library never would (tiny frames without end, a frame head over the client's limit).
// Header-only so that benchmarks can use them too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace flood {

// Bytes the heap holds for live allocations (under AddressSanitizer without its
// quarantine of freed blocks, which would hide what is really kept).
inline std::int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

// Watches the event loop while a flood runs: a 10 ms timer notes the longest gap
// between its ticks (how long the loop was held at once) and the most heap in use
// above what was in use when the watch began.
class LoopWatch : public QObject {
 public:
  LoopWatch() : _base(heapInUse()) {
    _clock.start();
    QObject::connect(&_timer, &QTimer::timeout, this, [this] {
      const qint64 now = _clock.elapsed();
      _longestGapMs = std::max(_longestGapMs, now - _lastTick);
      _lastTick = now;
      _peakGrowth = std::max(_peakGrowth, heapInUse() - _base);
    });
    _timer.start(10);
  }
  qint64 longestGapMs() const { return _longestGapMs; }
  std::int64_t peakHeapGrowth() const { return _peakGrowth; }

 private:
  std::int64_t _base;
  std::int64_t _peakGrowth = 0;
  QElapsedTimer _clock;
  qint64 _lastTick = 0;
  qint64 _longestGapMs = 0;
  QTimer _timer;
};

// Writes `unit` over and over into a socket while the reader keeps up, for `duration`:
// at most `queued` bytes wait in the socket at any time, so the flood runs exactly as
// fast as the other side reads.
class SocketFlood : public QObject {
 public:
  SocketFlood(QTcpSocket* socket, const QByteArray& unit, std::chrono::milliseconds duration,
              qint64 queued = 1024 * 1024)
      : _socket(socket), _duration(duration), _queued(queued) {
    const qsizetype copies = std::max<qsizetype>(1, (64 * 1024) / std::max<qsizetype>(1, unit.size()));
    _block = unit.repeated(copies);
    _clock.start();
    QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this] { _fill(); });
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { _finished = true; });
    // Over on time also when the reader stopped reading.
    QTimer::singleShot(duration, this, [this] { _finished = true; });
    _fill();
  }

  qint64 written() const { return _written; }
  bool finished() const { return _finished; }

 private:
  void _fill() {
    if (_finished || !_socket || _socket->state() != QAbstractSocket::ConnectedState) {
      _finished = true;
      return;
    }
    if (_clock.elapsed() >= _duration.count()) {
      _finished = true;
      return;
    }
    while (_socket->bytesToWrite() < _queued) {
      _socket->write(_block);
      _written += _block.size();
    }
  }

  QPointer<QTcpSocket> _socket;
  std::chrono::milliseconds _duration;
  qint64 _queued;
  QByteArray _block;
  QElapsedTimer _clock;
  qint64 _written = 0;
  bool _finished = false;
};

// A client that floods a server from a thread of its own with plain blocking sockets, so
// that it writes as fast as the server reads whatever the event loop of the test is
// busy with: it connects, sends `greeting`, reads `replyBytes` bytes of answer, then
// writes `unit` over and over for `duration`, at most `unitsPerSecond` of them a second
// when that is set.
class BlockingFlood {
 public:
  BlockingFlood(const QString& address, quint16 port, QByteArray greeting, qsizetype replyBytes, const QByteArray& unit,
                std::chrono::milliseconds duration, int unitsPerSecond = 0)
      : _greeting(std::move(greeting)), _replyBytes(replyBytes) {
    // Blocks of about 64 KiB, or a hundredth of a second's worth at the given rate.
    const qsizetype copies = unitsPerSecond > 0 ? std::max(1, unitsPerSecond / 100)
                                                : std::max<qsizetype>(1, (64 * 1024) / std::max<qsizetype>(1, unit.size()));
    _block = unit.repeated(copies);
    _blockEvery = unitsPerSecond > 0 ? std::chrono::microseconds(1000000 * copies / unitsPerSecond)
                                     : std::chrono::microseconds(0);
    _thread = std::thread([this, address = address.toStdString(), port, duration] { _run(address, port, duration); });
  }
  ~BlockingFlood() { wait(); }

  void wait() {
    if (_thread.joinable()) _thread.join();
  }
  bool finished() const { return _finished; }
  // What the server answered to the greeting.
  QByteArray reply() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reply;
  }
  qint64 written() const { return _written; }

 private:
  void _run(const std::string& address, quint16 port, std::chrono::milliseconds duration) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && _send(fd, _greeting)) {
      QByteArray answer;
      char buffer[256];
      while (answer.size() < _replyBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, n);
      }
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _reply = answer;
      }
      const auto start = std::chrono::steady_clock::now();
      const auto end = start + duration;
      auto next = start;
      while (answer.size() >= _replyBytes && std::chrono::steady_clock::now() < end && _send(fd, _block)) {
        _written += _block.size();
        next += _blockEvery;
        std::this_thread::sleep_until(next);
      }
    }
    if (fd >= 0) ::close(fd);
    _finished = true;
  }
  static bool _send(int fd, const QByteArray& bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += n;
    }
    return true;
  }

  QByteArray _greeting;
  qsizetype _replyBytes;
  QByteArray _block;
  std::chrono::microseconds _blockEvery;
  mutable std::mutex _mutex;
  QByteArray _reply;
  std::atomic<qint64> _written{0};
  std::atomic<bool> _finished{false};
  std::thread _thread;
};

// A WebSocket server on one address and port, the handshake answered by hand. After
// the 101 answer `onOpen` gets the socket to write whatever it likes; connection times
// are kept.
class RawWebSocketPeer {
 public:
  RawWebSocketPeer(const QString& address, quint16 port) {
    _clock.start();
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) _accept(socket);
    });
    if (!_server.listen(QHostAddress(address), port)) {
      throw std::runtime_error("raw WebSocket peer cannot listen: " + _server.errorString().toStdString());
    }
  }
  ~RawWebSocketPeer() {
    for (const auto& socket : _sockets) {
      if (socket) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        delete socket.data();
      }
    }
    _server.close();
  }

  std::function<void(QTcpSocket*)> onOpen;
  // Milliseconds since the peer started at which each TCP connection came in.
  QList<qint64> connectionTimesMs;
  int handshakes = 0;
  int closesReceived = 0;

  qint64 elapsedMs() const { return _clock.elapsed(); }

  // Ends every open connection with a close frame carrying `code`.
  void closeAll(quint16 code = 1000) {
    for (const auto& socket : _sockets) {
      if (!socket || socket->state() != QAbstractSocket::ConnectedState) continue;
      socket->write(QByteArray("\x88\x02", 2) + static_cast<char>(code >> 8) + static_cast<char>(code & 0xFF));
      socket->disconnectFromHost();
    }
  }

  // An unmasked text frame as a server sends it.
  static QByteArray textFrame(const QByteArray& payload) {
    QByteArray out;
    out.append(static_cast<char>(0x81));
    appendLength(out, static_cast<quint64>(payload.size()));
    out.append(payload);
    return out;
  }
  // The head of a text frame announcing `length` bytes, without them.
  static QByteArray frameHead(quint64 length) {
    QByteArray out;
    out.append(static_cast<char>(0x81));
    appendLength(out, length);
    return out;
  }

 private:
  static void appendLength(QByteArray& out, quint64 length) {
    if (length < 126) {
      out.append(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
      out.append(static_cast<char>(126));
      out.append(static_cast<char>(length >> 8));
      out.append(static_cast<char>(length & 0xFF));
    } else {
      out.append(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.append(static_cast<char>((length >> shift) & 0xFF));
    }
  }

  void _accept(QTcpSocket* socket) {
    connectionTimesMs << _clock.elapsed();
    _sockets << socket;
    auto head = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto open = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, open] {
      if (*open) {
        _readFrames(socket, *head);
        return;
      }
      head->append(socket->readAll());
      if (!head->contains("\r\n\r\n")) return;
      QByteArray key;
      for (const QByteArray& line : head->split('\n')) {
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
      }
      const QByteArray accept =
          QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
      socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
      head->remove(0, head->indexOf("\r\n\r\n") + 4);
      *open = true;
      ++handshakes;
      if (onOpen) onOpen(socket);
      if (!head->isEmpty()) _readFrames(socket, *head);
    });
  }

  // The client's frames (always masked) are read and dropped; its close frame is
  // answered with one and the end of the connection.
  void _readFrames(QTcpSocket* socket, QByteArray& buffer) {
    buffer.append(socket->readAll());
    while (buffer.size() >= 2) {
      const quint8 opcode = static_cast<quint8>(buffer[0]) & 0x0F;
      quint64 length = static_cast<quint8>(buffer[1]) & 0x7F;
      qsizetype at = 2;
      if (length == 126 || length == 127) {
        const int bytes = length == 126 ? 2 : 8;
        if (buffer.size() < at + bytes) return;
        length = 0;
        for (int i = 0; i < bytes; ++i) length = (length << 8) | static_cast<quint8>(buffer[at + i]);
        at += bytes;
      }
      at += 4;  // mask
      if (static_cast<quint64>(buffer.size()) < static_cast<quint64>(at) + length) return;
      buffer.remove(0, at + static_cast<qsizetype>(length));
      if (opcode == 0x8) {
        ++closesReceived;
        socket->write(QByteArray("\x88\x00", 2));
        socket->disconnectFromHost();
        return;
      }
    }
  }

  QTcpServer _server;
  QList<QPointer<QTcpSocket>> _sockets;
  QElapsedTimer _clock;
};

}  // namespace flood
