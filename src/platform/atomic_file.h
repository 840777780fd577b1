#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

// Replaces the file at `path` with `data` in one step: the bytes go to a new
// temporary file beside it, created with `mode` (owner-only by default), flushed to
// disk and renamed over the old file. Readers see the old or the new content, never
// a part; on failure the old file is untouched. Fails with BridgeException.
void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode = 0600);

// Creates the directory with any missing parents. A directory created here for the
// last component gets `mode`; an existing one is left as it is.
void ensureDirectory(const QString& path, mode_t mode = 0700);
