#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <functional>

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
