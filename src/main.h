#pragma once

// Brings the bridge from nothing to a running window and runs the event loop.
// Returns the process exit code.
int runBridgeApplication(int argc, char** argv);
