#include "platform/freed_memory_return.h"

// The system allocator hands freed pages back by itself, and the system pages out a
// quiet program's code by itself.
FreedMemoryReturn::FreedMemoryReturn(Timings, QObject* parent) : QObject(parent) {}

void FreedMemoryReturn::returnNow() {}

int FreedMemoryReturn::returnIdlePages() { return 0; }
