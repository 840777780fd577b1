#pragma once

// Starts a fresh instance of the running application and ends this one. The open-file
// watchdog uses it as its last resort when restarting the bridges did not help.
class AppRelauncher {
 public:
  virtual ~AppRelauncher() = default;
  // Schedules a new instance and ends this process with exit code 0. False when no new
  // instance could be scheduled; the process then goes on.
  virtual bool relaunch() = 0;

  // This operating system's way.
  static AppRelauncher& native();
};
