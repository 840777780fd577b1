// Printer links under floods from a misbehaving printer. A peer in a process of its own
// (plain sockets, no Qt, so its memory is not counted) writes as fast as the bridge
// side reads; the bridge side is the real client in a fresh process, and the figures
// are its RSS above the level right after connecting (sampled every 100 ms), how much
// it took in, and the longest the event loop was held at once (a 10 ms timer's
// largest gap).
//
//  - mqtt-ping: two-byte MQTT packets (PINGRESP) after the login, into MqttClient;
//  - mqtt-publish: four-byte PUBLISH packets (empty topic and payload) into MqttClient,
//    each one a received message;
//  - sdcp-tiny: four-byte WebSocket text frames ("{}") into ElegooSdcpClient;
//  - sdcp-status: Centauri Carbon status frames with the nozzle swinging between 30 and
//    200 degrees into ElegooSdcpClient (parse, snapshot, the owner's callback);
//  - sdcp-oversized: every connection answered with the head of a frame over the
//    client's limit; the figure is the number of connections the client makes (with
//    its product back-off) in the time given.
//
// Usage (as root in a network namespace of its own, e.g. unshare -n with lo up):
//   bench_intake_floods [seconds per flood (default 20)] [oversized seconds (default 45)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "bench_support.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/mqtt_client.h"

namespace {

const char* peerAddress = "127.0.1.40";

int listenOn(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, peerAddress, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    qFatal("peer cannot listen on %s:%d: %s", peerAddress, port, std::strerror(errno));
  }
  return fd;
}

bool sendAll(int fd, const QByteArray& bytes) {
  qsizetype at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

// Reads until `done` says the bytes so far are enough (or the connection ends).
QByteArray readUntil(int fd, const std::function<bool(const QByteArray&)>& done) {
  QByteArray got;
  char buffer[4096];
  while (!done(got)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  return got;
}

void floodFor(int fd, const QByteArray& unit, std::chrono::seconds duration) {
  const QByteArray block = unit.repeated(std::max<qsizetype>(1, 65536 / unit.size()));
  QElapsedTimer clock;
  clock.start();
  qint64 sent = 0;
  while (clock.elapsed() < std::chrono::milliseconds(duration).count()) {
    if (!sendAll(fd, block)) break;
    sent += block.size();
  }
  std::printf("    peer wrote %.1f MB\n", static_cast<double>(sent) / 1e6);
  std::fflush(stdout);
}

QByteArray webSocketAccept(int fd) {
  const QByteArray head = readUntil(fd, [](const QByteArray& b) { return b.contains("\r\n\r\n"); });
  QByteArray key;
  for (const QByteArray& line : head.split('\n')) {
    if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
  }
  const QByteArray accept =
      QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

QByteArray textFrame(const QByteArray& payload) {
  QByteArray out;
  out.append(static_cast<char>(0x81));
  if (payload.size() < 126) {
    out.append(static_cast<char>(payload.size()));
  } else {
    out.append(static_cast<char>(126)).append(static_cast<char>(payload.size() >> 8)).append(static_cast<char>(payload.size() & 0xFF));
  }
  return out + payload;
}

QByteArray statusFrame(double nozzle) {
  return textFrame(QByteArrayLiteral(R"({"Status":{"CurrentStatus":[0],"PreviousStatus":0,"TempOfNozzle":)") +
                   QByteArray::number(nozzle, 'f', 1) +
                   QByteArrayLiteral(R"(,"TempTargetNozzle":0,"TempOfHotbed":25.1,"TempTargetHotbed":0,"TempOfBox":24.0,)"
                                     R"("TempTargetBox":0,"PrintInfo":{"Status":0,"CurrentLayer":0,"TotalLayer":0,)"
                                     R"("CurrentTicks":0,"TotalTicks":0,"Filename":"","ErrorNumber":0,"TaskId":"",)"
                                     R"("PrintSpeedPct":100,"Progress":0}},"MainboardID":"abc","TimeStamp":1750000000,)"
                                     R"("Topic":"sdcp/status/abc"})"));
}

// Starts the peer in a process of its own on an already listening socket.
pid_t startPeer(int listener, const std::function<void(int listener)>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    body(listener);
    ::close(listener);
    _exit(0);
  }
  ::close(listener);
  return pid;
}

// The bridge side's view of a flood: RSS above the level after connecting, and how
// long the event loop was held.
struct Watch {
  long baseKb = 0;
  long peakKb = 0;
  long lastKb = 0;
  qint64 longestTickGap = 0;

  void run(std::chrono::seconds duration) {
    baseKb = statusKb("VmRSS");
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
      lastKb = statusKb("VmRSS");
      peakKb = std::max(peakKb, lastKb);
    });
    sample.start(100);
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longestTickGap = std::max(longestTickGap, clock.elapsed() - lastTick);
      lastTick = clock.elapsed();
    });
    tick.start(10);
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
  }
  void print(const char* what, const QString& extra) const {
    std::printf("  %s: RSS +%.1f MB at peak, +%.1f MB at the end (base %.1f MB); loop held at most %lld ms; %s\n",
                what, static_cast<double>(peakKb - baseKb) / 1024.0, static_cast<double>(lastKb - baseKb) / 1024.0,
                static_cast<double>(baseKb) / 1024.0, static_cast<long long>(longestTickGap), qPrintable(extra));
    std::fflush(stdout);
  }
};

