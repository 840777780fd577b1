#include "platform/freed_memory_return.h"

// The system allocator hands freed pages back by itself.
FreedMemoryReturn::FreedMemoryReturn(Timings, QObject* parent) : QObject(parent) {}

void FreedMemoryReturn::returnNow() {}
