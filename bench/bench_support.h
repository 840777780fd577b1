#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/async.h"

// Runs `body` in a child process with its own Qt application and event loop, so each
// measurement has its own peak memory and no state left by the one before.
inline void inChild(int argc, char** argv, const std::function<void()>& body) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    QCoreApplication app(argc, argv);
    body();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qFatal("measurement process failed");
}

// Runs peers in a process of their own, with a Qt application of its own. `body` sets
// them up and then calls the function it is given, which reports them listening and
// serves them until the process is killed. Returns the child's pid once they listen.
inline pid_t startPeerProcess(int argc, char** argv,
                              const std::function<void(const std::function<void()>& serve)>& body) {
  int ready[2];
  if (pipe(ready) != 0) qFatal("pipe failed");
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) qFatal("fork failed");
  if (pid == 0) {
    close(ready[0]);
    QCoreApplication app(argc, argv);
    body([&app, &ready] {
      if (write(ready[1], "r", 1) != 1) _exit(1);
      app.exec();
    });
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) qFatal("peer process did not start");
  close(ready[0]);
  return pid;
}

// A field of /proc/self/status in kB (VmHWM, VmRSS, ...); -1 when it cannot be read.
inline long statusKb(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QByteArray key = QByteArray(field) + ':';
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// A job file of `bytes` pseudo-random bytes, the same on every run: nothing on the way
// gains from compressing or caching it.
inline void writeJobFile(const QString& path, qint64 bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  QByteArray block(1024 * 1024, Qt::Uninitialized);
  QRandomGenerator generator(42);
  generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
  for (qint64 written = 0; written < bytes; written += block.size()) {
    file.write(block.constData(), std::min<qint64>(block.size(), bytes - written));
  }
}

// Whether a peer takes TCP connections on host:port.
inline bool acceptsConnections(const QString& host, quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(host, port);
  const bool ok = socket.waitForConnected(200);
  socket.abort();
  return ok;
}

// Waits up to ten seconds for a peer started in another process to take connections
// on host:port; false when it never did.
inline bool waitForPeer(int argc, char** argv, const QString& host, quint16 port) {
  QCoreApplication probe(argc, argv);
  QElapsedTimer waited;
  waited.start();
  while (!acceptsConnections(host, port)) {
    if (waited.elapsed() > 10000) return false;
    usleep(50 * 1000);
  }
  return true;
}

// Runs a task on this thread's event loop until it ends; its failure is rethrown.
template <typename T>
T runToEnd(QCoro::Task<T> task) {
  auto outcome = std::make_shared<async_detail::Outcome<T>>();
  async_detail::settle<T>(std::move(task), outcome);
  if (!outcome->completion.done) {
    QEventLoop loop;
    QObject::connect(&outcome->completion, &async_detail::Completion::completed, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return outcome->take();
}
