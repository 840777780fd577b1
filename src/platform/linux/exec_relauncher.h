#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include "platform/app_relauncher.h"

// Relaunch on Linux: a detached shell waits a moment, then until this process has
// ended (at most 30 s more, so a second instance does not find the first still
// running), and starts the executable again. The executable's path and the process id
// reach the shell only as its parameters, never as part of the script text.
class ExecRelauncher : public AppRelauncher {
 public:
  // `executable` empty means the running executable; `waitForPid` 0 means this process.
  // `endProcess` defaults to leaving the application's event loop with exit code 0.
  explicit ExecRelauncher(QString executable = {}, std::chrono::seconds delay = std::chrono::seconds(2),
                          std::function<void()> endProcess = {}, qint64 waitForPid = 0);

  bool relaunch() override;

 private:
  QString _executable;
  std::chrono::seconds _delay;
  std::function<void()> _endProcess;
  qint64 _waitForPid;
};