void mqttFlood(int argc, char** argv, const char* name, const QByteArray& unit, std::chrono::seconds duration) {
  const pid_t peer = startPeer(listenOn(1883), [&](int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    readUntil(fd, [](const QByteArray& b) { return b.size() >= 2 && b.size() >= 2 + static_cast<quint8>(b[1]); });
    sendAll(fd, QByteArray("\x20\x02\x00\x00", 4));
    floodFor(fd, unit, duration + std::chrono::seconds(2));
    ::close(fd);
  });
  inChild(argc, argv, [&] {
    AppLogger::instance().setEchoToStdout(false);
    MqttClient::Options options;
    options.host = QString::fromLatin1(peerAddress);
    options.clientId = QStringLiteral("bench");
    options.userName = QStringLiteral("u");
    options.password = QStringLiteral("p");
    MqttClient client(options);
    qint64 messages = 0;
    QObject::connect(&client, &MqttClient::messageReceived, [&](const MqttMessage&) { ++messages; });
    runToEnd(client.connect());
    Watch watch;
    watch.run(duration);
    watch.print(name, QStringLiteral("%1 messages, session %2").arg(messages).arg(client.isConnected() ? "up" : "ended"));
  });
  waitpid(peer, nullptr, 0);  // its writes fail once the bridge side is gone
}

void sdcpFlood(int argc, char** argv, const char* name, const std::function<QByteArray(qint64)>& unitOf,
               std::chrono::seconds duration) {
  const pid_t peer = startPeer(listenOn(3030), [&](int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    sendAll(fd, webSocketAccept(fd));
    floodFor(fd, unitOf(0) + unitOf(1), duration + std::chrono::seconds(2));
    ::close(fd);
  });
  inChild(argc, argv, [&] {
    AppLogger::instance().setEchoToStdout(false);
    qint64 snapshots = 0;
    ElegooSdcpCallbacks callbacks;
    callbacks.label = [] { return QStringLiteral("bench"); };
    callbacks.onSnapshot = [&](const ElegooPrinterSnapshot&) { ++snapshots; };
    ElegooSdcpClient client(QString::fromLatin1(peerAddress), 3030, callbacks);
    runToEnd(client.connect());
    QElapsedTimer clock;
    clock.start();
    Watch watch;
    watch.run(duration);
    watch.print(name, QStringLiteral("%1 status snapshots (%2 a second), link %3")
                          .arg(snapshots)
                          .arg(snapshots * 1000 / std::max<qint64>(1, clock.elapsed()))
                          .arg(client.isConnected() ? "up" : "down"));
    runToEnd(client.disconnect());
  });
  waitpid(peer, nullptr, 0);  // its writes fail once the bridge side is gone
}

void sdcpOversized(int argc, char** argv, std::chrono::seconds duration) {
  // The peer counts connections and answers each with a frame head over the limit.
  int counts[2];
  if (::pipe(counts) != 0) qFatal("pipe failed");
  const pid_t peer = startPeer(listenOn(3030), [&](int listener) {
    ::close(counts[0]);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      const char one = 1;
      if (::write(counts[1], &one, 1) != 1) break;
      sendAll(fd, webSocketAccept(fd));
      QByteArray head("\x81\x7F", 2);
      const quint64 length = static_cast<quint64>(ElegooSdcpClient::maxIncomingMessage) + 1;
      for (int shift = 56; shift >= 0; shift -= 8) head.append(static_cast<char>((length >> shift) & 0xFF));
      sendAll(fd, head);
      readUntil(fd, [](const QByteArray&) { return false; });  // until the client closes
      ::close(fd);
    }
  });
  ::close(counts[1]);
  inChild(argc, argv, [&] {
    AppLogger::instance().setEchoToStdout(false);
    ElegooSdcpClient client(QString::fromLatin1(peerAddress), 3030, ElegooSdcpCallbacks{});
    runToEnd(client.connect());
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
    runToEnd(client.disconnect());
  });
  ::kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  int connections = 0;
  char byte = 0;
  while (::read(counts[0], &byte, 1) == 1) ++connections;
  ::close(counts[0]);
  std::printf("  sdcp-oversized: %d connections in %lld s (each closed 1009 by the client)\n", connections,
              static_cast<long long>(duration.count()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  const std::chrono::seconds oversized(argc > 2 ? std::atoi(argv[2]) : 45);
  std::printf("floods of %lld s from a peer that writes as fast as the bridge side reads:\n",
              static_cast<long long>(seconds.count()));
  mqttFlood(argc, argv, "mqtt-ping", QByteArray("\xD0\x00", 2), seconds);
  mqttFlood(argc, argv, "mqtt-publish", QByteArray("\x30\x02\x00\x00", 4), seconds);
  sdcpFlood(argc, argv, "sdcp-tiny", [](qint64) { return textFrame("{}"); }, seconds);
  sdcpFlood(argc, argv, "sdcp-status", [](qint64 i) { return statusFrame(i % 2 ? 200.0 : 30.0); }, seconds);
  sdcpOversized(argc, argv, oversized);
  return 0;
}
