#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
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
