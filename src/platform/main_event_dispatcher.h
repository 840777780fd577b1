#pragma once

// The event dispatcher of the application's main thread. Qt's own dispatcher asks the
// system about every open descriptor on every wake-up, so its cost grows with the
// printers times their reports; where the system offers a readiness queue (Linux:
// epoll) the bridge brings its own, whose cost per wake-up follows only what became
// ready. Where it does not, Qt's dispatcher stays and these calls do nothing.
namespace MainEventDispatcher {

// Gives the main thread the bridge's dispatcher. Call before the application object
// is created; later calls change nothing.
void install();

// Once the application object exists: lets the window system's event sources (window
// and input events, the display connection) run on the installed dispatcher. Does
// nothing when none was installed.
void attachWindowSystem();

// Whether the main thread runs on the bridge's own dispatcher.
bool installed();

}  // namespace MainEventDispatcher
