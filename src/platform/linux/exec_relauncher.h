#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include "platform/app_relauncher.h"

// Relaunch on Linux: a detached shell waits a moment and then starts the executable
// again, while this process ends. The executable's path reaches the shell only as its
// $0, never as part of the script text.
class ExecRelauncher : public AppRelauncher {
 public:
  // `executable` empty means the running executable. `endProcess` defaults to leaving
  // the application's event loop with exit code 0.
  explicit ExecRelauncher(QString executable = {}, std::chrono::seconds delay = std::chrono::seconds(2),
                          std::function<void()> endProcess = {});

  bool relaunch() override;

 private:
  QString _executable;
  std::chrono::seconds _delay;
  std::function<void()> _endProcess;
};
