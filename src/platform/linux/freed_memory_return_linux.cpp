#include "platform/freed_memory_return.h"

#include <malloc.h>

FreedMemoryReturn::FreedMemoryReturn(Timings timings, QObject* parent) : QObject(parent) {
  QObject::connect(&_timer, &QTimer::timeout, this, &FreedMemoryReturn::returnNow);
  _timer.start(timings.interval);
}

// glibc returns whole free pages from anywhere in every arena, not only the heap's end.
void FreedMemoryReturn::returnNow() { malloc_trim(0); }
