#include "platform/freed_memory_return.h"

#include <malloc.h>
#include <sys/mman.h>

#include <QFile>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

FreedMemoryReturn::FreedMemoryReturn(Timings timings, QObject* parent) : QObject(parent) {
  QObject::connect(&_timer, &QTimer::timeout, this, &FreedMemoryReturn::returnNow);
  _timer.start(timings.interval);
}

// glibc returns whole free pages from anywhere in every arena, not only the heap's end.
void FreedMemoryReturn::returnNow() { malloc_trim(0); }

// Only read-only mappings of files are asked about: their pages are the file's own and
// can always be read again, while writable ones hold the program's data. The kernel
// leaves pages that another process maps too, and refuses the advice where it does
// not know it (before Linux 5.4); either way nothing changes but the memory counted.
int FreedMemoryReturn::returnIdlePages() {
  returnNow();
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return 0;
  int asked = 0;
  // A line: "start-end perms offset dev inode   path".
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || !fields[5].startsWith('/')) continue;
    const QByteArray& perms = fields[1];
    if (perms.size() < 4 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
    const qsizetype dash = fields[0].indexOf('-');
    bool startOk = false;
    bool endOk = false;
    const quintptr start = fields[0].left(dash).toULongLong(&startOk, 16);
    const quintptr end = fields[0].mid(dash + 1).toULongLong(&endOk, 16);
    if (dash <= 0 || !startOk || !endOk || end <= start) continue;
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) ++asked;
  }
  return asked;
}
