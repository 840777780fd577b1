#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

struct FreedMemoryReturnTimings {
  std::chrono::milliseconds interval{60000};
};

// Memory the program frees stays with the process: the allocator keeps it for later
// use and hands back only what lies at the very end of the heap. A burst (a thousand
// printers connecting and registering at start, a fleet's reports arriving together)
// leaves freed memory spread over the heap, which counts against the bridge for as
// long as it runs. While it lives, this hands such memory back to the system every
// `interval` (where the allocator needs to be asked; elsewhere it does nothing).
class FreedMemoryReturn : public QObject {
 public:
  using Timings = FreedMemoryReturnTimings;

  explicit FreedMemoryReturn(Timings timings = {}, QObject* parent = nullptr);

  // Hands freed memory back now.
  static void returnNow();
  // For a program that has gone quiet (its window put away to the tray): hands back
  // freed memory, and asks the system to take back the pages of code and read-only
  // files that only this program maps, such as the window's drawing code. The system
  // reads a page in again when it is next used, so what the quiet program still runs
  // comes back and the rest stays out. Returns how many mappings it asked about.
  static int returnIdlePages();

 private:
  QTimer _timer;
};
