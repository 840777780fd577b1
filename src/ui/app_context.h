#pragma once

class BridgeManagerApi;
class FdWatchdog;
class DesktopAgent;

// What start-up hands to every view of the normal application. Each lives for the
// whole run. The manager and the watchdog notify their listeners on every change;
// the agent is a plain value.
struct AppContext {
  BridgeManagerApi* manager = nullptr;
  FdWatchdog* fdWatchdog = nullptr;
  DesktopAgent* desktopAgent = nullptr;
};
